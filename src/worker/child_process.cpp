#include "worker/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "worker/resource_limits.h"

namespace zo::worker {

namespace {

// How long end() waits for a killed child to be reaped.
constexpr std::chrono::milliseconds kReapLimit = std::chrono::seconds(3);

// How often receive looks whether the child is making progress.
constexpr std::chrono::milliseconds kProgressCheck = std::chrono::milliseconds(500);

// Children killed whose end() gave up waiting: reaped, without waiting, by a
// later start() or end().
std::vector<pid_t>& unreaped() {
  static std::vector<pid_t> pids;
  return pids;
}

void reapLeftovers() {
  std::vector<pid_t>& pids = unreaped();
  pids.erase(std::remove_if(pids.begin(), pids.end(),
                            [](pid_t pid) {
                              const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
                              return r == pid || (r < 0 && errno == ECHILD);
                            }),
             pids.end());
}

// The child's side of start(): everything before `body` runs.
void becomeChild(pid_t parent, int socket) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent-death signal is not inherited across fork: a parent that
  // died before the call above would leave this child running.
  if (::getppid() != parent) ::_exit(1);

  // Every descriptor but the standard streams and the socket.
  if (socket > 3) ::close_range(3, static_cast<unsigned>(socket) - 1, 0);
  ::close_range(static_cast<unsigned>(std::max(socket + 1, 3)), ~0u, 0);

  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  exitAtCpuDeadline();

  // Raising one's own score needs no privilege; a failure leaves the
  // inherited score, which is no reason not to render.
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    char score[16];
    const int n = std::snprintf(score, sizeof score, "%d", kChildOomScore);
    [[maybe_unused]] const ssize_t written = ::write(fd, score, static_cast<std::size_t>(n));
    ::close(fd);
  }
}

// The child's CPU time in clock ticks and its state letter, from
// /proc/<pid>/stat; false when it cannot be read.
bool statOf(pid_t pid, long& ticks, char& state) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The command name may hold spaces and parentheses: the fields start
  // after its last ')'.
  const char* after = std::strrchr(buffer, ')');
  if (after == nullptr) return false;
  unsigned long user = 0, system = 0;
  if (std::sscanf(after + 2, "%c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state, &user, &system) != 3)
    return false;
  ticks = static_cast<long>(user + system);
  return true;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      pidFd_(std::exchange(other.pidFd_, -1)),
      cpuTicks_(std::exchange(other.cpuTicks_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    fd_ = std::exchange(other.fd_, -1);
    pidFd_ = std::exchange(other.pidFd_, -1);
    cpuTicks_ = std::exchange(other.cpuTicks_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { end(); }

ChildProcess ChildProcess::start(const std::function<int(int socket)>& body) {
  reapLeftovers();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    becomeChild(parent, fds[1]);
    ::_exit(body(fds[1]));
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return {};
  }
  // A read in the middle of a frame waits at most this long for its bytes.
  timeval limit{static_cast<time_t>(kFrameByteLimit.count() / 1000),
                static_cast<suseconds_t>(kFrameByteLimit.count() % 1000 * 1000)};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidFd >= 0) ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
  return ChildProcess(child, fds[0], pidFd);
}

void ChildProcess::closeSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ChildProcess::receive(wire::protocol::Frame& frame, std::chrono::milliseconds stallLimit) {
  if (fd_ < 0) return false;
  madeProgress();
  std::chrono::milliseconds quiet{0};
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(kProgressCheck.count()));
    if (n > 0) return wire::protocol::readFrame(fd_, frame);
    if (n < 0 && errno != EINTR) return false;
    if (n < 0) continue;
    quiet = madeProgress() ? std::chrono::milliseconds{0} : quiet + kProgressCheck;
    if (quiet >= stallLimit) return false;
  }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (pidFd_ >= 0) ::close(pidFd_);
      pidFd_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      ::usleep(1000);
    }
  }
}

bool ChildProcess::madeProgress() {
  long ticks = 0;
  char state = 0;
  if (pid_ <= 0 || !statOf(pid_, ticks, state)) return false;
  const bool progress = ticks != cpuTicks_ || state == 'R' || state == 'D';
  cpuTicks_ = ticks;
  return progress;
}

void ChildProcess::end() {
  reapLeftovers();
  closeSocket();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  const pid_t pid = pid_;
  if (!waitExit(kReapLimit)) {
    unreaped().push_back(pid);
    pid_ = -1;
    if (pidFd_ >= 0) ::close(pidFd_);
    pidFd_ = -1;
  }
}

}  // namespace zo::worker
