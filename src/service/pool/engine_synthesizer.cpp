#include "service/pool/engine_synthesizer.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "service/pool/audio_budget.h"
#include "common/freed_memory.h"
#include "service/pool/joined_rendering.h"
#include "service/pool/rendering_relay.h"
#include "common/utterance_split.h"
#include "service/pool/worker_memory.h"
#include "service/pool/worker_process.h"
#include "wire/engine_text.h"

namespace zo::service {

namespace {

// A long utterance is rendered in pieces side by side, since a host waits
// for the whole text: one piece per so many bytes of it (pieceBytes), at
// most kMaxPieces. The pieces are chosen by the request alone, never by how
// many workers are free: each piece's engine starts afresh at its first
// sentence, so where the cuts fall is heard (espeak-ng's pitch flutter,
// flite's noise), and the same request must give the same audio, alone or
// in a burst. A text under two pieces' length renders whole: splitting it
// saves less than a piece's own start-up costs.
constexpr std::size_t kMaxPieces = 16;
constexpr std::size_t kPieceBytes = 125;
// espeak-ng renders some 500 times faster than real time, and a piece costs
// it a fork and a reading of the clauses before the piece: pieces of 125
// bytes took a burst of 64 paragraphs 14% longer than pieces of 250.
constexpr std::size_t kEspeakPieceBytes = 250;

std::size_t pieceBytes(const std::string& voice) {
  return voice.rfind("espeak-ng:", 0) == 0 ? kEspeakPieceBytes : kPieceBytes;
}
// The service keeps this much freed heap for the next renderings (a burst's
// buffers, or one long rendering's) instead of faulting it in anew each time.
constexpr std::size_t kKeptFreeBytes = 32u << 20;
// A worker left idle this long, beyond the first, is stopped: a burst or a
// long text grows the pool to every processor, and its memory should not
// stay taken when the host falls quiet. Long enough that a host speaking
// now and then keeps a warm pool.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(30);
// Without its wake-up descriptor (the host left us none to spare), an idle
// thread looks at the queue this often instead.
constexpr int kWakePollMs = 50;
// A thread whose worker may take none of the queued jobs (their voices would
// pass the memory budget) looks at the queue again this often.
constexpr int kBlockedPollMs = 10;
// The workers' memory (see worker_memory.h). The budget keeps a burst in
// any one Festival voice, with the service's own capture and reply buffers
// (75 MB at most in such a burst) and the peaks that the measurements miss,
// within 1 GB of proportional set size: with 864 MB, bursts in the Czech
// voices reached 1,042 MB. espeak-ng and flite cost a worker a few MB of Pss
// and stay below `largeKb`; every Festival voice is above it (at 32 MB, a
// Czech voice was once measured below, as the Pss of fifteen workers sharing
// Festival's pages fell, and took every worker), its Scheme heap alone being
// 24 MB, written whole when it starts and copied again into the child that
// holds the voice as the collector marks it (80 to 130 MB in all for one of
// its diphone or HTS voices, rendering). A large voice is admitted with room
// for a quarter of its cost again: its child grows as it renders (a unit
// selection voice keeps each wave it reads), and a sample every few
// milliseconds misses part of the peak. (Half again left the Russian voice,
// some 330 MB, one worker: a burst of 64 paragraphs took 343 s.)
constexpr WorkerMemoryLimits kWorkerMemoryLimits{
    .budgetKb = 768u << 10,
    .largeKb = 16u << 10,
    .growth = 1.25,
    .lateAfter = std::chrono::seconds(2),
};
// A worker holding a large footprint, idle this long, is stopped (the last
// thread starts a fresh one for its next job): the memory of a Festival
// voice should not stay taken long after the host has stopped using it.
constexpr auto kLargeWorkerIdleLifetime = std::chrono::seconds(5);
// While a job of a large voice runs, the worker's children are sampled this
// often (each sample reads two small /proc files per child): a Festival
// voice's child grows while it loads the voice and renders, from some 40 ms
// (loading the HTS voice for a short sentence) to seconds (the Russian voice
// loading its units).
constexpr auto kChildSampleInterval = std::chrono::milliseconds(5);

struct Job {
  std::string identifier;
  std::string text;
  float rate = kDefaultSpeechRate;
  float pitchMultiplier = 1.0f;
  std::uint32_t sampleRate = 0;  // of the audio; 0: the voice's own
  // For one piece of a split utterance: the part of `text` (the whole
  // utterance's) to speak.
  std::optional<wire::TextRange> range;
  // The end buffer carries the marks of the words and sentences spoken.
  bool marks = false;
  wire::BufferCallback callback;
  std::shared_ptr<AudioBudget> budget;  // the rendering's, shared by its pieces
  std::chrono::steady_clock::time_point queued;
  // Set when taken: the worker must be replaced by a fresh one first.
  bool fresh = false;
};

// A range that runs to the end of the text.
constexpr std::uint32_t kToTheEnd = static_cast<std::uint32_t>(-1);

void failRendering(Job& job) {
  wire::AudioBuffer failure;
  failure.kind = wire::AudioBufferKind::kFailure;
  try {
    job.callback(failure);
  } catch (const std::exception&) {
    // The reply could not be made either; there is nothing left to tell.
  }
}

bool endsRendering(const wire::AudioBuffer& buffer) {
  return buffer.kind == wire::AudioBufferKind::kFailure ||
         (buffer.kind == wire::AudioBufferKind::kPcm && buffer.frameLength == 0);
}

// Shortages that pass: a worker that cannot start for these may start later.
bool passingShortage(int error) {
  return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM || error == ENOBUFS;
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
        maxWorkers_(maxWorkers != 0 ? maxWorkers : usableProcessors()),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The first worker starts at once and reads the catalogue, so that
    // neither the first voices command nor the first rendering waits for it.
    threads_ = 1;
    if (!startThread()) threads_ = 0;
  }

