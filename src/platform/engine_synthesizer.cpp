#include "platform/engine_synthesizer.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/rendering_relay.h"
#include "platform/worker_process.h"

namespace zo::platform {

namespace {

// The voice that speaks an utterance that names none.
constexpr std::string_view kDefaultVoiceTag = "en-US";

struct Job {
  std::shared_ptr<const SpeechUtterance> utterance;
  BufferCallback callback;
};

// NUL cannot cross the engines' C interfaces and other C0 controls would be
// acted on, so both become spaces.
std::string engineText(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

class EngineSynthesizer final : public SpeechSynthesizer {
 public:
  EngineSynthesizer(std::string workerPath, unsigned maxWorkers)
      : workerPath_(std::move(workerPath)), maxWorkers_(maxWorkers) {
    if (maxWorkers_ == 0) {
      long online = ::sysconf(_SC_NPROCESSORS_ONLN);
      maxWorkers_ = online > 0 ? static_cast<unsigned>(online) : 1;
    }
  }

  const VoiceCatalogue& catalogue() override {
    std::call_once(catalogueRead_, [this] { readCatalogue(); });
    return catalogue_;
  }

  void writeUtterance(std::shared_ptr<const SpeechUtterance> utterance,
                      BufferCallback callback) override {
    bool grow = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{std::move(utterance), std::move(callback)});
      // Threads that are not rendering (idle, or still starting) will take
      // queued jobs; grow only when the queue outnumbers them.
      if (threads_ - busy_ < jobs_.size() && threads_ < maxWorkers_) {
        ++threads_;
        grow = true;
      }
    }
    if (grow) std::thread([this] { serve(); }).detach();
    jobReady_.notify_one();
  }

 private:
  void readCatalogue() {
    std::unique_ptr<WorkerProcess> worker = WorkerProcess::start(workerPath_);
    protocol::Frame frame;
    if (!worker || !worker->send(protocol::kListVoices, {}) || !worker->receive(frame) ||
        frame.type != protocol::kVoices)
      return;
    std::optional<std::vector<SpeechVoice>> voices = protocol::decodeVoices(frame.payload);
    if (!voices) return;
    catalogue_ = VoiceCatalogue(std::move(*voices));
    defaultVoice_ = catalogue_.voiceWithLanguage(kDefaultVoiceTag);
    std::lock_guard lock(mutex_);
    spare_ = std::move(worker);
  }

  Job nextJob(bool finishedOne) {
    std::unique_lock lock(mutex_);
    if (finishedOne) --busy_;
    jobReady_.wait(lock, [this] { return !jobs_.empty(); });
    ++busy_;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // One pool thread: owns one worker at a time, renders one job at a time.
  // Workers are started on this thread, which lives as long as the process,
  // so their parent-death signal fires only when the service ends.
  [[noreturn]] void serve() {
    std::unique_ptr<WorkerProcess> worker;
    {
      std::lock_guard lock(mutex_);
      worker = std::move(spare_);
    }
    for (bool finishedOne = false;; finishedOne = true) {
      Job job = nextJob(finishedOne);
      const SpeechVoice* voice = job.utterance->voice;
      if (voice == nullptr) {
        catalogue();
        voice = defaultVoice_;
      }
      if (!worker) worker = WorkerProcess::start(workerPath_);
      if (voice == nullptr || !worker || !renderJob(*worker, *voice, job)) {
        // The worker died or broke the protocol: it is replaced before the
        // next job, and this rendering ends with a failure.
        worker.reset();
        AudioBuffer failure;
        failure.kind = AudioBufferKind::kFailure;
        job.callback(failure);
      }
    }
  }

  // Sends the job and relays its frames. False when the worker has to be
  // replaced; the callback has then not seen the end of the rendering.
  bool renderJob(WorkerProcess& worker, const SpeechVoice& voice, Job& job) {
    protocol::SpeakJob speak;
    speak.identifier = voice.identifier;
    speak.text = engineText(job.utterance->text);
    speak.speedFactor = speedFactor(job.utterance->rate);
    speak.pitchMultiplier = job.utterance->pitchMultiplier;
    if (!worker.send(protocol::kSpeak, protocol::encodeSpeak(speak))) return false;

    return relayRendering([&worker](protocol::Frame& frame) { return worker.receive(frame); },
                          job.callback) == RelayOutcome::kEnded;
  }

  const std::string workerPath_;
  unsigned maxWorkers_;

  std::once_flag catalogueRead_;
  VoiceCatalogue catalogue_;
  const SpeechVoice* defaultVoice_ = nullptr;

  std::mutex mutex_;
  std::condition_variable jobReady_;
  std::deque<Job> jobs_;
  std::unique_ptr<WorkerProcess> spare_;
  unsigned threads_ = 0;
  unsigned busy_ = 0;
};

}  // namespace

SpeechSynthesizer& makeEngineSynthesizer(std::string workerPath, unsigned maxWorkers) {
  // Its threads serve for the rest of the process, so it is never destroyed.
  return *new EngineSynthesizer(std::move(workerPath), maxWorkers);
}

}  // namespace zo::platform
