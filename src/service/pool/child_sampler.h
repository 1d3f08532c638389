// The sampler of workers' children: the highest footprint that the child
// processes of a worker (the one that holds its Festival voice) reach while
// a job of a voice that costs much renders.
//
// A Festival voice's child grows while it loads the voice and renders, from
// some 40 ms (loading the HTS voice for a short sentence) to seconds (the
// Russian voice loading its units), and a reading after the job misses what
// it held meanwhile. So while a pool thread's job is watched, one thread of
// the sampler's own reads the footprints of that worker's children every
// kChildSampleInterval (two small /proc files per child), whatever the worker
// sends meanwhile, and keeps the highest. The thread starts with the first
// watch and serves for the rest of the process, sleeping while nothing is
// watched. Thread-safe: any pool thread may call either member for its own
// slot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

#include "service/pool/worker_memory.h"

namespace zo::service {

// Each sample reads two small /proc files per child: 5 ms sees the loading
// of the HTS voice for a short sentence, its briefest, several times over.
inline constexpr auto kChildSampleInterval = std::chrono::milliseconds(5);

class ChildSampler {
 public:
  ChildSampler() = default;
  ChildSampler(const ChildSampler&) = delete;
  ChildSampler& operator=(const ChildSampler&) = delete;

  // Starts (or restarts) sampling the children of `worker` for `slot`.
  // When no thread can be made, the children go unmeasured, and the
  // workers' own footprints are all the budget sees.
  void watch(WorkerMemory::Slot slot, pid_t worker);
  // Ends the slot's watch: the highest footprint its worker's children
  // reached since watch(), in kB; 0 when none was read. `watched` says
  // whether a watch was under way.
  std::size_t unwatch(WorkerMemory::Slot slot, bool& watched);

 private:
  struct Watch {
    pid_t pid;
    std::size_t peakKb;
  };
  void sample();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<WorkerMemory::Slot, Watch> watched_;
  bool started_ = false;
};

}  // namespace zo::service
