#include "service/pool/job_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::service {
namespace {

// A budget of 1,000 kB; 32 kB and up is large; large voices come in with
// room for half their cost again; every oldest job is late at once.
constexpr WorkerMemoryLimits kLimits{1000, 32, 1.5, std::chrono::milliseconds(0)};

class JobQueueTest : public ::testing::Test {
 protected:
  JobQueueTest() : queue_(kLimits, 8) {}

  // A slot whose worker has rendered a job of `voice`, measured at `kb`
  // after it.
  WorkerMemory::Slot holding(const std::string& voice, std::size_t kb) {
    const WorkerMemory::Slot slot = queue_.join(true);
    render(slot, voice, kb);
    return slot;
  }
  void render(WorkerMemory::Slot slot, const std::string& voice, std::size_t kb) {
    push({voice});
    JobQueue::IdleTurn t = turn(slot);
    EXPECT_TRUE(t.job && t.job->identifier == voice) << voice;
    queue_.measured(slot, voice, kb);
    queue_.jobDone();
  }
  void push(std::vector<std::string> voices) {
    std::vector<Job> jobs(voices.size());
    for (std::size_t i = 0; i < voices.size(); ++i) jobs[i].identifier = voices[i];
    std::size_t queued = 0;
    queue_.push(jobs, queued);
    ASSERT_EQ(queued, voices.size());
  }
  JobQueue::IdleTurn turn(WorkerMemory::Slot slot) {
    auto since = JobQueue::Clock::now();
    return queue_.idleTurn(slot, true, since);
  }

  JobQueue queue_;
};

// The oldest job, late, that fits nowhere has the workers holding other
// large voices let them go, one at a time as each comes to the queue, and
// keeps the room they let go from the job behind it; it never passes the
// budget.
TEST_F(JobQueueTest, ALateJobMakesRoomWithoutPassingTheBudget) {
  // One worker has learned what "c" (600 kB) and "d" (100 kB) cost.
  const auto spare = holding("c", 600);
  queue_.workerDropped(spare);
  queue_.workerStarted();
  render(spare, "d", 100);
  queue_.workerDropped(spare);
  queue_.workerStarted();
  const auto a = holding("a", 400), b = holding("b", 300);
  push({"c", "d"});

  JobQueue::IdleTurn t = turn(spare);
  EXPECT_FALSE(t.job) << "\"d\" would fit (700 + 150 kB), but takes the room \"c\" waits for";
  EXPECT_TRUE(t.blocked);
  EXPECT_FALSE(t.drop) << "the spare worker holds nothing";

  t = turn(b);
  EXPECT_FALSE(t.job) << "in place of \"b\", \"c\" would pass the budget (400 + 900 kB)";
  EXPECT_TRUE(t.drop) << "\"b\" is let go";
  queue_.workerDropped(b);
  queue_.workerStarted();

  EXPECT_FALSE(turn(spare).job) << "400 + 900 kB still passes the budget";
  t = turn(a);
  ASSERT_TRUE(t.job) << "in place of \"a\", \"c\" fits now (0 + 900 kB)";
  EXPECT_EQ(t.job->identifier, "c");
  EXPECT_TRUE(t.job->fresh) << "in a fresh worker";
  t = turn(spare);
  ASSERT_TRUE(t.job) << "and the job behind it, beside it (600 + 150 kB)";
  EXPECT_EQ(t.job->identifier, "d");
}

// A worker holding the late job's voice takes it in its turn: nothing is
// let go for it, and the jobs behind it go on.
TEST_F(JobQueueTest, ALateJobWhoseVoiceIsHeldLetsNothingGo) {
  const auto other = holding("b", 300), holder = holding("c", 600);
  push({"c", "b"});
  JobQueue::IdleTurn t = turn(other);
  ASSERT_TRUE(t.job) << "\"b\" is held here";
  EXPECT_EQ(t.job->identifier, "b");
  EXPECT_FALSE(t.drop);
  t = turn(holder);
  ASSERT_TRUE(t.job);
  EXPECT_EQ(t.job->identifier, "c");
}

}  // namespace
}  // namespace zo::service