  const wire::VoiceCatalogue& catalogue() override {
    const Voices* voices = readVoices(nullptr);
    return voices != nullptr ? voices->catalogue : noVoices_;
  }

  void writeUtterance(std::shared_ptr<const SpeechUtterance> utterance,
                      wire::BufferCallback callback) override {
    const wire::SpeechVoice* voice = utterance->voice;
    if (voice == nullptr) {
      const Voices* voices = readVoices(nullptr);
      if (voices != nullptr) voice = voices->defaultVoice;
    }
    if (voice == nullptr) {
      // No engine answered for the catalogue: nothing can speak.
      wire::AudioBuffer failure;
      failure.kind = wire::AudioBufferKind::kFailure;
      callback(failure);
      return;
    }
    Job whole;
    std::vector<std::size_t> cuts;
    try {
      whole.identifier = voice->identifier;
      whole.text = wire::engineText(utterance->text);
      whole.rate = utterance->rate;
      whole.pitchMultiplier = utterance->pitchMultiplier;
      whole.marks = utterance->boundaries;
      whole.sampleRate = utterance->sampleRate;
      // One budget for the rendering, which every piece copies.
      whole.budget = std::make_shared<AudioBudget>();
      if (whole.text.size() < kToTheEnd) {
        const std::size_t pieces = std::min(whole.text.size() / pieceBytes(whole.identifier), kMaxPieces);
        if (pieces >= 2) cuts = common::cutsAtSentenceEnds(whole.text, pieces, voice->language);
      }
    } catch (const std::bad_alloc&) {
      wire::AudioBuffer failure;
      failure.kind = wire::AudioBufferKind::kFailure;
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

  // Why no engine can start, once the first reading of the voices has been
  // tried (see startEngineSynthesizer); "" when one can, or may later.
  std::string firstReadProblem() {
    bool threadless;
    {
      std::lock_guard lock(mutex_);
      threadless = threads_ == 0;
    }
    if (threadless) readVoices(nullptr);
    std::unique_lock lock(readMutex_);
    firstRead_.wait(lock, [this] { return firstProblem_.has_value(); });
    return *firstProblem_;
  }

 private:
  // The catalogue and its default voice, built once and never changed.
  struct Voices {
    wire::VoiceCatalogue catalogue;
    const wire::SpeechVoice* defaultVoice = nullptr;
  };

  // The voices, read from a worker if they have not been yet; nullptr while
  // they cannot be. Once read, they are published through one atomic
  // pointer, so every later call (any thread) is a single load, with no
  // lock. A read that failed leaves nothing behind, and the next call tries
  // again: the reason may have passed. `keep`, when given, receives the
  // worker that answered, for a pool thread to render with.
  const Voices* readVoices(std::unique_ptr<WorkerProcess>* keep) {
    if (const Voices* voices = voices_.load(std::memory_order_acquire)) return voices;
    std::lock_guard lock(readMutex_);
    if (const Voices* voices = voices_.load(std::memory_order_acquire)) return voices;
    std::string problem;
    try {
      std::unique_ptr<WorkerProcess> worker;
      std::unique_ptr<Voices> read = voicesFromWorker(worker, problem);
      if (read) {
        voicesRead_ = std::move(read);
        voices_.store(voicesRead_.get(), std::memory_order_release);
        if (keep != nullptr) *keep = std::move(worker);
      }
    } catch (const std::exception&) {
      // Memory ran short in this process: that passes.
      problem.clear();
    }
    if (!firstProblem_) {
      firstProblem_ = std::move(problem);
      firstRead_.notify_all();
    }
    return voices_.load(std::memory_order_relaxed);
  }

  // The voices a fresh worker lists, or nullptr; then `problem` says why no
  // engine can start, or stays empty when the reason may pass.
  std::unique_ptr<Voices> voicesFromWorker(std::unique_ptr<WorkerProcess>& worker,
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

  // A pool thread, or false when none can be made now (threads, memory or
  // address space ran short).
  bool startThread() {
    try {
      std::thread([this] { serve(); }).detach();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Renders `whole` in pieces, one per range between the cuts, joined into
  // `callback`. Every piece gets the whole text and speaks its range of it;
  // the workers move each cut to where the engine starts a sentence, and the
  // joiner checks that the pieces meet. Should two not meet, the rest of the
  // text is rendered as one more range.
  void writePieces(Job whole, const std::vector<std::size_t>& cuts, wire::BufferCallback callback) {
    std::shared_ptr<JoinedRendering> joined;
    try {
      auto continueFrom = [this, whole](std::uint32_t begin, wire::BufferCallback rest) {
        std::vector<Job> jobs(1);
        jobs[0] = whole;
        jobs[0].range = wire::TextRange{begin, kToTheEnd};
        jobs[0].callback = std::move(rest);
        enqueue(std::move(jobs));
      };
      std::vector<Job> jobs(cuts.size() + 1);
      joined = std::make_shared<JoinedRendering>(jobs.size(), std::move(callback), std::move(continueFrom));
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        jobs[i] = whole;
        jobs[i].range = wire::TextRange{i == 0 ? 0u : static_cast<std::uint32_t>(cuts[i - 1]),
                                  i < cuts.size() ? static_cast<std::uint32_t>(cuts[i]) : kToTheEnd};
        jobs[i].callback = joined->pieceCallback(i);
      }
      enqueue(std::move(jobs));
    } catch (const std::bad_alloc&) {
      // Pieces already queued find the rendering ended.
      if (joined) {
        joined->abandon();
      } else if (callback) {
        wire::AudioBuffer failure;
        failure.kind = wire::AudioBufferKind::kFailure;
        callback(failure);
      }
    }
  }

  void enqueue(std::vector<Job> jobs) {
    unsigned grow = 0;
    std::size_t queued = 0;
    {
      std::lock_guard lock(mutex_);
      try {
        for (; queued < jobs.size(); ++queued) pushJob(jobs[queued], false);
      } catch (const std::exception&) {
        // No memory for the queue: the jobs that did not get in fail below.
      }
      // Threads that are not rendering (idle, or still starting) will take
      // queued jobs; grow only when the queue outnumbers them.
      while (threads_ - busy_ < jobs_.size() && threads_ < maxWorkers_) {
        ++threads_;
        ++grow;
      }
    }
    for (std::size_t i = queued; i < jobs.size(); ++i) failRendering(jobs[i]);
    unsigned started = 0;
    while (started < grow && startThread()) ++started;
    if (started == grow) return;
    // The threads already there take the queue in their turn. Only with none
    // at all (not even the first could be made) would it wait for good: its
    // jobs fail now, and the next rendering tries to make a thread again.
    std::deque<Job> stranded;
    {
      std::lock_guard lock(mutex_);
      threads_ -= grow - started;
      if (threads_ == 0) {
        stranded.swap(jobs_);
        clearWake();
      }
    }
    for (Job& job : stranded) failRendering(job);
  }

  // Queues a job, at the back or (handed back) at the front, and wakes the
  // idle threads when the queue was empty. The wake-up descriptor is
  // readable exactly while the queue holds jobs; both change under mutex_.
  // Throws std::bad_alloc, with `job` untouched, when the queue cannot grow.
  void pushJob(Job& job, bool front) {
    bool wasEmpty = jobs_.empty();
    if (!front) job.queued = std::chrono::steady_clock::now();
    if (front) jobs_.push_front(std::move(job));
    else jobs_.push_back(std::move(job));
    if (wasEmpty && wakeFd_ >= 0) {
      std::uint64_t one = 1;
      while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  void clearWake() {
    std::uint64_t count;
    if (wakeFd_ >= 0)
      while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
  }

  // The first queued job that the worker in `slot` may take (fresh workers
  // allowed or not), taken; nullopt when there is none.
  std::optional<Job> takeJob(WorkerMemory::Slot slot, bool freshAllowed) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      const bool late = it == jobs_.begin() && now - it->queued >= kWorkerMemoryLimits.lateAfter;
      const WorkerMemory::Decision decision = memory_.decide(slot, it->identifier, late);
      if (decision == WorkerMemory::Decision::kWait) continue;
      if (decision == WorkerMemory::Decision::kTakeFresh && !freshAllowed) {
        // The oldest job, late, waits for this worker to be replaced: it
        // takes no other job meanwhile.
        if (late) return std::nullopt;
        continue;
      }
      ++busy_;
      Job job = std::move(*it);
      jobs_.erase(it);
      if (jobs_.empty()) clearWake();
      job.fresh = decision == WorkerMemory::Decision::kTakeFresh;
      if (job.fresh) memory_.emptied(slot);
      memory_.take(slot, job.identifier);
      return job;
    }
    return std::nullopt;
  }

  // The next job, or nullopt when this thread has been idle long enough to
  // retire (never the last one). While it waits, the thread watches its
  // worker: one that ends (killed by the kernel for memory, say) is reaped
  // at once, and the next job goes to a fresh one.
  // A worker holding a large footprint retires sooner, and the last thread
  // stops it instead of keeping it.
  std::optional<Job> nextJob(std::unique_ptr<WorkerProcess>& worker, WorkerMemory::Slot slot) {
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      bool retire = false, renew = false, blocked = false;
      auto lifetime = kIdleWorkerLifetime;
      {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty()) {
          if (std::optional<Job> job = takeJob(slot, true)) return job;
          blocked = true;
        }
        if (worker && memory_.large(slot)) lifetime = kLargeWorkerIdleLifetime;
        if (now - idleSince >= lifetime) {
          if (threads_ > 1) {
            --threads_;
            if (worker) --workers_;
            memory_.removeSlot(slot);
            retire = true;
          } else {
            renew = worker && memory_.large(slot);
            idleSince = now;
          }
        }
      }
      if (retire) {
        worker.reset();
        return std::nullopt;
      }
      // The next job starts a fresh worker.
      if (renew) dropWorker(worker, slot);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(idleSince + lifetime - now);
      int timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      if (wakeFd_ < 0) timeout = std::min(timeout, kWakePollMs);
      // Jobs this worker may not take keep the wake-up descriptor readable:
      // look at the queue again in a while instead.
      if (blocked) timeout = std::min(timeout, kBlockedPollMs);
      pollfd watched[2] = {{blocked ? -1 : wakeFd_, POLLIN, 0},
                           {worker ? worker->descriptor() : -1, POLLIN | POLLRDHUP, 0}};
      if (::poll(watched, 2, timeout) > 0 && watched[1].revents != 0) dropWorker(worker, slot);
    }
  }

  // A queued job that the worker may take as it is, without waiting.
  std::optional<Job> queuedJob(WorkerMemory::Slot slot) {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return std::nullopt;
    return takeJob(slot, false);
  }

  // A voice that costs much memory renders in a child of the worker
  // (Festival), which keeps holding it after the job (one voice per worker):
  // while the job of such a voice (or of one not yet measured) runs, one
  // thread samples the children of its worker, whatever the worker sends
  // meanwhile, and the worker's footprint is its own and that child's.
  void watchChildren(WorkerMemory::Slot slot, const WorkerProcess& worker, const std::string& voice) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (!memory_.watched(slot, voice)) return;
      watched_[slot] = Watched{worker.pid(), 0};
      start = !watcherStarted_;
      watcherStarted_ = true;
      watchChanged_.notify_one();
    }
    if (start) {
      try {
        std::thread([this] { watch(); }).detach();
      } catch (const std::exception&) {
        // No thread to spare: the children go unmeasured, and the workers'
        // own footprints are all the budget sees.
      }
    }
  }

