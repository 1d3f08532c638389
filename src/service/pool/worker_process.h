// One engine worker process and the socket to it.
//
// start() launches the worker executable with its socket on fd 3, standard
// input from /dev/null and standard output and error to /dev/null, so that
// nothing an engine prints can reach the service's streams. It gets no other
// descriptor, and no signal blocked or ignored, whatever the service
// inherited from its host or set for its own threads. The worker dies
// with the service: it exits at end of input on its socket and asks the
// kernel for SIGKILL when the thread that started it ends, so start() must be
// called from a thread that lives as long as the worker should.
// A WorkerProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "wire/worker_protocol.h"

namespace zo::service {

// A worker that sends nothing for this long while it is expected to answer is
// taken for hung (an engine caught in a loop, a stopped process): receive()
// fails, so the caller replaces it and the request is still answered. The
// engines stream their audio as they go, so a healthy worker is never silent
// for anywhere near this long.
inline constexpr std::chrono::milliseconds kWorkerStallTimeout = std::chrono::minutes(5);

// Once a frame has begun, each of its bytes must come within this (or the
// stall time-out, if shorter): a worker writes every frame in one go, so a
// pause inside one means it stopped or died in the middle of it, and what
// follows on the socket is no frame.
inline constexpr std::chrono::milliseconds kFrameByteTimeout = std::chrono::seconds(5);

class WorkerProcess {
 public:
  // nullptr when the worker cannot be started; `error`, when given, then
  // holds the errno that says why: ENOENT, EACCES, ENOEXEC and the like for
  // an executable that is missing or cannot run, EMFILE, ENFILE, EAGAIN or
  // ENOMEM for descriptors, processes or memory that ran short. Never throws.
  // `stallTimeout` bounds every wait in send() and receive().
  static std::unique_ptr<WorkerProcess> start(const std::string& workerPath,
                                              std::chrono::milliseconds stallTimeout = kWorkerStallTimeout,
                                              int* error = nullptr);

  // Closes the socket, kills the worker and reaps it.
  ~WorkerProcess();

  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // False when the worker is gone, breaks the protocol, stalls for the
  // stall time-out, or pauses inside a frame for kFrameByteTimeout.
  // A request whose send() failed has not reached the worker whole.
  bool send(std::uint32_t type, std::string_view payload);
  bool receive(wire::protocol::Frame& frame);
  pid_t pid() const { return pid_; }

  // After a failed receive(): true when the worker ended before it had read
  // all of the request last sent to it, so it never began that request (it
  // died while idle, or at start). False when it had read the request, and
  // so may have died of it, and after a stall or a protocol break.
  bool leftRequestUnread() const { return unread_; }
  // Whether the worker has answered anything yet: one that fails before its
  // first answer may be one that cannot run at all.
  bool hasAnswered() const { return answered_; }
  // The socket, to poll while no answer is awaited: then it becomes readable
  // or hung up only when the worker has ended or broken the protocol.
  int descriptor() const { return fd_; }

 private:
  WorkerProcess(pid_t pid, int fd, std::chrono::milliseconds stallTimeout)
      : pid_(pid), fd_(fd), stallTimeout_(stallTimeout) {}
  pid_t pid_;
  int fd_;
  std::chrono::milliseconds stallTimeout_;
  bool unread_ = false;
  bool answered_ = false;
};

// The worker executable of the running program: zo-tts-worker beside it (as
// in the build tree), else the one in the installed layout's libexec folder
// (../libexec/zo-tts/ from bin/); when neither exists, the one beside it.
std::string defaultWorkerPath();

}  // namespace zo::service
