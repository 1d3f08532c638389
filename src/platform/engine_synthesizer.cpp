#include "platform/engine_synthesizer.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "platform/freed_memory.h"
#include "platform/joined_rendering.h"
#include "platform/rendering_relay.h"
#include "platform/utterance_split.h"
#include "platform/worker_process.h"

namespace zo::platform {

namespace {

// The voice that speaks an utterance that names none.
constexpr std::string_view kDefaultVoiceTag = "en-US";

// A long utterance is rendered in at most this many pieces side by side, one
// per free processor: a host waits for the whole text.
constexpr std::size_t kMaxPieces = 16;
// Texts shorter than this render in one piece: splitting them saves less
// than a piece's own start-up costs.
constexpr std::size_t kMinSplitBytes = 200;
// The service keeps this much freed heap for the next renderings (a burst's
// buffers, or one long rendering's) instead of faulting it in anew each time.
constexpr std::size_t kKeptFreeBytes = 32u << 20;
// A worker left idle this long, beyond the first, is stopped: a burst or a
// long text grows the pool to every processor, and its memory should not
// stay taken when the host falls quiet. Long enough that a host speaking
// now and then keeps a warm pool.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(30);

struct Job {
  std::string identifier;
  std::string text;
  float rate = kDefaultSpeechRate;
  float pitchMultiplier = 1.0f;
  // For one piece of a split utterance: the part of `text` (the whole
  // utterance's) to speak.
  std::optional<TextRange> range;
  BufferCallback callback;
};

// A range that runs to the end of the text.
constexpr std::uint32_t kToTheEnd = static_cast<std::uint32_t>(-1);

// NUL cannot cross the engines' C interfaces and other C0 controls would be
// acted on, so both become spaces.
std::string engineText(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

// The processors this process may run on, which is what its workers can use.
unsigned usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

class EngineSynthesizer final : public SpeechSynthesizer {
 public:
  EngineSynthesizer(std::string workerPath, unsigned maxWorkers)
      : workerPath_(std::move(workerPath)),
        maxWorkers_(maxWorkers != 0 ? maxWorkers : usableProcessors()) {
    // The first worker starts at once and reads the catalogue, so that
    // neither the first voices command nor the first rendering waits for it.
    threads_ = 1;
    std::thread([this] { serve(); }).detach();
  }

  const VoiceCatalogue& catalogue() override {
    std::call_once(catalogueRead_, [this] { readCatalogue(); });
    return catalogue_;
  }

  void writeUtterance(std::shared_ptr<const SpeechUtterance> utterance,
                      BufferCallback callback) override {
    const SpeechVoice* voice = utterance->voice;
    if (voice == nullptr) {
      catalogue();
      voice = defaultVoice_;
    }
    if (voice == nullptr) {
      // No engine answered for the catalogue: nothing can speak.
      AudioBuffer failure;
      failure.kind = AudioBufferKind::kFailure;
      callback(failure);
      return;
    }
    Job whole;
    std::vector<std::size_t> cuts;
    try {
      whole.identifier = voice->identifier;
      whole.text = engineText(utterance->text);
      whole.rate = utterance->rate;
      whole.pitchMultiplier = utterance->pitchMultiplier;
      if (whole.text.size() >= kMinSplitBytes && whole.text.size() < kToTheEnd) {
        std::size_t free = freeWorkers();
        if (free >= 2) cuts = cutsAtSentenceEnds(whole.text, std::min(free, kMaxPieces), voice->language);
      }
    } catch (const std::bad_alloc&) {
      AudioBuffer failure;
      failure.kind = AudioBufferKind::kFailure;
      callback(failure);
      return;
    }
    if (cuts.empty()) {
      whole.callback = std::move(callback);
      std::vector<Job> jobs(1);
      jobs[0] = std::move(whole);
      enqueue(std::move(jobs));
      return;
    }
    writePieces(std::move(whole), cuts, std::move(callback));
  }

 private:
  // Renders `whole` in pieces, one per range between the cuts, joined into
  // `callback`. Every piece gets the whole text and speaks its range of it;
  // the workers move each cut to where the engine starts a sentence, and the
  // joiner checks that the pieces meet. Should two not meet, the rest of the
  // text is rendered as one more range.
  void writePieces(Job whole, const std::vector<std::size_t>& cuts, BufferCallback callback) {
    std::shared_ptr<JoinedRendering> joined;
    try {
      auto continueFrom = [this, whole](std::uint32_t begin, BufferCallback rest) {
        std::vector<Job> jobs(1);
        jobs[0] = whole;
        jobs[0].range = TextRange{begin, kToTheEnd};
        jobs[0].callback = std::move(rest);
        enqueue(std::move(jobs));
      };
      std::vector<Job> jobs(cuts.size() + 1);
      joined = std::make_shared<JoinedRendering>(jobs.size(), std::move(callback), std::move(continueFrom));
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        jobs[i] = whole;
        jobs[i].range = TextRange{i == 0 ? 0u : static_cast<std::uint32_t>(cuts[i - 1]),
                                  i < cuts.size() ? static_cast<std::uint32_t>(cuts[i]) : kToTheEnd};
        jobs[i].callback = joined->pieceCallback(i);
      }
      enqueue(std::move(jobs));
    } catch (const std::bad_alloc&) {
      // Pieces already queued find the rendering ended.
      if (joined) {
        joined->abandon();
      } else if (callback) {
        AudioBuffer failure;
        failure.kind = AudioBufferKind::kFailure;
        callback(failure);
      }
    }
  }

  std::size_t freeWorkers() {
    std::lock_guard lock(mutex_);
    std::size_t taken = busy_ + jobs_.size();
    return maxWorkers_ > taken ? maxWorkers_ - taken : 0;
  }

  void enqueue(std::vector<Job> jobs) {
    unsigned grow = 0;
    {
      std::lock_guard lock(mutex_);
      for (Job& job : jobs) jobs_.push_back(std::move(job));
      // Threads that are not rendering (idle, or still starting) will take
      // queued jobs; grow only when the queue outnumbers them.
      while (threads_ - busy_ < jobs_.size() && threads_ < maxWorkers_) {
        ++threads_;
        ++grow;
      }
    }
    for (unsigned i = 0; i < grow; ++i) std::thread([this] { serve(); }).detach();
    jobReady_.notify_all();
  }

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
    spareOwner_ = std::this_thread::get_id();
  }

