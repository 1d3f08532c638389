#include "service/pool/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <string>

extern char** environ;

namespace zo::service {

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::string& workerPath,
                                                    std::chrono::milliseconds stallTimeout, int* error) {
  int ignored;
  int& why = error != nullptr ? *error : ignored;
  // The worker gets our pid so that it can tell whether we died before it
  // asked for its parent-death signal.
  std::string parent;
  try {
    parent = std::to_string(::getpid());
  } catch (const std::bad_alloc&) {
    why = ENOMEM;
    return nullptr;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    why = errno;
    return nullptr;
  }
  // A read or write that waits longer than this fails with EAGAIN, which the
  // frame I/O reports as a broken worker. receive() waits for a frame's first
  // byte for the stall time-out itself; its reads, within a frame, wait no
  // longer than kFrameByteTimeout.
  auto timevalOf = [](std::chrono::milliseconds t) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  };
  const timeval sendLimit = timevalOf(stallTimeout);
  const timeval readLimit = timevalOf(std::min(stallTimeout, kFrameByteTimeout));
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy, so this socket end crosses into
  // the worker. Every descriptor of ours is close-on-exec, but not those a
  // host left open when it started us: held by a worker, a host's pipe would
  // not reach its end while the worker lives. So all the rest are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], wire::protocol::kWorkerSocketFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, wire::protocol::kWorkerSocketFd + 1);

  // The signal mask and ignored signals survive exec, so a host that started
  // us with signals blocked or ignored, or a thread of ours that blocks some,
  // would hand them on: a worker with SIGXCPU ignored runs on past the soft
  // bound of a CPU limit, one with SIGTERM blocked cannot be asked to stop.
  // Every worker starts with nothing blocked and every signal at its default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(workerPath.c_str()), parent.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, workerPath.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    why = rc;
    return nullptr;
  }
  std::unique_ptr<WorkerProcess> worker(new (std::nothrow) WorkerProcess(pid, fds[0], stallTimeout));
  if (!worker) {
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    why = ENOMEM;
  }
  return worker;
}

WorkerProcess::~WorkerProcess() {
  ::close(fd_);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool WorkerProcess::send(std::uint32_t type, std::string_view payload) {
  return wire::protocol::writeFrame(fd_, type, payload);
}

bool WorkerProcess::receive(wire::protocol::Frame& frame) {
  // A stream socket whose peer closes with data of ours still unread fails
  // the next read with ECONNRESET instead of reporting end of input: that is
  // how a request the worker never began is told from one it died of.
  pollfd first{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + stallTimeout_;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&first, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) break;
    if (n == 0 || errno != EINTR) {
      unread_ = false;
      return false;
    }
  }
  errno = 0;
  if (wire::protocol::readFrame(fd_, frame)) {
    answered_ = true;
    return true;
  }
  unread_ = errno == ECONNRESET;
  return false;
}

std::string defaultWorkerPath() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "zo-tts-worker";
  std::string self(path, static_cast<std::size_t>(n));
  const std::string here = self.substr(0, self.rfind('/') + 1);
  // The build tree keeps the worker beside the service; an installed tree
  // keeps it in libexec, reached from the service's own folder so that any
  // prefix works. When neither is there, the message names the first.
  const std::string beside = here + "zo-tts-worker";
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  const std::string fromBin = ZO_WORKER_FROM_BIN;
  const std::string installed = (fromBin.starts_with('/') ? fromBin : here + fromBin) + "/zo-tts-worker";
  return ::access(installed.c_str(), F_OK) == 0 ? installed : beside;
}

}  // namespace zo::service
