// A worker that stops answering must not stall the thread waiting for it.
#include <gtest/gtest.h>

#include <chrono>

#include "service/pool/worker_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

TEST(WorkerStall, AWorkerThatSendsNothingFailsTheReceive) {
  // /bin/sleep stands in for a hung worker: it takes the pid it is given for
  // the seconds to sleep, and never writes to its socket.
  std::unique_ptr<service::WorkerProcess> worker = service::WorkerProcess::start("/bin/sleep", 200ms);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->send(wire::protocol::kListVoices, {}));
  wire::protocol::Frame frame;
  EXPECT_FALSE(worker->receive(frame));
}

TEST(WorkerStall, AWorkingWorkerAnswersWithinTheTimeOut) {
  std::unique_ptr<service::WorkerProcess> worker =
      service::WorkerProcess::start(std::string(ZO_TTS_BINARY) + "-worker", 60s);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->send(wire::protocol::kListVoices, {}));
  wire::protocol::Frame frame;
  ASSERT_TRUE(worker->receive(frame));
  EXPECT_EQ(frame.type, wire::protocol::kVoices);
}

}  // namespace
}  // namespace zo::testing
