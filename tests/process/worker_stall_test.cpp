// A worker that stops answering must not stall the thread waiting for it.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/worker_process.h"

namespace zo::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkerStall, AWorkerThatSendsNothingFailsTheReceive) {
  // /bin/sleep stands in for a hung worker: it takes the pid it is given for
  // the seconds to sleep, and never writes to its socket.
  std::unique_ptr<WorkerProcess> worker = WorkerProcess::start("/bin/sleep", 200ms);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->send(protocol::kListVoices, {}));
  protocol::Frame frame;
  EXPECT_FALSE(worker->receive(frame));
}

TEST(WorkerStall, AWorkingWorkerAnswersWithinTheTimeOut) {
  std::unique_ptr<WorkerProcess> worker =
      WorkerProcess::start(std::string(ZO_TTS_BINARY) + "-worker", 60s);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->send(protocol::kListVoices, {}));
  protocol::Frame frame;
  ASSERT_TRUE(worker->receive(frame));
  EXPECT_EQ(frame.type, protocol::kVoices);
}

}  // namespace
}  // namespace zo::platform
