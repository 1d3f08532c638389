// A machine that runs short of descriptors or address space (so of threads),
// or a worker that can no longer start: requests wait for a worker that can
// take them, fail one by one only when none can, and the service neither
// aborts nor prints. Once the shortage passes, the pool grows again.
//
// The limits are lowered on the running service from outside, as
// `prlimit --pid` does, and raised again; they work for root too (CI runs as
// root, where RLIMIT_NPROC is not enforced).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>

#include "pool_probe.h"
#include "reply_json.h"
#include "service_copy.h"
#include "quiet_end.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

void expectAllSpoken(const std::vector<bool>& ok, const char* when) {
  for (std::size_t id = 1; id < ok.size(); ++id) EXPECT_TRUE(ok[id]) << when << ": request " << id;
}

// After a burst on a machine with processors to spare, more than one worker
// runs: the pool grew.
void expectPoolGrew(const ServiceProcess& service) {
  if (usableProcessors() >= 2) {
    EXPECT_GE(service.children().size(), 2u) << "the pool grows again";
  }
}

TEST(Shortage, WorkersThatCannotStartLeaveTheirRequestsToOneThatRuns) {
  ServiceCopy copy(ServiceCopy::Worker::kReal);
  ServiceProcess service(copy.binary());
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  ASSERT_TRUE(speakAtOnce(service, 1)[1]);

  // The pool tries to grow for the burst; no new worker can start.
  copy.hideWorker();
  expectAllSpoken(speakAtOnce(service, 8), "served by the one worker left");
  EXPECT_EQ(service.children().size(), 1u);

  // With that worker gone too, nothing can run: each request fails on its
  // own, and the service carries on.
  std::set<pid_t> workers = service.children();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(*workers.begin(), SIGKILL), 0);
  ASSERT_TRUE(reapedBy(service, *workers.begin()));
  std::vector<bool> ok = speakAtOnce(service, 2);
  EXPECT_FALSE(ok[1]);
  EXPECT_FALSE(ok[2]);

  copy.restoreWorker();
  expectAllSpoken(speakAtOnce(service, 8), "after the worker came back");
  expectPoolGrew(service);
  expectEndsQuietly(service);
}

// The service's limit on `resource`, changed from outside; restores it on
// destruction.
class LoweredLimit {
 public:
  LoweredLimit(pid_t pid, __rlimit_resource resource) : pid_(pid), resource_(resource) {
    EXPECT_EQ(::prlimit(pid_, resource_, nullptr, &original_), 0);
  }
  ~LoweredLimit() { raise(); }
  void lower(rlim_t soft) {
    rlimit lowered = original_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::prlimit(pid_, resource_, &lowered, nullptr), 0);
  }
  void raise() { ::prlimit(pid_, resource_, &original_, nullptr); }

 private:
  pid_t pid_;
  __rlimit_resource resource_;
  rlimit original_{};
};

// The lowest descriptor number the process has free: the next one it opens.
int nextDescriptor(pid_t pid) {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::atoi(entry.path().filename().c_str()));
  int next = 0;
  while (open.count(next) != 0) ++next;
  return next;
}

// The process's mapped address space, in bytes.
std::size_t addressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

TEST(Shortage, DescriptorsThatRunOutAfterStartUp) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only";
#endif
  // In espeak-ng, which needs no descriptor in the worker beyond its socket:
  // a worker started while the service has one to spare inherits its limit,
  // and Festival's worker needs a few more for the process that holds its
  // voice. (The service also reads /proc about Festival's workers, which
  // takes a descriptor for a moment.)
  const std::string espeak = "espeak-ng:gmw/en-US";
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  ASSERT_TRUE(speakAtOnce(service, 1, "Hello there.", espeak)[1]);
  LoweredLimit descriptors(service.pid(), RLIMIT_NOFILE);
  // Not one more descriptor: no socket for a new worker.
  descriptors.lower(static_cast<rlim_t>(nextDescriptor(service.pid())));
  expectAllSpoken(speakAtOnce(service, 8, "Hello there.", espeak), "with no descriptor to spare");
  EXPECT_EQ(service.children().size(), 1u);
  descriptors.raise();
  expectAllSpoken(speakAtOnce(service, 8, "Hello there.", espeak), "with descriptors back");
  expectPoolGrew(service);
  expectEndsQuietly(service);
}

TEST(Shortage, ThreadsThatCannotBeCreated) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only";
#endif
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  ASSERT_TRUE(speakAtOnce(service, 1)[1]);
  LoweredLimit addressSpaceLimit(service.pid(), RLIMIT_AS);
  // Room for a short rendering's buffers, not for a thread's stack (8 MiB).
  addressSpaceLimit.lower(addressSpace(service.pid()) + (2u << 20));
  expectAllSpoken(speakAtOnce(service, 8), "with no room for threads");
  EXPECT_EQ(service.waitExit(0ms), std::nullopt) << "the service ended, signal " << service.terminatingSignal();
  addressSpaceLimit.raise();
  expectAllSpoken(speakAtOnce(service, 8), "with room again");
  expectPoolGrew(service);
  expectEndsQuietly(service);
}

TEST(Shortage, AVoiceListThatCouldNotBeReadIsReadAgainAtItsNextUse) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only";
#endif
  // Started with four descriptors: one to spare, none for a worker's socket.
  // That passes, so the service starts, without voices for now.
  ServiceLaunch launch;
  launch.beforeExec = [] {
    // Whatever this process would hand on beyond the standard streams (a
    // test runner's descriptors) would take the place of the one to spare.
    ::close_range(3, ~0u, 0);
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 4;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  ServiceProcess service(ZO_TTS_BINARY, launch);
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  service.sendLine(R"({"id":1,"cmd":"voices"})");
  std::optional<std::string> line = service.readLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(parseReplyLine(*line)["voices"].Size(), 0u) << "no worker could list them";
  EXPECT_FALSE(speakAtOnce(service, 1)[1]);

  // This process's own limit, which the service would have inherited.
  rlimit usual;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
  service.sendLine(R"({"id":2,"cmd":"voices"})");
  line = service.readLine(10s);
  ASSERT_TRUE(line);
  EXPECT_GT(parseReplyLine(*line)["voices"].Size(), 100u);
  EXPECT_TRUE(speakAtOnce(service, 1)[1]);
  expectEndsQuietly(service);
}

}  // namespace
}  // namespace zo::testing
