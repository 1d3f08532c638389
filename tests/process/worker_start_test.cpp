// A worker starts with nothing of its host's process state: no signal blocked
// or ignored, and no descriptor but its standard streams and its socket,
// however the host started the service.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "pool_probe.h"
#include "service_process.h"

namespace zo::testing {
namespace {

constexpr int kBlocked[] = {SIGTERM, SIGUSR1, SIGXCPU};
constexpr int kIgnored[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR2, SIGXCPU};
// A descriptor the host leaves open, not close-on-exec, when it starts the service.
constexpr int kHostDescriptor = 9;

template <std::size_t N>
std::uint64_t maskOf(const int (&signals)[N]) {
  std::uint64_t mask = 0;
  for (int s : signals) mask |= std::uint64_t{1} << (s - 1);
  return mask;
}

// A signal set line of /proc/<pid>/status ("SigBlk:", "SigIgn:"), as a mask.
std::uint64_t statusMask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

TEST(WorkerStart, WorkersGetNoneOfTheHostsSignalStateOrDescriptors) {
  ServiceLaunch launch;
  launch.beforeExec = [] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : kBlocked) sigaddset(&blocked, s);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    for (int s : kIgnored) ::signal(s, SIG_IGN);
    int fd = ::open(ZO_TTS_BINARY, O_RDONLY);
    if (fd >= 0 && fd != kHostDescriptor) {
      ::dup2(fd, kHostDescriptor);
      ::close(fd);
    }
  };
  ServiceProcess service(ZO_TTS_BINARY, launch);
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  ASSERT_TRUE(speakAtOnce(service, 4)[1]);
  const std::filesystem::path hostFile = std::filesystem::canonical(ZO_TTS_BINARY);
  std::set<pid_t> workers = service.children();
  ASSERT_FALSE(workers.empty());
  for (pid_t worker : workers) {
    EXPECT_EQ(statusMask(worker, "SigBlk:") & maskOf(kBlocked), 0u) << "blocked in worker " << worker;
    EXPECT_EQ(statusMask(worker, "SigIgn:") & maskOf(kIgnored), 0u) << "ignored in worker " << worker;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd", error))
      EXPECT_NE(std::filesystem::read_symlink(fd.path(), error), hostFile)
          << "worker " << worker << " holds the host's descriptor as " << fd.path().filename();
  }
  service.closeStdin();
  EXPECT_EQ(service.waitExit(), std::optional<int>(0));
}

}  // namespace
}  // namespace zo::testing
