// The main queue: a serial queue served by the main thread.
//
// post() may be called from any thread and never waits. run() serves the
// queue on the calling thread (the main thread) for the rest of the process:
// tasks run one at a time, in the order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace zo::service {

class MainQueue {
 public:
  using Task = std::function<void()>;

  void post(Task task);

  // Serves the queue forever.
  [[noreturn]] void run();

 private:
  Task take();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
};

}  // namespace zo::service
