// One engine worker process and the socket to it.
//
// start() launches the worker executable with its socket on fd 3, standard
// input from /dev/null and standard output and error to /dev/null, so that
// nothing an engine prints can reach the service's streams. The worker dies
// with the service: it exits at end of input on its socket and asks the
// kernel for SIGKILL when the thread that started it ends, so start() must be
// called from a thread that lives as long as the worker should.
// A WorkerProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/worker_protocol.h"

namespace zo::platform {

class WorkerProcess {
 public:
  // nullptr when the worker cannot be started.
  static std::unique_ptr<WorkerProcess> start(const std::string& workerPath);

  // Closes the socket, kills the worker and reaps it.
  ~WorkerProcess();

  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool send(std::uint32_t type, std::string_view payload);
  bool receive(protocol::Frame& frame);
  pid_t pid() const { return pid_; }

 private:
  WorkerProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
};

// The worker executable installed beside the running program.
std::string defaultWorkerPath();

}  // namespace zo::platform