  // The highest footprint of the slot's worker's children seen since
  // watchChildren(), and the watch ended; 0 when unwatched.
  std::size_t unwatchChildren(WorkerMemory::Slot slot, bool& watched) {
    std::lock_guard lock(mutex_);
    auto it = watched_.find(slot);
    watched = it != watched_.end();
    if (it == watched_.end()) return 0;
    const std::size_t peak = it->second.peakKb;
    watched_.erase(it);
    return peak;
  }

  void watch() {
    std::vector<std::pair<WorkerMemory::Slot, pid_t>> now;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        watchChanged_.wait(lock, [this] { return !watched_.empty(); });
        now.clear();
        for (const auto& [slot, w] : watched_) now.emplace_back(slot, w.pid);
      }
      for (auto& [slot, pid] : now) {
        const std::size_t kb = childrenFootprintKb(pid);
        std::lock_guard lock(mutex_);
        auto it = watched_.find(slot);
        if (it != watched_.end() && it->second.pid == pid) it->second.peakKb = std::max(it->second.peakKb, kb);
      }
      std::this_thread::sleep_for(kChildSampleInterval);
    }
  }

  // After a job of `voice`: what the worker holds now.
  void measureWorker(const std::unique_ptr<WorkerProcess>& worker, WorkerMemory::Slot slot,
                     const std::string& voice, std::size_t childPeakKb, bool watched) {
    {
      std::lock_guard lock(mutex_);
      if (!watched && !memory_.worthMeasuring(slot, voice)) {
        memory_.measured(slot, voice, 0);
        return;
      }
    }
    std::size_t footprint = worker ? workerFootprintKb(worker->pid()) : 0;
    if (footprint != 0) footprint += childPeakKb;
    // After a job of a large voice, the service's own memory too: a burst at
    // 44.1 kHz took 75 MB of it.
    const std::size_t service = watched ? ownPssKb() : 0;
    std::lock_guard lock(mutex_);
    if (service != 0) memory_.setServiceKb(service);
    memory_.measured(slot, voice, footprint);
  }

  void jobDone() {
    std::lock_guard lock(mutex_);
    --busy_;
  }

  // Hands a job that this thread has no worker for to a thread that has one,
  // and retires this thread; false (keeping the job) when no thread has one.
  bool handBack(Job& job, WorkerMemory::Slot slot) {
    std::lock_guard lock(mutex_);
    // A thread counted in workers_ is not this one and has not retired, so
    // it will take the job; and threads_ stays above zero.
    if (workers_ == 0) return false;
    try {
      pushJob(job, true);
    } catch (const std::exception&) {
      return false;
    }
    --busy_;
    --threads_;
    memory_.removeSlot(slot);
    return true;
  }

  std::unique_ptr<WorkerProcess> startWorker() {
    std::unique_ptr<WorkerProcess> worker = WorkerProcess::start(workerPath_);
    if (worker) {
      std::lock_guard lock(mutex_);
      ++workers_;
    }
    return worker;
  }

  // Kills and reaps the worker (it may be gone already).
  void dropWorker(std::unique_ptr<WorkerProcess>& worker, WorkerMemory::Slot slot) {
    if (!worker) return;
    {
      std::lock_guard lock(mutex_);
      --workers_;
      memory_.emptied(slot);
    }
    worker.reset();
  }

  // One pool thread: owns one worker at a time, renders one job at a time,
  // and hands the worker its next job as soon as the worker has finished the
  // last one, while the reply to that one is still being built and written.
  // Workers are started on this thread, and their parent-death signal fires
  // when it ends: when the service ends, or when the thread retires, which
  // stops its worker anyway.
  void serve() {
    std::unique_ptr<WorkerProcess> worker;
    // The first thread reads the catalogue and keeps the worker it read it
    // from; a worker started by another thread would die with that thread.
    readVoices(&worker);
    WorkerMemory::Slot slot;
    {
      std::lock_guard lock(mutex_);
      if (worker) ++workers_;
      slot = memory_.addSlot();
    }
    std::optional<Job> job = nextJob(worker, slot);
    bool sent = false;  // whether `worker` has been given *job whole
    while (job) {
      std::optional<Job> next;
      bool nextSent = false;
      bool ended = false;     // the callback has had its last buffer
      bool retry = false;     // no worker began the job, and a fresh one may
      bool noWorker = false;  // no worker could be had for the job here
      try {
        if (job->fresh) {
          // The job's voice fits the memory budget only in place of what
          // this worker holds.
          job->fresh = false;
          dropWorker(worker, slot);
          {
            std::lock_guard lock(mutex_);
            memory_.take(slot, job->identifier);
          }
        }
        if (!worker) {
          worker = startWorker();
          sent = false;
        }
        if (!worker) {
          noWorker = true;
        } else {
          if (!sent) sent = sendJob(*worker, *job);
          RelayOutcome outcome = RelayOutcome::kBroken;
          if (sent) watchChildren(slot, *worker, job->identifier);
          if (sent) {
            outcome = relayRendering(
                [&worker](wire::protocol::Frame& frame) { return worker->receive(frame); },
                [&](const wire::AudioBuffer& buffer) {
                  if (endsRendering(buffer)) ended = true;
                  job->callback(buffer);
                },
                [&] {
                  next = queuedJob(slot);
                  if (next) nextSent = sendJob(*worker, *next);
                },
                job->budget.get(), job->marks);
          }
          if (outcome != RelayOutcome::kEnded) {
            // The worker died, stalled or broke the protocol: it is replaced.
            // A job it never began (it was gone before it read the whole
            // request: killed while idle) is not its failure: it goes to a
            // fresh worker. But a worker that fails before any answer of its
            // own may be one that cannot run, so its job is not retried here.
            bool unstarted = !sent || worker->leftRequestUnread();
            bool proven = worker->hasAnswered();
            dropWorker(worker, slot);
            if (unstarted && proven) retry = true;
            else if (unstarted) noWorker = true;
          } else if (next && !nextSent) {
            // The worker went right after its answer; the next job goes to a
            // fresh one.
            dropWorker(worker, slot);
          } else {
            bool watched;
            const std::size_t childPeak = unwatchChildren(slot, watched);
            measureWorker(worker, slot, job->identifier, childPeak, watched);
          }
        }
      } catch (const std::exception&) {
        // Memory ran short in the service during the rendering. The worker's
        // stream stands at an unknown point, so it is replaced, and the
        // rendering fails unless its end was already handed on.
        dropWorker(worker, slot);
      }
      if (retry) {
        sent = false;
        continue;
      }
      if (noWorker && handBack(*job, slot)) return;
      if (!ended) failRendering(*job);
      bool unused;
      unwatchChildren(slot, unused);
      {
        // A voice whose first load failed here may be tried elsewhere.
        std::lock_guard lock(mutex_);
        memory_.measured(slot, job->identifier, 0);
      }
      // Releasing the callback frees the rendering's capture (with its last
      // piece's); hand the memory of a long one back instead of keeping it
      // for this thread, once the thread has no job at hand: the one at hand
      // would only fault it in again, and reading the heap's free memory
      // walks every arena, which cost a burst of short pieces 6% of the
      // service's time.
      job.reset();
      jobDone();
      if (!next) common::releaseFreedMemory(kKeptFreeBytes);
      if (next) {
        job = std::move(next);
        sent = nextSent;
      } else {
        job = nextJob(worker, slot);
        sent = false;
      }
    }
    dropWorker(worker, slot);
  }

  bool sendJob(WorkerProcess& worker, Job& job) {
    wire::protocol::SpeakJob speak;
    speak.identifier = job.identifier;
    speak.text = job.text;
    speak.speedFactor = speedFactor(job.rate);
    speak.pitchMultiplier = job.pitchMultiplier;
    speak.sampleRate = job.sampleRate;
    // Only a range rendering reports marks: a whole text that wants them is
    // the range from its start to its end.
    if (job.range || job.marks) {
      const wire::TextRange part = job.range.value_or(wire::TextRange{0, kToTheEnd});
      speak.range = wire::protocol::JobRange{part.begin, part.end, job.marks ? wire::protocol::kWantMarks : 0u};
    }
    return worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(speak));
  }

  const std::string workerPath_;
  const unsigned maxWorkers_;
  const wire::VoiceCatalogue noVoices_;

  // Guards reading the voices and the first read's outcome; voices_ itself
  // is read without it.
  std::mutex readMutex_;
  std::condition_variable firstRead_;
  std::optional<std::string> firstProblem_;
  std::unique_ptr<Voices> voicesRead_;
  std::atomic<const Voices*> voices_{nullptr};

  std::mutex mutex_;
  // An eventfd, readable while jobs_ is not empty: idle threads wait on it
  // together with their worker's socket. -1 when it could not be made.
  const int wakeFd_;
  std::deque<Job> jobs_;
  WorkerMemory memory_{kWorkerMemoryLimits};
  // The jobs whose workers' children are sampled (watchChildren), by slot.
  struct Watched {
    pid_t pid;
    std::size_t peakKb;
  };
  std::map<WorkerMemory::Slot, Watched> watched_;
  std::condition_variable watchChanged_;
  bool watcherStarted_ = false;
  unsigned threads_ = 0;  // pool threads, counting those about to start
  unsigned busy_ = 0;     // threads that have taken a job
  unsigned workers_ = 0;  // threads that hold a worker
};

}  // namespace

SpeechSynthesizer* startEngineSynthesizer(std::string workerPath, std::string& problem,
                                          unsigned maxWorkers) {
  // Its threads serve for the rest of the process, so it is never destroyed;
  // one that cannot speak is left to a process about to end.
  auto* synth = new EngineSynthesizer(std::move(workerPath), maxWorkers);
  problem = synth->firstReadProblem();
  return problem.empty() ? synth : nullptr;
}

}  // namespace zo::service
