// The memory the pool's workers hold, and which of them may take on a voice.
//
// Most voices cost a worker a few megabytes, but a Festival voice costs tens
// (Festival's Scheme heap is written whole when it starts) and a unit
// selection voice hundreds (Festival's clunits keeps every wave it has read,
// and the Russian voice's are 241 MB). Fifteen workers that each load such a
// voice would hold gigabytes. WorkerMemory keeps, for each worker, the voices
// it has spoken and its footprint as last measured, and for each voice what
// loading it was seen to cost; from them it decides whether a worker may
// take a job of a voice, so that the workers' summed footprint stays within
// a budget:
// - a worker that already holds the voice may always take it;
// - a voice whose cost is not known yet is loaded by one worker at a time,
//   where half the budget is free (as if it cost that much), and its cost is
//   measured there;
// - a voice of flite or espeak-ng, which are small, may be taken by any
//   worker;
// - a voice whose cost is small may be taken by any worker;
// - a voice whose cost is large may be loaded when the footprints with it
//   (with room for it to grow: its cost again until it has been measured
//   twice, then `growth`) fit the budget, if need be in a fresh worker
//   that replaces one holding other large voices; and by one worker even
//   when it does not fit, when no other worker holds a large footprint, so
//   that every job can be rendered;
// - while a voice of unknown cost is being loaded, no other worker loads a
//   voice that may cost much: what the first will hold is not counted yet;
// - the oldest job, once it has waited `lateAfter` for room that no worker
//   holding its voice will make, has the workers that hold other large
//   voices let them go as they come to the queue, until it fits (and the
//   jobs behind it load nothing meanwhile, see reservesRoom()): no job waits
//   for ever behind a stream of jobs of other voices, and the budget holds
//   for any mix of them.
// Not thread-safe: the pool calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace zo::service {

struct WorkerMemoryLimits {
  std::size_t budgetKb;     // the workers' summed footprints stay within this
  std::size_t largeKb;      // a footprint or a voice's cost from this up is large
  double growth;            // a large voice is admitted with room for its cost times this
  std::chrono::milliseconds lateAfter;  // the oldest job's wait before it may pass the budget
};

class WorkerMemory {
 public:
  explicit WorkerMemory(WorkerMemoryLimits limits) : limits_(limits) {}

  enum class Decision {
    kTake,       // the worker may take the job as it is
    kTakeFresh,  // the worker may take it once replaced by a fresh worker
    kWait,       // not this worker, not now
    kGiveUp,     // not this worker, which must let what it holds go, to make room
  };

  using Slot = unsigned;
  // A pool thread's place, with no worker yet.
  Slot addSlot();
  void removeSlot(Slot slot);

  // Whether `slot`'s worker may take a job of `voice`; `late` when the job is
  // the oldest queued one and has waited `lateAfter`.
  Decision decide(Slot slot, const std::string& voice, bool late) const;
  // Whether the oldest job, of `voice`, late, waiting as decide() said for
  // `slot`, holds the room it waits for: no worker holds its voice, so only
  // room let go will let it in, and no job behind it may load a voice that
  // may cost much (loads()) until it is taken.
  bool reservesRoom(Slot slot, const std::string& voice, bool late, Decision decision) const;
  // Whether a job of `voice` in `slot`'s worker would load a voice that may
  // cost much: one the worker does not hold, of another engine than flite
  // and espeak-ng, whose cost is not known to be small.
  bool loads(Slot slot, const std::string& voice) const;
  // The worker in `slot` takes a job of `voice` (after decide() allowed it).
  void take(Slot slot, const std::string& voice);
  // The job ended; `footprintKb` is the worker's footprint measured after it
  // (0 when it could not be read). The worker's footprint is the highest
  // measured since it was emptied; learns what loading the voice cost.
  void measured(Slot slot, const std::string& voice, std::size_t footprintKb);
  // The worker in `slot` was replaced or stopped: it holds nothing.
  void emptied(Slot slot);

  // Whether the worker's footprint is worth measuring after a job of
  // `voice` (see footprint_gauge.h for what a reading costs): not after a
  // flite or espeak-ng voice that it has been measured with before, whose
  // renderings leave the worker much as they found it (espeak-ng puts its
  // state back, and a worker that lost much to it ends; what flite frees,
  // the worker keeps for the next).
  bool worthMeasuring(Slot slot, const std::string& voice) const;
  // Whether the worker in `slot` holds a large footprint.
  bool large(Slot slot) const;
  // Whether a job of `voice` in `slot`'s worker may cost much memory: the
  // voice's cost is unknown or large, or the worker holds a large
  // footprint. After such a job, the worker's children are read with it,
  // and the service's own memory too.
  bool costly(Slot slot, const std::string& voice) const;
  // What loading `voice` was seen to cost, 0 while unknown.
  std::size_t costKb(const std::string& voice) const;
  // The service's own proportional set size as last read (its capture and
  // reply buffers grow with the voice's sample rate), counted in totalKb().
  void setServiceKb(std::size_t kb) { serviceKb_ = kb; }
  // The summed footprints of every worker, and the service's.
  std::size_t totalKb() const;

 private:
  struct Worker {
    std::size_t footprintKb = 0;
    // The voices spoken, each with the footprint before its first job.
    std::map<std::string, std::size_t> voices;
    std::string probing;  // a voice of unknown cost being loaded here
    // The flite and espeak-ng voices it has been measured after.
    std::set<std::string> settled;
  };

  const WorkerMemoryLimits limits_;
  std::map<Slot, Worker> workers_;
  bool heldElsewhere(Slot slot, const std::string& voice) const;
  // How many times a worker holding `voice` has been measured after a job.
  unsigned measurements(const std::string& voice) const;

  std::map<std::string, std::size_t> costs_;
  std::map<std::string, unsigned> measurements_;
  Slot next_ = 0;
  std::size_t serviceKb_ = 0;
};

// Whether `voice` renders in a child of the worker that holds it from job
// to job (a Festival voice's holder): a reading after its job that finds no
// child missed what the voice cost, its memory gone with the child.
bool heldInChild(const std::string& voice);

}  // namespace zo::service
