// The pool's job queue: the jobs waiting for a worker, the pool threads that
// take them, and the memory rule that says which worker may take which job.
//
// Jobs are taken in order, except that a worker passes over the jobs it may
// not take (WorkerMemory: their voices would pass the workers' memory
// budget), so a job waits only for a worker that may take it. The queue
// counts the pool threads (those about to start too), the busy ones and
// those that hold a worker, so that it grows the pool only when the queue
// outnumbers the threads free to take it, and never retires the last
// thread. Its descriptor is readable exactly while jobs are queued, for an
// idle thread to wait on together with its worker's socket.
//
// Every member takes the queue's lock and may be called from any thread;
// those taking a `slot` are called by the pool thread that owns the slot.
// The queue lives as long as the process: it is never destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/pool/job.h"
#include "service/pool/worker_memory.h"

namespace zo::service {

class JobQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // `maxThreads` (> 0): the most pool threads at once. Counts one thread, the
  // first, as about to start.
  JobQueue(WorkerMemoryLimits limits, unsigned maxThreads);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues `jobs` at the back, in order, as many as memory allows: the
  // first `queued` of them are moved in; the caller fails the rest. Returns
  // how many pool threads the caller must start for them (already counted).
  unsigned push(std::vector<Job>& jobs, std::size_t& queued);
  // `missing` of the threads push() (or the constructor) counted could not
  // be made. With no thread left at all, the queue would wait for good: its
  // jobs are returned, for the caller to fail.
  std::deque<Job> threadsMissing(unsigned missing);
  // Whether no pool thread runs (nor is about to).
  bool threadless();

  // A pool thread takes its place, with its worker or without one.
  WorkerMemory::Slot join(bool holdsWorker);

  // What an idle pool thread is to do next.
  struct IdleTurn {
    std::optional<Job> job;
    bool retire = false;   // the thread is counted out, and ends
    bool drop = false;     // the worker must go (then look again)
    bool blocked = false;  // jobs are queued that this worker may not take now
    Clock::time_point until;  // when to look again at the latest
  };
  // For an idle thread whose worker (if `holdsWorker`) has been idle since
  // `idleSince`: the job it may take, taken; else whether it retires (idle
  // for its lifetime, never the last thread), or must drop its worker
  // (one holding a large footprint, on the last thread, which starts a
  // fresh one for its next job; or one that lets its voices go to make
  // room for an older job). Resets `idleSince` when the idle lifetime ran
  // out on the last thread.
  IdleTurn idleTurn(WorkerMemory::Slot slot, bool holdsWorker, Clock::time_point& idleSince);
  // For a busy thread whose worker has just finished: a job it may take as
  // the worker is, without waiting; nullopt when there is none.
  std::optional<Job> takeNow(WorkerMemory::Slot slot);
  // The job taken from the slot is done.
  void jobDone();
  // Puts back, at the front, a job that this thread had no worker for, and
  // counts the thread out, when another thread holds a worker (and so will
  // take it). False, with `job` kept, when none does.
  bool handBack(Job& job, WorkerMemory::Slot slot);

  // The slot's thread started a worker, or let its worker go (which holds
  // nothing then).
  void workerStarted();
  void workerDropped(WorkerMemory::Slot slot);
  // The slot's thread let its worker go to start a fresh one for the job it
  // took with IdleTurn::job->fresh: the slot holds what that job's voice
  // costs already, counted when the job was taken, so that no other worker
  // saw the slot empty meanwhile.
  void workerReplaced();
  // WorkerMemory::costly() and worthMeasuring() for the slot's worker.
  bool costly(WorkerMemory::Slot slot, const std::string& voice);
  bool worthMeasuring(WorkerMemory::Slot slot, const std::string& voice);
  // After a job of `voice` in the slot: the worker's footprint (0 when
  // unread) and, when read, the service's own (0 when not).
  void measured(WorkerMemory::Slot slot, const std::string& voice, std::size_t footprintKb,
                std::size_t serviceKb = 0);

  // Readable while jobs are queued; -1 when it could not be made (then an
  // idle thread looks at the queue every kWakePollMs).
  int descriptor() const { return wakeFd_; }

 private:
  enum class Taken { kJob, kNone, kGiveUp };
  // Under the lock: the first job the slot's worker may take, into `job`.
  Taken take(WorkerMemory::Slot slot, bool freshAllowed, std::optional<Job>& job);
  void pushJob(Job& job, bool front);
  void clearWake();

  const WorkerMemoryLimits limits_;
  const unsigned maxThreads_;
  const int wakeFd_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  WorkerMemory memory_;
  unsigned threads_ = 1;  // pool threads, counting those about to start
  unsigned busy_ = 0;     // threads that have taken a job
  unsigned workers_ = 0;  // threads that hold a worker
};

// A worker left idle this long, beyond the first, is stopped: a burst or a
// long text grows the pool to every processor, and its memory should not
// stay taken when the host falls quiet. Long enough that a host speaking
// now and then keeps a warm pool.
inline constexpr auto kIdleWorkerLifetime = std::chrono::seconds(30);
// A worker holding a large footprint, idle this long, is stopped (the last
// thread starts a fresh one for its next job): the memory of a Festival
// voice should not stay taken long after the host has stopped using it.
inline constexpr auto kLargeWorkerIdleLifetime = std::chrono::seconds(5);
// Without its wake-up descriptor (the host left us none to spare), an idle
// thread looks at the queue this often instead.
inline constexpr auto kWakePollInterval = std::chrono::milliseconds(50);
// A thread whose worker may take none of the queued jobs (their voices would
// pass the memory budget) looks at the queue again this often.
inline constexpr auto kBlockedPollInterval = std::chrono::milliseconds(10);

}  // namespace zo::service
