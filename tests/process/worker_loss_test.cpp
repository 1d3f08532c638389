// A worker can die at any moment (the kernel's OOM killer picks one, say).
// One that dies while idle is reaped at once, and a request it never began
// goes to a fresh worker; one that dies of a request fails that request only.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <thread>

#include "pool_probe.h"
#include "reply_json.h"
#include "service_copy.h"
#include "quiet_end.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

TEST(WorkerLoss, AWorkerKilledWhileIdleIsReapedAndTheNextRequestGoesToAFreshOne) {
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  ASSERT_TRUE(speakAtOnce(service, 1)[1]);
  std::set<pid_t> workers = service.children();
  ASSERT_EQ(workers.size(), 1u);
  const pid_t idle = *workers.begin();
  ASSERT_EQ(::kill(idle, SIGKILL), 0);
  EXPECT_TRUE(reapedBy(service, idle)) << "the dead worker is left as a zombie";
  EXPECT_TRUE(speakAtOnce(service, 1)[1]) << "the request after the worker's death failed";
  expectEndsQuietly(service);
}


TEST(WorkerLoss, RequestsThatNoWorkerBeganAreNotFailedForAWorkersDeath) {
  // Each worker answers one request and ends: the one that listed the voices
  // is dead before the first request comes, and each later one dies right
  // after its answer, when the next request, queued meanwhile, has just been
  // handed to it (or is about to be).
  ServiceCopy copy(FakeWorker::kAnswersOnce);
  ServiceProcess service(copy.binary(), onOneProcessor());
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::vector<bool> ok = speakAtOnce(service, 3);
  for (int id = 1; id <= 3; ++id) EXPECT_TRUE(ok[id]) << "request " << id;
  // The last worker dies right after its answer: it is reaped a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!service.zombieChildren().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(service.zombieChildren().empty());
  expectEndsQuietly(service);
}

TEST(WorkerLoss, ARequestAWorkerDiesOfFailsAloneAndIsNotRetried) {
  // Each worker reads the speech request whole and ends: the engine died of
  // that text, so handing it to another worker would only end that one too.
  ServiceCopy copy(FakeWorker::kDiesOfSpeech);
  ServiceProcess service(copy.binary());
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::vector<bool> ok = speakAtOnce(service, 2);
  EXPECT_FALSE(ok[1]);
  EXPECT_FALSE(ok[2]);
  service.sendLine(R"({"id":3,"cmd":"voices"})");
  std::optional<std::string> line = service.readLine(10s);
  ASSERT_TRUE(line) << "the service still answers";
  EXPECT_EQ(parseReplyLine(*line)["voices"].Size(), 1u);
  expectEndsQuietly(service);
}

}  // namespace
}  // namespace zo::testing
