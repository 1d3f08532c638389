#include "service/pool/job_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

namespace zo::service {

JobQueue::JobQueue(WorkerMemoryLimits limits, unsigned maxThreads)
    : limits_(limits),
      maxThreads_(maxThreads),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      memory_(limits) {}

unsigned JobQueue::push(std::vector<Job>& jobs, std::size_t& queued) {
  unsigned grow = 0;
  queued = 0;
  std::lock_guard lock(mutex_);
  try {
    for (; queued < jobs.size(); ++queued) pushJob(jobs[queued], false);
  } catch (const std::exception&) {
    // No memory for the queue: the jobs that did not get in fail.
  }
  // Threads that are not rendering (idle, or still starting) will take
  // queued jobs; grow only when the queue outnumbers them.
  while (threads_ - busy_ < jobs_.size() && threads_ < maxThreads_) {
    ++threads_;
    ++grow;
  }
  return grow;
}

std::deque<Job> JobQueue::threadsMissing(unsigned missing) {
  std::deque<Job> stranded;
  std::lock_guard lock(mutex_);
  threads_ -= missing;
  if (threads_ == 0) {
    stranded.swap(jobs_);
    clearWake();
  }
  return stranded;
}

bool JobQueue::threadless() {
  std::lock_guard lock(mutex_);
  return threads_ == 0;
}

WorkerMemory::Slot JobQueue::join(bool holdsWorker) {
  std::lock_guard lock(mutex_);
  if (holdsWorker) ++workers_;
  return memory_.addSlot();
}

JobQueue::Taken JobQueue::take(WorkerMemory::Slot slot, bool freshAllowed, std::optional<Job>& job) {
  const auto now = Clock::now();
  bool reserved = false;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    const bool oldest = it == jobs_.begin();
    const bool late = oldest && now - it->queued >= limits_.lateAfter;
    const WorkerMemory::Decision decision = memory_.decide(slot, it->identifier, late);
    if (oldest && memory_.reservesRoom(slot, it->identifier, late, decision)) reserved = true;
    if (decision == WorkerMemory::Decision::kGiveUp) return Taken::kGiveUp;
    if (decision == WorkerMemory::Decision::kWait) continue;
    // The room the oldest job waits for is not taken by another voice.
    if (reserved && memory_.loads(slot, it->identifier)) continue;
    if (decision == WorkerMemory::Decision::kTakeFresh && !freshAllowed) {
      // The oldest job, late, waits for this worker to be replaced: it
      // takes no other job meanwhile.
      if (late) return Taken::kNone;
      continue;
    }
    ++busy_;
    job = std::move(*it);
    jobs_.erase(it);
    if (jobs_.empty()) clearWake();
    job->fresh = decision == WorkerMemory::Decision::kTakeFresh;
    if (job->fresh) memory_.emptied(slot);
    memory_.take(slot, job->identifier);
    return Taken::kJob;
  }
  return Taken::kNone;
}

JobQueue::IdleTurn JobQueue::idleTurn(WorkerMemory::Slot slot, bool holdsWorker, Clock::time_point& idleSince) {
  const auto now = Clock::now();
  IdleTurn turn;
  std::lock_guard lock(mutex_);
  if (!jobs_.empty()) {
    const Taken taken = take(slot, true, turn.job);
    if (taken == Taken::kJob) return turn;
    turn.blocked = true;
    if (taken == Taken::kGiveUp && holdsWorker) {
      turn.drop = true;
      turn.until = now;
      return turn;
    }
  }
  const auto lifetime = holdsWorker && memory_.large(slot)
                            ? std::chrono::duration_cast<Clock::duration>(kLargeWorkerIdleLifetime)
                            : std::chrono::duration_cast<Clock::duration>(kIdleWorkerLifetime);
  if (now - idleSince >= lifetime) {
    if (threads_ > 1) {
      --threads_;
      if (holdsWorker) --workers_;
      memory_.removeSlot(slot);
      turn.retire = true;
      return turn;
    }
    turn.drop = holdsWorker && memory_.large(slot);
    idleSince = now;
  }
  turn.until = idleSince + lifetime;
  return turn;
}

std::optional<Job> JobQueue::takeNow(WorkerMemory::Slot slot) {
  std::optional<Job> job;
  std::lock_guard lock(mutex_);
  if (!jobs_.empty()) take(slot, false, job);
  return job;
}

void JobQueue::jobDone() {
  std::lock_guard lock(mutex_);
  --busy_;
}

bool JobQueue::handBack(Job& job, WorkerMemory::Slot slot) {
  std::lock_guard lock(mutex_);
  // A thread counted in workers_ is not this one and has not retired, so it
  // will take the job; and threads_ stays above zero.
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

void JobQueue::workerStarted() {
  std::lock_guard lock(mutex_);
  ++workers_;
}

void JobQueue::workerDropped(WorkerMemory::Slot slot) {
  std::lock_guard lock(mutex_);
  --workers_;
  memory_.emptied(slot);
}

void JobQueue::workerReplaced() {
  std::lock_guard lock(mutex_);
  --workers_;
}

bool JobQueue::costly(WorkerMemory::Slot slot, const std::string& voice) {
  std::lock_guard lock(mutex_);
  return memory_.costly(slot, voice);
}

bool JobQueue::worthMeasuring(WorkerMemory::Slot slot, const std::string& voice) {
  std::lock_guard lock(mutex_);
  return memory_.worthMeasuring(slot, voice);
}

void JobQueue::measured(WorkerMemory::Slot slot, const std::string& voice, std::size_t footprintKb,
                        std::size_t serviceKb) {
  std::lock_guard lock(mutex_);
  if (serviceKb != 0) memory_.setServiceKb(serviceKb);
  memory_.measured(slot, voice, footprintKb);
}

// The wake-up descriptor is readable exactly while the queue holds jobs;
// both change under mutex_. Throws std::bad_alloc, with `job` untouched, when
// the queue cannot grow.
void JobQueue::pushJob(Job& job, bool front) {
  const bool wasEmpty = jobs_.empty();
  if (!front) job.queued = Clock::now();
  if (front) jobs_.push_front(std::move(job));
  else jobs_.push_back(std::move(job));
  if (wasEmpty && wakeFd_ >= 0) {
    std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void JobQueue::clearWake() {
  std::uint64_t count;
  if (wakeFd_ >= 0)
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace zo::service
