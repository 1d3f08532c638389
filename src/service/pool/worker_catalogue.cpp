/*
 * Starts a worker, asks it for its voices and publishes the answer for all threads to share.
 * Callers try the published pointer first; while it is null they queue on a mutex, and one at a
 * time starts a worker and reads from it. The first attempt also records its problem text, which
 * wakes the threads waiting for that verdict; later attempts leave the text alone.
 */
#include "service/pool/worker_catalogue.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "service/render/speech_utterance.h"

namespace zo::service {

namespace {

// Shortages that pass: a worker that cannot start for these may start later.
bool passingShortage(int error) {
  return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM || error == ENOBUFS;
}

}  // namespace

const WorkerCatalogue::Voices* WorkerCatalogue::read(std::unique_ptr<WorkerProcess>* keep) {
  if (const Voices* voices = voices_.load(std::memory_order_acquire)) return voices;
  std::lock_guard lock(mutex_);
  // Another thread may have finished the reading while this one waited for the lock. Without this
  // second look, a new reading would replace, and so free, the voices that callers already point
  // to.
  if (const Voices* voices = voices_.load(std::memory_order_acquire)) return voices;
  std::string problem;
  try {
    std::unique_ptr<WorkerProcess> worker;
    std::unique_ptr<Voices> read = fromWorker(worker, problem);
    if (read) {
      read_ = std::move(read);
      // The release store pairs with the acquire loads above: a thread that sees the pointer also
      // sees the finished voices behind it.
      voices_.store(read_.get(), std::memory_order_release);
      if (keep != nullptr) *keep = std::move(worker);
    }
  } catch (const std::exception&) {
    // Memory ran short in this process: that passes.
    problem.clear();
  }
  // An empty text is recorded too, for success or a passing shortage; no value at all means that
  // no attempt has finished.
  if (!firstProblem_) {
    firstProblem_ = std::move(problem);
    firstRead_.notify_all();
  }
  return voices_.load(std::memory_order_relaxed);
}

std::string WorkerCatalogue::firstProblem(bool tryNow) {
  // Has to come before the lock below, as read() takes the same mutex, which is not recursive.
  if (tryNow) read();
  std::unique_lock lock(mutex_);
  firstRead_.wait(lock, [this] { return firstProblem_.has_value(); });
  return *firstProblem_;
}

std::unique_ptr<WorkerCatalogue::Voices> WorkerCatalogue::fromWorker(std::unique_ptr<WorkerProcess>& worker,
                                                                     std::string& problem) {
  int error = 0;
  worker = WorkerProcess::start(workerPath_, kWorkerStallTimeout, &error);
  if (!worker) {
    if (!passingShortage(error))
      problem = "cannot run the engine worker " + workerPath_ + ": " + std::strerror(error);
    return nullptr;
  }
  wire::protocol::Frame frame;
  if (!worker->send(wire::protocol::kListVoices, {}) || !worker->receive(frame)) {
    problem = "the engine worker " + workerPath_ + " ended without listing its voices";
    return nullptr;
  }
  std::optional<std::vector<wire::SpeechVoice>> voices;
  if (frame.type == wire::protocol::kVoices) voices = wire::protocol::decodeVoices(frame.payload);
  if (!voices) {
    problem = "the engine worker " + workerPath_ + " answered with something other than its voices";
    return nullptr;
  }
  if (voices->empty()) {
    problem = "the engine worker " + workerPath_ + " found no voices: the engines' voice data is missing";
    return nullptr;
  }
  auto read = std::make_unique<Voices>();
  read->catalogue = wire::VoiceCatalogue(std::move(*voices));
  read->defaultVoice = read->catalogue.voiceWithLanguage(kDefaultVoiceLanguage);
  return read;
}

}  // namespace zo::service