  // The next job, or nullopt when this thread has been idle long enough to
  // retire (never the last one).
  std::optional<Job> nextJob() {
    std::unique_lock lock(mutex_);
    while (!jobReady_.wait_for(lock, kIdleWorkerLifetime, [this] { return !jobs_.empty(); })) {
      if (threads_ > 1) {
        --threads_;
        return std::nullopt;
      }
    }
    return takeJob();
  }

  // A queued job if there is one, without waiting.
  std::optional<Job> queuedJob() {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return std::nullopt;
    return takeJob();
  }

  Job takeJob() {
    ++busy_;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void jobDone() {
    std::lock_guard lock(mutex_);
    --busy_;
  }

  // One pool thread: owns one worker at a time, renders one job at a time,
  // and hands the worker its next job as soon as the worker has finished the
  // last one, while the reply to that one is still being built and written.
  // Workers are started on this thread, and their parent-death signal fires
  // when it ends: when the service ends, or when the thread retires, which
  // stops its worker anyway.
  void serve() {
    catalogue();
    std::unique_ptr<WorkerProcess> worker;
    {
      // The catalogue's worker dies with the thread that started it, so only
      // that thread may keep it; started by another (the first command came
      // before this thread), it is stopped and this thread starts its own.
      std::lock_guard lock(mutex_);
      if (spareOwner_ == std::this_thread::get_id()) worker = std::move(spare_);
      spare_.reset();
    }
    std::optional<Job> job = nextJob();
    bool sent = false;  // whether `worker` has been given *job
    while (job) {
      if (!worker) {
        worker = WorkerProcess::start(workerPath_);
        sent = false;
      }
      if (worker && !sent) sent = sendJob(*worker, *job);
      std::optional<Job> next;
      bool nextSent = false;
      RelayOutcome outcome = RelayOutcome::kBroken;
      if (worker && sent) {
        outcome = relayRendering(
            [&worker](protocol::Frame& frame) { return worker->receive(frame); }, job->callback,
            [&] {
              next = queuedJob();
              if (next) nextSent = sendJob(*worker, *next);
            });
      }
      if (outcome != RelayOutcome::kEnded) {
        // The worker died or broke the protocol: it is replaced before the
        // next job, and this rendering ends with a failure.
        worker.reset();
        AudioBuffer failure;
        failure.kind = AudioBufferKind::kFailure;
        job->callback(failure);
      }
      // Releasing the callback frees the rendering's capture; hand the
      // memory of a long one back instead of keeping it for this thread.
      job.reset();
      jobDone();
      releaseFreedMemory(kKeptFreeBytes);
      if (next) {
        job = std::move(next);
        sent = nextSent;
      } else {
        job = nextJob();
        sent = false;
      }
    }
  }

  bool sendJob(WorkerProcess& worker, Job& job) {
    protocol::SpeakJob speak;
    speak.identifier = job.identifier;
    speak.text = job.text;
    speak.speedFactor = speedFactor(job.rate);
    speak.pitchMultiplier = job.pitchMultiplier;
    if (job.range) {
      protocol::SpeakRangeJob range{std::move(speak), job.range->begin, job.range->end, 0};
      return worker.send(protocol::kSpeakRange, protocol::encodeSpeakRange(range));
    }
    return worker.send(protocol::kSpeak, protocol::encodeSpeak(speak));
  }

  const std::string workerPath_;
  const unsigned maxWorkers_;

  std::once_flag catalogueRead_;
  VoiceCatalogue catalogue_;
  const SpeechVoice* defaultVoice_ = nullptr;

  std::mutex mutex_;
  std::condition_variable jobReady_;
  std::deque<Job> jobs_;
  std::unique_ptr<WorkerProcess> spare_;
  std::thread::id spareOwner_;
  unsigned threads_ = 0;
  unsigned busy_ = 0;
};

}  // namespace

SpeechSynthesizer& makeEngineSynthesizer(std::string workerPath, unsigned maxWorkers) {
  // Its threads serve for the rest of the process, so it is never destroyed.
  return *new EngineSynthesizer(std::move(workerPath), maxWorkers);
}

}  // namespace zo::platform
