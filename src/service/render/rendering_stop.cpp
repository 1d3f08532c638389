#include "service/render/rendering_stop.h"

#include <signal.h>

#include <algorithm>

namespace zo::service {

void RenderingStop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Killed at once, not asked: an engine in the middle of an utterance
  // reads no request until it is through.
  for (pid_t pid : working_) ::kill(pid, SIGKILL);
}

bool RenderingStop::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool RenderingStop::enter(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  working_.push_back(pid);
  return true;
}

void RenderingStop::leave(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = std::find(working_.begin(), working_.end(), pid);
  if (it != working_.end()) working_.erase(it);
}

}  // namespace zo::service
