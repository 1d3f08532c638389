// One pool thread: the life of one slot of the pool, which holds one worker
// process at a time and renders one job at a time on it.
//
// The thread's life is a state machine (State), with every transition in
// step():
//   kWaiting     -> kStarting (a job taken) | kRetired (idle for its lifetime)
//   kStarting    -> kRendering (the job has its worker) | kHandingBack (no
//                   worker can be had) | kFinishing (memory ran short)
//   kRendering   -> kFinishing | kStarting (the worker ended before it began
//                   the job) | kHandingBack (and never answered anything)
//   kHandingBack -> kRetired (another thread takes the job) | kFinishing
//   kFinishing   -> kStarting (the worker was handed its next job) | kWaiting
// - kWaiting: no job at hand. The thread waits on the queue's descriptor and
//   its worker's socket; a worker that ends meanwhile (killed by the kernel
//   for memory, say) is reaped at once, and the next job goes to a fresh
//   one. Idle for its lifetime, the thread retires (never the last one).
// - kStarting: a job at hand. A job whose voice fits the memory budget only
//   in place of what the worker holds gets a fresh worker; with no worker,
//   one is started.
// - kRendering: the worker is given the job (unless it was given it while
//   finishing the last one) and its answer is relayed to the job's
//   callback. As soon as the worker's last frame is in, it is handed its
//   next job, while the reply to this one is still being built and written.
//   A worker that dies, stalls or breaks the protocol is replaced; a job it
//   never began goes to a fresh worker (kStarting), unless the worker never
//   answered anything (it may be one that cannot run).
// - kHandingBack: no worker could be had here: another thread that has one
//   takes the job, and this one retires; with none, the job fails.
// - kFinishing: the job is over: failed now unless its callback saw its
//   end, what the worker holds noted, its memory given back.
//
// Workers are started on this thread, and their parent-death signal fires
// when it ends: when the service ends, or when the thread retires, which
// stops its worker anyway. No exception leaves run(). Used by its own thread
// alone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/pool/footprint_gauge.h"
#include "service/pool/job.h"
#include "service/pool/job_queue.h"
#include "service/pool/worker_process.h"

namespace zo::service {

class PoolThread {
 public:
  // `worker`: one the thread starts with (the one the catalogue was read
  // from), or nullptr. The queue, the service's memory gauge and the path
  // outlive it.
  PoolThread(JobQueue& queue, OwnMemoryGauge& ownMemory, const std::string& workerPath,
             std::unique_ptr<WorkerProcess> worker);
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

  // The thread's life: returns once it has retired or handed its job back.
  void run();

 private:
  enum class State { kWaiting, kStarting, kRendering, kHandingBack, kFinishing, kRetired };
  // What preparing or rendering a job came to.
  enum class Outcome {
    kReady,      // the job has its worker
    kOver,       // the job is over: answered, or to be failed
    kNoWorker,   // no worker can be had here for the job
    kNotBegun,   // the worker ended before it began the job: a fresh one may
  };

  State step(State state);
  // kWaiting: the next job into job_, or false when the thread retires.
  bool awaitJob();
  Outcome prepare();
  Outcome renderJob();
  void finishJob();

  // Whether the job at hand belongs to a cancelled rendering.
  bool stopped() const;
  void startWorker();
  // Kills and reaps the worker (it may be gone already).
  void dropWorker();
  // After a job of `voice`: what the worker holds now.
  void measureWorker(const std::string& voice);

  JobQueue& queue_;
  OwnMemoryGauge& ownMemory_;
  const std::string& workerPath_;
  std::unique_ptr<WorkerProcess> worker_;
  WorkerMemory::Slot slot_;
  std::optional<Job> job_;
  bool sent_ = false;   // whether worker_ has been given *job_ whole
  bool ended_ = false;  // whether job_'s callback has had its last buffer
  // The job the worker was handed as it finished job_, and whether it got it.
  std::optional<Job> next_;
  bool nextSent_ = false;
  // The worker's footprint, read after the jobs that it is worth reading
  // after (measuring_), with the service's own after costly ones (costly_).
  WorkerGauge gauge_;
  bool measuring_ = false;
  bool costly_ = false;
  bool glanced_ = false;  // whether gauge_ read the worker as job_ ended
};

}  // namespace zo::service
