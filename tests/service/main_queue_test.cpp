/*
 * Checks the order in which a MainQueue runs the tasks given to it. One test has several threads
 * post while a detached thread serves the queue; the other fills the queue first and serves it
 * afterwards, so its order is fully fixed. Both wait on a promise that a task fulfils before they
 * read any result.
 */
#include "service/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zo::service {
namespace {

TEST(MainQueue, RunsTasksOneAtATimeInPostingOrderOnTheServingThread) {
  // run() never returns, so the queue and its serving thread outlive the
  // test: the queue is never destroyed.
  MainQueue& queue = *new MainQueue;
  std::promise<std::thread::id> servingThread;
  std::future<std::thread::id> served = servingThread.get_future();
  std::thread([&queue, &servingThread] {
    servingThread.set_value(std::this_thread::get_id());
    queue.run();
  }).detach();
  std::thread::id server = served.get();

  constexpr int kPosters = 4, kPerPoster = 500;
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, wrongThread{false};
  std::promise<void> allDone;
  std::atomic<int> remaining{kPosters * kPerPoster};

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        queue.post([&, p, i] {
          // The counter's old value is nonzero only if another task has entered and not yet left.
          if (running.fetch_add(1) != 0) overlapped = true;
          if (std::this_thread::get_id() != server) wrongThread = true;
          // The vectors have no lock: this relies on tasks running one at a time, and the test
          // reads them only after allDone.
          seen[p].push_back(i);
          running.fetch_sub(1);
          // Of the 2000 tasks, only the one that takes the count from 1 to 0 fulfils the promise,
          // which may be set only once.
          if (remaining.fetch_sub(1) == 1) allDone.set_value();
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  allDone.get_future().wait();

  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(wrongThread);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kPerPoster));
    for (int i = 0; i < kPerPoster; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
  }
}

TEST(MainQueue, ATaskPostedByATaskRunsAfterThoseQueuedBeforeIt) {
  // As above, the queue outlives the test.
  MainQueue& queue = *new MainQueue;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 5; ++i) queue.post([&order, i] { order.push_back(i); });
  // Nothing is served yet, so 5 is queued before this task runs; its inner task then lands behind
  // 5.
  queue.post([&] {
    queue.post([&] {
      order.push_back(99);
      done.set_value();
    });
  });
  queue.post([&order] { order.push_back(5); });
  std::thread([&queue] { queue.run(); }).detach();
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 99}));
}

}  // namespace
}  // namespace zo::service
