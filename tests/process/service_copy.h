// Test helper: a copy of the built service in a directory of its own, with
// the worker a test chooses beside it (the service runs the zo-tts-worker in
// its own directory): the real one, none, one that cannot run, or a shell
// script that plays a worker, answering the worker protocol on descriptor 3
// or failing it on purpose.
#pragma once

#include <string>

namespace zo::testing {

// How a scripted worker behaves.
enum class FakeWorker {
  kExitsAtOnce,   // ends before reading anything
  kNoVoices,      // answers the voice list with an empty one
  kAnswersOnce,   // answers one request (a speech request after 0.2 s), then ends
  kDiesOfSpeech,  // lists one voice; reads each speech request whole, then ends
};

class ServiceCopy {
 public:
  enum class Worker { kReal, kNone, kNotExecutable };
  explicit ServiceCopy(Worker worker);
  explicit ServiceCopy(FakeWorker worker);
  ~ServiceCopy();  // removes the directory and everything in it
  ServiceCopy(const ServiceCopy&) = delete;
  ServiceCopy& operator=(const ServiceCopy&) = delete;

  // The copied service, to start with ServiceProcess.
  const std::string& binary() const { return binary_; }
  // Where the service looks for its worker.
  const std::string& workerPath() const { return worker_; }
  // Moves the worker away (new workers then fail to start), and back.
  void hideWorker() const;
  void restoreWorker() const;

 private:
  ServiceCopy();
  std::string dir_, binary_, worker_;
};

}  // namespace zo::testing
