/*
 * Starts a program with pipes on its three standard streams, lets a test talk to it under
 * deadlines, and looks up processes through /proc. Both stdout readers share pending_, so they can
 * be mixed without losing bytes. waitExit records in exited_ that the child was reaped, and the
 * destructor kills and reaps it otherwise. The free functions at the end find and reap workers
 * that outlive their service, which needs becomeSubreaper to have been called before the service
 * ends.
 */
#include "service_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace zo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". With 0.9 ms left it
// gives 0, and poll then looks once without waiting.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary) : ServiceProcess(binary, ServiceLaunch{}) {}

ServiceProcess::ServiceProcess(const std::string& binary, bool inheritIgnoredSigpipe)
    : ServiceProcess(binary, [inheritIgnoredSigpipe] {
        ServiceLaunch launch;
        launch.inheritIgnoredSigpipe = inheritIgnoredSigpipe;
        return launch;
      }()) {}

// SIGPIPE is ignored in the test process, so that writing to a service that has died fails with an
// error instead of killing the tests.
ServiceProcess::ServiceProcess(const std::string& binary, const ServiceLaunch& launch) {
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps these descriptors out of other services started later; a stray copy of
  // in[1] would hold back the end of input after closeStdin. The dup2 copies on 0, 1 and 2 do not
  // carry the flag.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return;
  std::vector<std::string> words = launch.wrapper;
  words.push_back(binary);
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once words is complete: growing the vector could move the strings.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envWords;
  for (char** e = environ; *e != nullptr; ++e) envWords.emplace_back(*e);
  envWords.insert(envWords.end(), launch.environment.begin(), launch.environment.end());
  std::vector<char*> envp;
  for (std::string& e : envWords) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn cannot run a caller's function in the child, so a launch with beforeExec takes
  // fork and exec instead.
  if (launch.beforeExec) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // An ignored signal stays ignored across exec, so the default has to be put back here.
      if (!launch.inheritIgnoredSigpipe) ::signal(SIGPIPE, SIG_DFL);
      launch.beforeExec();
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The service must keep the default SIGPIPE action whatever its host does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The set of defaults takes effect only with this flag; without it the child inherits the
    // ignored SIGPIPE.
    if (!launch.inheritIgnoredSigpipe) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // With -1 the destructor's pid_ > 0 test skips the kill, which for pid -1 would signal every
    // process it may reach.
    if (::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed the child's ends, so out_ and err_ reach end of file once the service
  // and any process that inherited its ends have gone.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ServiceProcess::~ServiceProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// A pipe may take only part of the bytes, so the rest is sent in further rounds. There is no
// deadline: a full pipe blocks until the service reads.
bool ServiceProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ServiceProcess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing a number that may have been reused by then.
  in_ = -1;
}

void ServiceProcess::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// The line comes with its newline. On timeout or end of file the result is empty, but a partial
// line stays in pending_ for the next call.
std::optional<std::string> ServiceProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Only the bytes that came since the last look are searched: a reply of
  // many megabytes comes in thousands of chunks.
  std::size_t searched = 0;
  for (;;) {
    std::size_t lf = pending_.find('\n', searched);
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    searched = pending_.size();
    pollfd p{out_, POLLIN, 0};
    // The time left is worked out anew each round, so a steady trickle of chunks cannot stretch
    // the deadline.
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready <= 0) return std::nullopt;
    char chunk[1 << 16];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Gives fewer than n bytes when time runs out or the stream ends; bytes beyond n stay in pending_
// for the next read.
std::string ServiceProcess::readBytes(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pending_.size() < n) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    char chunk[4096];
    ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) break;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
  std::string bytes = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, bytes.size());
  return bytes;
}

// Empty means still running at the deadline or ended by a signal; signal_ is set only in the
// second case. The exit status is handed out once: later calls find exited_ set and return empty.
std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Non-blocking, so it returns what is there now instead of waiting for every holder of the pipe to
// close it. The text is consumed: a second call gives only what came since.
std::string ServiceProcess::stderrText() {
  std::string text;
  int flags = ::fcntl(err_, F_GETFL);
  ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(err_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

namespace {

// A whole /proc file, or "" when the process is gone. Read with read(2):
// libstdc++'s file streams throw from underflow when a read fails, as one
// does with ESRCH when the process exits mid-read.
std::string procFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The children of `parent` with their states, from /proc/<pid>/stat.
std::vector<std::pair<pid_t, char>> childStates(pid_t parent) {
  std::vector<std::pair<pid_t, char>> kids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return kids;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // Names that are not numbers, such as "meminfo", give 0.
    if (pid <= 0) continue;
    std::string text = procFile("/proc/" + std::string(entry->d_name) + "/stat");
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    std::size_t close = text.rfind(')');
    // Also skips a process that ended after readdir listed it, since its text is empty.
    if (close == std::string::npos) continue;
    // For "42 (a b) S 7 ..." this leaves " S 7 ...": state S, parent 7.
    std::istringstream rest(text.substr(close + 1));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == parent) kids.emplace_back(pid, state);
  }
  ::closedir(proc);
  return kids;
}

}  // namespace

std::set<pid_t> childrenOf(pid_t parent) {
  std::set<pid_t> kids;
  for (const auto& [pid, state] : childStates(parent)) kids.insert(pid);
  return kids;
}

// Reaps any child of the test process, including a ServiceProcess whose status waitExit would then
// miss, so wait for those first.
bool noChildrenLeft(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (childrenOf(::getpid()).empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Includes zombies: a worker counts until the service reaps it.
std::set<pid_t> ServiceProcess::children() const { return childrenOf(pid_); }

std::set<pid_t> ServiceProcess::zombieChildren() const { return zombieChildrenOf(pid_); }

std::set<pid_t> zombieChildrenOf(pid_t parent) {
  std::set<pid_t> zombies;
  for (const auto& [pid, state] : childStates(parent))
    if (state == 'Z') zombies.insert(pid);
  return zombies;
}

long peakResidentKb(pid_t pid) {
  std::string status = procFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\nVmHWM:");
  // 7 is the length of "\nVmHWM:"; atol skips the blanks and stops at the unit. The newline ties
  // the match to the start of a line.
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 7);
}

// Orphaned descendants are then handed to this process instead of init, so waitpid here can reap
// them.
void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

bool allGone(const std::set<pid_t>& pids, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::set<pid_t> left = pids;
  while (!left.empty()) {
    for (auto it = left.begin(); it != left.end();) {
      // Reaps it when it came back to us; ECHILD or ESRCH means it is gone.
      pid_t r = ::waitpid(*it, nullptr, WNOHANG);
      // ECHILD while kill still succeeds means the process exists under another parent, such as
      // the service, so it stays in the set.
      bool gone = r == *it || (r < 0 && errno == ECHILD && ::kill(*it, 0) != 0);
      it = gone ? left.erase(it) : std::next(it);
    }
    if (left.empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Affinity survives exec and passes to the workers. The processor is the first one allowed, as 0
// may not be: from {2, 3} it keeps {2}.
ServiceLaunch onOneProcessor() {
  ServiceLaunch launch;
  launch.beforeExec = [] {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        return;
      }
  };
  return launch;
}

}  // namespace zo::testing
