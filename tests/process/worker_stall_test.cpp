// A worker that stops answering must not stall the thread waiting for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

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

// A worker that stops in the middle of a frame (a holder's torn frame, or
// the worker itself stopped mid-write) fails the receive within
// kFrameByteTimeout, not the stall time-out: what follows on the socket
// would be no frame. The fake writes a frame header announcing 1,000 bytes
// and 10 of them, then only sleeps.
TEST(WorkerStall, AFrameBrokenOffFailsTheReceiveWithinTheFrameBound) {
  char dir[] = "/tmp/zo-torn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fake = std::string(dir) + "/torn-worker";
  {
    std::ofstream script(fake);
    script << "#!/usr/bin/env python3\n"
              "import os, struct, time\n"
              "os.write(3, struct.pack('<II', 102, 1000) + b'\\0' * 10)\n"
              "time.sleep(120)\n";
  }
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  std::unique_ptr<service::WorkerProcess> worker = service::WorkerProcess::start(fake, 100s);
  ASSERT_TRUE(worker);
  const auto began = std::chrono::steady_clock::now();
  wire::protocol::Frame frame;
  EXPECT_FALSE(worker->receive(frame));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_LT(waited, service::kFrameByteTimeout + 10s);
  worker.reset();
  ::unlink(fake.c_str());
  ::rmdir(dir);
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
