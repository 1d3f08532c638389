// Gauges of the memory that the budget counts (worker_memory.h), read after
// each job without walking the processes' pages each time.
//
// A process's footprint is its proportional set size (Pss: the pages it
// shares with others counted in part) plus how far its resident size has
// been above what it is now (VmHWM - VmRSS: the peak of what it freed). A
// worker's footprint is its own plus its children's: the holder of its
// Festival voice, which persists from job to job and whose peak is never
// reset, so that its VmHWM records what loading the voice and every
// rendering since took. Pss comes from smaps_rollup, whose reading walks the
// process's page tables under its mmap lock (a millisecond or more of the
// reader's processor time for a process holding a Festival voice); VmRSS
// and VmHWM come from status, which costs microseconds. So a gauge reads
// status first and keeps its last full reading, and walks smaps_rollup
// again only when
// - the worker has not been read in full since it took on the job's voice,
// - its processes are not those of its last full reading (a holder started,
//   replaced or ended, which also moves the Pss of the pages it shared), or
// - a process's resident size moved, or its peak rose, by more than
//   kGaugeMarginKb since then.
// Otherwise the footprint is the last full reading's plus what each
// process's peak rose by since: growth (a unit selection voice's holder keeps
// every wave it reads) is counted at once, however small. A process gone
// before its walk counts its last peak (never below its footprint).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zo::service {

// A move of a process's sizes past this calls for a full reading: the
// holder of an HTS voice moves by tens of kB from one short sentence to the
// next, and an estimate in between counts every rise of a peak anyway.
inline constexpr std::size_t kGaugeMarginKb = 1024;

// The sizes that a process's status file gives, in kB.
struct ProcessSizes {
  pid_t pid = 0;
  std::size_t residentKb = 0;  // VmRSS
  std::size_t peakKb = 0;      // VmHWM
};

// One worker's footprint, for the pool thread that owns the worker; used by
// that thread alone. `procRoot` names the proc file system ("/proc"). No
// member throws: a reading short of memory counts as unread.
class WorkerGauge {
 public:
  explicit WorkerGauge(std::string procRoot = "/proc") : root_(std::move(procRoot)) {}

  // Reads the status of `worker` and of its children now: called as the
  // worker's last frame of a job comes in, before the worker is handed its
  // next job (which may end or replace its holder). False when the worker's
  // status could not be read.
  bool glance(pid_t worker);
  // How many children the last glance saw.
  std::size_t children() const { return glanced_.empty() ? 0 : glanced_.size() - 1; }
  // The footprint of the processes of the last glance after a job of
  // `voice`, in kB, by the rule above; 0 when the glance failed. A full
  // reading resets the worker's own peak (not its children's), so that its
  // next footprint holds the peak of the renderings after this one.
  std::size_t footprintKb(const std::string& voice);

 private:
  struct Reading {
    ProcessSizes sizes;
    std::size_t footprintKb;
  };
  bool moved() const;
  std::size_t fullReading();

  const std::string root_;
  std::vector<ProcessSizes> glanced_;  // the worker first, then its children
  std::vector<Reading> last_;          // the last full reading, in that order
  std::set<std::string> voices_;       // read in full with, since the worker started
};

// The service's own Pss, read after jobs of large voices by any pool thread
// (thread-safe): status first, smaps_rollup only when the resident size
// moved by more than kGaugeMarginKb since the last full reading; in between,
// the last Pss plus what the resident size rose by since.
class OwnMemoryGauge {
 public:
  explicit OwnMemoryGauge(std::string procRoot = "/proc") : root_(std::move(procRoot)) {}
  OwnMemoryGauge(const OwnMemoryGauge&) = delete;
  OwnMemoryGauge& operator=(const OwnMemoryGauge&) = delete;

  // In kB; 0 when it cannot be read.
  std::size_t pssKb();

 private:
  const std::string root_;
  std::mutex mutex_;
  std::size_t residentKb_ = 0;  // at the last full reading
  std::size_t pssKb_ = 0;       // 0: none yet
};

}  // namespace zo::service
