#include "service/pool/pool_thread.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "common/freed_memory.h"
#include "service/pool/rendering_relay.h"
#include "service/pool/worker_memory.h"

namespace zo::service {

namespace {

// The service keeps this much freed heap for the next renderings (a burst's
// buffers, or one long rendering's) instead of faulting it in anew each time.
constexpr std::size_t kKeptFreeBytes = 32u << 20;

int milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<int>(d.count() <= 0 ? 0 : std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace

PoolThread::PoolThread(JobQueue& queue, OwnMemoryGauge& ownMemory, const std::string& workerPath,
                       std::unique_ptr<WorkerProcess> worker)
    : queue_(queue), ownMemory_(ownMemory), workerPath_(workerPath), worker_(std::move(worker)) {
  slot_ = queue_.join(worker_ != nullptr);
}

void PoolThread::run() {
  State state = State::kWaiting;
  while (state != State::kRetired) state = step(state);
}

PoolThread::State PoolThread::step(State state) {
  switch (state) {
    case State::kWaiting:
      return awaitJob() ? State::kStarting : State::kRetired;
    case State::kStarting:
      switch (prepare()) {
        case Outcome::kReady: return State::kRendering;
        case Outcome::kNoWorker: return State::kHandingBack;
        default: return State::kFinishing;
      }
    case State::kRendering:
      switch (renderJob()) {
        case Outcome::kNotBegun: return State::kStarting;
        case Outcome::kNoWorker: return State::kHandingBack;
        default: return State::kFinishing;
      }
    case State::kHandingBack:
      return queue_.handBack(*job_, slot_) ? State::kRetired : State::kFinishing;
    case State::kFinishing:
      finishJob();
      if (!next_) return State::kWaiting;
      job_ = std::move(next_);
      next_.reset();
      sent_ = nextSent_;
      return State::kStarting;
    case State::kRetired:
      break;
  }
  return State::kRetired;
}

bool PoolThread::awaitJob() {
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    JobQueue::IdleTurn turn = queue_.idleTurn(slot_, worker_ != nullptr, idleSince);
    if (turn.job) {
      job_ = std::move(turn.job);
      sent_ = false;
      return true;
    }
    if (turn.retire) {
      // Counted out by the queue already, worker and all.
      worker_.reset();
      return false;
    }
    if (turn.drop) dropWorker();
    int timeout = milliseconds(turn.until - std::chrono::steady_clock::now());
    if (queue_.descriptor() < 0)
      timeout = std::min(timeout, static_cast<int>(kWakePollInterval.count()));
    // Jobs this worker may not take keep the wake-up descriptor readable:
    // look at the queue again in a while instead.
    if (turn.blocked) timeout = std::min(timeout, static_cast<int>(kBlockedPollInterval.count()));
    pollfd watched[2] = {{turn.blocked ? -1 : queue_.descriptor(), POLLIN, 0},
                         {worker_ ? worker_->descriptor() : -1, POLLIN | POLLRDHUP, 0}};
    if (::poll(watched, 2, timeout) > 0 && watched[1].revents != 0) dropWorker();
  }
}

PoolThread::Outcome PoolThread::prepare() {
  ended_ = false;
  nextSent_ = false;
  // A cancelled rendering's job is dropped before it costs a worker; one
  // sent already (as the next, before the last one's end) has the worker
  // rendering it, which is replaced.
  if (stopped()) {
    if (sent_) dropWorker();
    return Outcome::kOver;
  }
  try {
    if (job_->fresh) {
      // The job's voice fits the memory budget only in place of what this
      // worker holds; the queue counts the slot as holding that voice alone
      // already.
      job_->fresh = false;
      if (worker_) {
        queue_.workerReplaced();
        worker_.reset();
      }
    }
    if (!worker_) {
      startWorker();
      sent_ = false;
    }
    return worker_ ? Outcome::kReady : Outcome::kNoWorker;
  } catch (const std::exception&) {
    dropWorker();
    return Outcome::kOver;
  }
}

PoolThread::Outcome PoolThread::renderJob() {
  // While the worker renders the job, cancelling the rendering kills it.
  const pid_t pid = worker_->pid();
  if (job_->stop && !job_->stop->enter(pid)) {
    if (sent_) dropWorker();
    return Outcome::kOver;
  }
  // Left before the worker can be reaped, so that no other process that
  // takes its pid is killed for the rendering.
  auto leave = [this, pid] {
    if (job_->stop) job_->stop->leave(pid);
  };
  try {
    if (!sent_) sent_ = sendJob(*worker_, *job_);
    RelayOutcome outcome = RelayOutcome::kBroken;
    if (sent_) {
      costly_ = queue_.costly(slot_, job_->identifier);
      measuring_ = costly_ || queue_.worthMeasuring(slot_, job_->identifier);
      glanced_ = false;
      outcome = relayRendering(
          [this](wire::protocol::Frame& frame) { return worker_->receive(frame); },
          [this](const wire::AudioBuffer& buffer) {
            if (endsRendering(buffer)) ended_ = true;
            job_->callback(buffer);
          },
          [this] {
            // Before the worker is handed its next job, which may end or
            // replace the child holding this job's voice.
            if (measuring_) glanced_ = gauge_.glance(worker_->pid());
            next_ = queue_.takeNow(slot_);
            if (next_) nextSent_ = sendJob(*worker_, *next_);
          },
          job_->budget.get(), reportsMarks(*job_));
    }
    leave();
    if (outcome != RelayOutcome::kEnded) {
      // The worker died, stalled or broke the protocol: it is replaced. A job
      // it never began (it was gone before it read the whole request: killed
      // while idle) is not its failure: it goes to a fresh worker. But a
      // worker that fails before any answer of its own may be one that
      // cannot run, so its job is not retried here.
      const bool unstarted = !sent_ || worker_->leftRequestUnread();
      const bool proven = worker_->hasAnswered();
      dropWorker();
      // Killed for its cancelled rendering: nothing to try again.
      if (stopped()) return Outcome::kOver;
      if (unstarted && proven) {
        sent_ = false;
        return Outcome::kNotBegun;
      }
      if (unstarted) return Outcome::kNoWorker;
    } else if (next_ && !nextSent_) {
      // The worker went right after its answer; the next job goes to a
      // fresh one.
      dropWorker();
    } else {
      measureWorker(job_->identifier);
    }
  } catch (const std::exception&) {
    // Memory ran short in the service during the rendering. The worker's
    // stream stands at an unknown point, so it is replaced, and the
    // rendering fails unless its end was already handed on.
    leave();
    dropWorker();
  }
  return Outcome::kOver;
}

void PoolThread::finishJob() {
  if (!ended_) failRendering(*job_);
  // A voice whose first load failed here may be tried elsewhere.
  queue_.measured(slot_, job_->identifier, 0);
  // Releasing the callback frees the rendering's capture (with its last
  // piece's); hand the memory of a long one back instead of keeping it for
  // this thread, once the thread has no job at hand: the one at hand would
  // only fault it in again, and reading the heap's free memory walks every
  // arena, which cost a burst of short pieces 6% of the service's time.
  job_.reset();
  queue_.jobDone();
  if (!next_) common::releaseFreedMemory(kKeptFreeBytes);
}

bool PoolThread::stopped() const { return job_->stop && job_->stop->stopped(); }

void PoolThread::startWorker() {
  worker_ = WorkerProcess::start(workerPath_);
  if (worker_) queue_.workerStarted();
}

void PoolThread::dropWorker() {
  if (!worker_) return;
  queue_.workerDropped(slot_);
  worker_.reset();
}

// A voice that costs much memory renders in a child of the worker
// (Festival's holder), which keeps holding it after the job, its peak never
// reset: the worker's footprint is its own and that child's, read as the job
// ended (footprint_gauge.h).
void PoolThread::measureWorker(const std::string& voice) {
  if (!measuring_) {
    queue_.measured(slot_, voice, 0);
    return;
  }
  // A holder that ended during the job (it failed the rendering, or the
  // kernel took it) took its memory with it, and what it reached is unseen:
  // the reading would have the voice cost what the worker alone holds.
  const bool missed = heldInChild(voice) && gauge_.children() == 0;
  const std::size_t footprint = glanced_ && !missed ? gauge_.footprintKb(voice) : 0;
  // After a job of a large voice, the service's own memory too: a burst at
  // 44.1 kHz took 75 MB of it.
  const std::size_t service = costly_ ? ownMemory_.pssKb() : 0;
  queue_.measured(slot_, voice, footprint, service);
}

}  // namespace zo::service
