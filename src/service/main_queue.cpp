/*
 * Hands tasks from posting threads to the serving one through a mutex-guarded deque.
 */
#include "service/main_queue.h"

namespace zo::service {

void MainQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

MainQueue::Task MainQueue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !tasks_.empty(); });
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

void MainQueue::run() {
  // take() has already released the mutex, so a running task may itself post.
  for (;;) take()();
}

}  // namespace zo::service
