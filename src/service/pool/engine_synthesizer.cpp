#include "service/pool/engine_synthesizer.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "service/pool/footprint_gauge.h"
#include "service/pool/job.h"
#include "service/pool/job_queue.h"
#include "service/pool/piece_split.h"
#include "service/pool/pool_thread.h"
#include "service/pool/worker_catalogue.h"
#include "service/pool/worker_memory.h"
#include "wire/engine_text.h"

namespace zo::service {

namespace {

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
// selection voice keeps each wave it reads), and what it grows by in a job
// is counted only once the job is over. (Half again left the Russian voice,
// some 330 MB, one worker: a burst of 64 paragraphs took 343 s.)
constexpr WorkerMemoryLimits kWorkerMemoryLimits{
    .budgetKb = 768u << 10,
    .largeKb = 16u << 10,
    .growth = 1.25,
    .lateAfter = std::chrono::seconds(2),
};

// The utterance's text as the engines are given it (wire::engineText),
// shared by every piece: the utterance's own string when it has nothing to
// clean, so that a text is held once per request.
std::shared_ptr<const std::string> sharedEngineText(const std::shared_ptr<const SpeechUtterance>& utterance) {
  if (wire::isEngineText(utterance->text)) return std::shared_ptr<const std::string>(utterance, &utterance->text);
  return std::make_shared<const std::string>(wire::engineText(utterance->text));
}

// The processors this process may run on, which is what its workers can use.
unsigned usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

void failBuffer(const wire::BufferCallback& callback) {
  wire::AudioBuffer failure;
  failure.kind = wire::AudioBufferKind::kFailure;
  callback(failure);
}

class EngineSynthesizer final : public SpeechSynthesizer {
 public:
  EngineSynthesizer(std::string workerPath, unsigned maxWorkers)
      : workerPath_(std::move(workerPath)),
        catalogue_(workerPath_),
        queue_(kWorkerMemoryLimits, maxWorkers != 0 ? maxWorkers : usableProcessors()) {
    // The first worker starts at once and reads the catalogue, so that
    // neither the first voices command nor the first rendering waits for it.
    if (!startThread()) queue_.threadsMissing(1);
  }

  const wire::VoiceCatalogue& catalogue() override {
    const WorkerCatalogue::Voices* voices = catalogue_.read();
    return voices != nullptr ? voices->catalogue : noVoices_;
  }

  void writeUtterance(std::shared_ptr<const SpeechUtterance> utterance,
                      wire::BufferCallback callback) override {
    const wire::SpeechVoice* voice = utterance->voice;
    if (voice == nullptr) {
      const WorkerCatalogue::Voices* voices = catalogue_.read();
      if (voices != nullptr) voice = voices->defaultVoice;
    }
    if (voice == nullptr) {
      // No engine answered for the catalogue: nothing can speak.
      failBuffer(callback);
      return;
    }
    // Controls that a worker would refuse fail here, not as the voice's own
    // failure.
    if (!wire::validControls(utterance->controls, utterance->text.size())) {
      failBuffer(callback);
      return;
    }
    Job whole;
    std::vector<std::size_t> cuts;
    try {
      whole.identifier = voice->identifier;
      whole.text = sharedEngineText(utterance);
      whole.rate = utterance->rate;
      whole.pitchMultiplier = utterance->pitchMultiplier;
      whole.marks = utterance->boundaries;
      whole.sampleRate = utterance->sampleRate;
      if (!utterance->controls.empty())
        whole.controls = std::shared_ptr<const wire::SpeechControls>(utterance, &utterance->controls);
      whole.stop = utterance->stop;
      // One budget for the rendering, which every piece shares.
      whole.budget = std::make_shared<AudioBudget>();
      cuts = pieceCuts(*whole.text, whole.identifier, voice->language);
    } catch (const std::bad_alloc&) {
      failBuffer(callback);
      return;
    }
    if (cuts.empty()) {
      whole.callback = std::move(callback);
      std::vector<Job> jobs(1);
      jobs[0] = std::move(whole);
      enqueue(std::move(jobs));
      return;
    }
    enqueuePieces(whole, cuts, std::move(callback), [this](std::vector<Job> jobs) { enqueue(std::move(jobs)); });
  }

  // Why no engine can start, once the first reading of the voices has been
  // tried (see startEngineSynthesizer); "" when one can, or may later.
  std::string firstReadProblem() { return catalogue_.firstProblem(queue_.threadless()); }

 private:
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

  void serve() {
    std::unique_ptr<WorkerProcess> worker;
    // The first thread reads the catalogue and keeps the worker it read it
    // from; a worker started by another thread would die with that thread.
    catalogue_.read(&worker);
    PoolThread(queue_, ownMemory_, workerPath_, std::move(worker)).run();
  }

  void enqueue(std::vector<Job> jobs) {
    std::size_t queued = 0;
    const unsigned grow = queue_.push(jobs, queued);
    for (std::size_t i = queued; i < jobs.size(); ++i) failRendering(jobs[i]);
    unsigned started = 0;
    while (started < grow && startThread()) ++started;
    if (started == grow) return;
    // The threads already there take the queue in their turn. Only with none
    // at all (not even the first could be made) would it wait for good: its
    // jobs fail now, and the next rendering tries to make a thread again.
    for (Job& job : queue_.threadsMissing(grow - started)) failRendering(job);
  }

  const std::string workerPath_;
  const wire::VoiceCatalogue noVoices_;
  WorkerCatalogue catalogue_;
  JobQueue queue_;
  OwnMemoryGauge ownMemory_;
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
