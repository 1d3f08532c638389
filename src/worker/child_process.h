// The one way the worker starts a child process, and ends it.
//
// The worker forks two kinds of child: the Festival voice holder, and the
// process that reads Festival's catalogue. Each is started by
// ChildProcess::start with the same discipline: a socket pair of its own,
// the parent-death signal and a check that the parent is still the one that
// forked it, every descriptor closed but the standard streams and its
// socket, every signal at its default and none blocked
// (then the worker's CPU deadline handler, resource_limits.h, so that a
// child at its deadline ends with kCpuDeadlineExitStatus as the worker
// would), and an OOM score that makes the kernel take it before the worker
// or the service. The parent owns the handle: destroying it kills and
// reaps the child, with a bounded wait.
//
// The worker renders on one thread, but espeak-ng's espeak_Initialize starts
// a thread of its own (its asynchronous queue), which in the synchronous
// mode the worker uses only ever waits on its condition variable, holding
// no lock: a fork then copies no lock that the child could find held. The
// child has only the forking thread, and never calls into that queue
// (tests/process/worker_test.cpp checks the worker's threads at fork time).
//
// Used by the worker's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

#include "wire/worker_protocol.h"

namespace zo::worker {

// /proc/self/oom_score_adj of every child: the most, so that under memory
// pressure the kernel ends a holder (whose request alone fails)
// before the worker, which would take its queue along, or the service.
inline constexpr int kChildOomScore = 1000;

// The longest a child may pause in the middle of a frame it sends.
inline constexpr std::chrono::milliseconds kFrameByteLimit = std::chrono::seconds(3);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps the child (end()).
  ~ChildProcess();

  // Forks a child that runs `body` with its end of a fresh stream socket
  // and _exits with what `body` returns (body may also _exit itself). The
  // child keeps descriptors 0 to 2 and its socket, and closes every other. Returns a handle that is not running() when no socket or
  // process can be had now. Call from the worker's thread.
  static ChildProcess start(const std::function<int(int socket)>& body);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The parent's end of the child's socket; -1 once closed.
  int socket() const { return fd_; }
  // Closes the parent's end of the socket: the child reads end of input.
  void closeSocket();

  // Reads the next frame the child sends on its socket, waiting as long as
  // the child makes progress (madeProgress): false at end of input, on a
  // frame broken off (the child ended, or stopped, in the middle of it: no
  // byte of it came for kFrameByteLimit), or once the child has made no
  // progress and sent nothing for `stallLimit`.
  bool receive(wire::protocol::Frame& frame, std::chrono::milliseconds stallLimit);

  // Waits for the child to end, at most `limit`; its wait status, or
  // nullopt when it had not ended by then (it still runs). Retries EINTR.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

  // Whether the child has used CPU time, is running or waits on a disk
  // since the last call (the first call: since it started).
  bool madeProgress();

  // Closes the socket, kills the child and reaps it, waiting at most a few
  // seconds (a process in uninterruptible sleep dies only once it wakes); a
  // child not reaped by then is reaped by a later start() or end(), without
  // waiting. Nothing when no child runs.
  void end();

 private:
  ChildProcess(pid_t pid, int fd, int pidFd) : pid_(pid), fd_(fd), pidFd_(pidFd) {}

  pid_t pid_ = -1;
  int fd_ = -1;
  int pidFd_ = -1;  // a pidfd of the child, to wait on with a bound
  long cpuTicks_ = -1;
};

}  // namespace zo::worker
