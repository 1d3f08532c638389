#include "service/pool/child_sampler.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace zo::service {

void ChildSampler::watch(WorkerMemory::Slot slot, pid_t worker) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    watched_[slot] = Watch{worker, 0};
    start = !started_;
    started_ = true;
    changed_.notify_one();
  }
  if (!start) return;
  try {
    std::thread([this] { sample(); }).detach();
  } catch (const std::exception&) {
    // No thread to spare: see the header.
  }
}

std::size_t ChildSampler::unwatch(WorkerMemory::Slot slot, bool& watched) {
  std::lock_guard lock(mutex_);
  auto it = watched_.find(slot);
  watched = it != watched_.end();
  if (it == watched_.end()) return 0;
  const std::size_t peak = it->second.peakKb;
  watched_.erase(it);
  return peak;
}

void ChildSampler::sample() {
  std::vector<std::pair<WorkerMemory::Slot, pid_t>> now;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !watched_.empty(); });
      now.clear();
      for (const auto& [slot, watch] : watched_) now.emplace_back(slot, watch.pid);
    }
    // Read outside the lock: a pool thread that ends its watch meanwhile
    // finds its entry gone or renewed, and this reading is dropped.
    for (const auto& [slot, pid] : now) {
      const std::size_t kb = childrenFootprintKb(pid);
      std::lock_guard lock(mutex_);
      auto it = watched_.find(slot);
      if (it != watched_.end() && it->second.pid == pid) it->second.peakKb = std::max(it->second.peakKb, kb);
    }
    std::this_thread::sleep_for(kChildSampleInterval);
  }
}

}  // namespace zo::service
