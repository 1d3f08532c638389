// The voices the workers speak, read once from a worker.
//
// The first reading that succeeds is published through one atomic pointer
// and never changes, so every later call (any thread) is a single load, with
// no lock. A reading that fails leaves nothing behind, and the next call
// tries again: the reason (descriptors, processes or memory short at that
// moment) may have passed. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/pool/worker_process.h"
#include "wire/speech_voice.h"

namespace zo::service {

class WorkerCatalogue {
 public:
  // The catalogue and its default voice, built once and never changed.
  struct Voices {
    wire::VoiceCatalogue catalogue;
    const wire::SpeechVoice* defaultVoice = nullptr;
  };

  explicit WorkerCatalogue(std::string workerPath) : workerPath_(std::move(workerPath)) {}

  // The voices, read from a fresh worker if they have not been yet; nullptr
  // while they cannot be. `keep`, when given, receives the worker that
  // answered, for the calling pool thread to render with (a worker dies with
  // the thread that started it).
  const Voices* read(std::unique_ptr<WorkerProcess>* keep = nullptr);

  // Why no engine can start, once the first reading has been tried (by
  // this call when `tryNow`, else by a pool thread): the executable is
  // missing or cannot run, it ends or answers nonsense before listing its
  // voices, or it lists none. "" when one can, or may later.
  std::string firstProblem(bool tryNow);

 private:
  std::unique_ptr<Voices> fromWorker(std::unique_ptr<WorkerProcess>& worker, std::string& problem);

  const std::string workerPath_;
  // Guards reading the voices and the first reading's outcome; voices_
  // itself is read without it.
  std::mutex mutex_;
  std::condition_variable firstRead_;
  std::optional<std::string> firstProblem_;
  std::unique_ptr<Voices> read_;
  std::atomic<const Voices*> voices_{nullptr};
};

}  // namespace zo::service
