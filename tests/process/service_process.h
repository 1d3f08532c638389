// Test helper: runs the built service as a host would, over pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zo::testing {

// How a test starts the service, beyond the defaults: the way a host with an
// odd process state, or a machine that runs short, would start it.
struct ServiceLaunch {
  // Put before the binary: a wrapper that runs it (e.g. {"prlimit", "--as=1000000000", "--"}).
  std::vector<std::string> wrapper;
  std::vector<std::string> arguments;
  // Extra environment entries ("NAME=value"), added to this process's.
  std::vector<std::string> environment;
  // As from a host that ignores SIGPIPE: the service inherits SIG_IGN.
  bool inheritIgnoredSigpipe = false;
  // Runs in the child between fork and exec, after the standard streams are
  // in place: only async-signal-safe calls (sigprocmask, signal, fcntl,
  // setrlimit). With it the service is started by fork and exec instead of
  // posix_spawn.
  std::function<void()> beforeExec;
};

// A launch confined to one processor of this process's affinity: the pool
// runs one worker, which renders every request, and the next request is
// handed to it while the last reply is still being made.
ServiceLaunch onOneProcessor();

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& binary = ZO_TTS_BINARY);
  ServiceProcess(const std::string& binary, const ServiceLaunch& launch);
  // The service normally starts with SIGPIPE at its default action; with
  // `inheritIgnoredSigpipe` it inherits this process's SIG_IGN instead, as
  // from a host that ignores SIGPIPE.
  ServiceProcess(const std::string& binary, bool inheritIgnoredSigpipe);
  ~ServiceProcess();  // kills the service if it still runs

  // Writes raw bytes to the service's standard input.
  bool write(std::string_view bytes);
  bool sendLine(std::string_view line) { return write(std::string(line) + "\n"); }
  void closeStdin();
  void closeStdout();

  // The next line from standard output, line feed included; nullopt on time-out or end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Exactly n bytes from standard output, or fewer at time-out/end.
  std::string readBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The exit status once the service has exited (nullopt on time-out, or when
  // it died by a signal: then signalled() tells which).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int terminatingSignal() const { return signal_; }

  // Everything the service wrote to standard error (read after it exited).
  std::string stderrText();

  pid_t pid() const { return pid_; }
  // The service's current child processes (its workers).
  std::set<pid_t> children() const;
  // Those of them that have exited and wait to be reaped (state Z).
  std::set<pid_t> zombieChildren() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  bool exited_ = false;
  int signal_ = 0;
};

// Becomes the reaper of orphaned descendants, so that workers left behind by a
// service that has exited come back to this process instead of init.
void becomeSubreaper();

// The current children of any process.
std::set<pid_t> childrenOf(pid_t parent);
// Those of them that have exited and wait to be reaped (state Z).
std::set<pid_t> zombieChildrenOf(pid_t parent);

// True when, within the time-out, this process (a subreaper, see above) has no
// child left: every worker of a service that has exited is gone too.
bool noChildrenLeft(std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The process's peak resident set size (VmHWM) in KiB, or 0 when it is gone.
long peakResidentKb(pid_t pid);

// True when every pid in `pids` is gone (reaped, or never ours) within the time-out.
bool allGone(const std::set<pid_t>& pids, std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace zo::testing
