#include "worker/resource_limits.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>

namespace zo::worker {

namespace {

// Sanitizers slow the engines several times over (ThreadSanitizer most), and
// the deadline is for texts that take far longer than their length warrants,
// not for a slower build.
#ifdef ZO_SANITIZER_BUILD
constexpr double kSlowdown = 10.0;
#else
constexpr double kSlowdown = 1.0;
#endif

constexpr double kStartSeconds = 1.0;

void onCpuDeadline(int) { ::_exit(kCpuDeadlineExitStatus); }

double cpuSecondsUsed() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sets the soft limit of `resource`, never above its hard limit.
void setSoftLimit(int resource, rlim_t value) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return;
  if (limit.rlim_max != RLIM_INFINITY && (value == RLIM_INFINITY || value > limit.rlim_max))
    value = limit.rlim_max;
  limit.rlim_cur = value;
  ::setrlimit(resource, &limit);
}

}  // namespace

void exitAtCpuDeadline() {
  struct sigaction action {};
  action.sa_handler = onCpuDeadline;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXCPU, &action, nullptr);
  sigset_t deadline;
  sigemptyset(&deadline);
  sigaddset(&deadline, SIGXCPU);
  ::sigprocmask(SIG_UNBLOCK, &deadline, nullptr);
}

void limitWorkerResources() {
  exitAtCpuDeadline();

  // An engine that crashes ends the worker, and the service replaces it; a
  // core file would only fill the service's working directory.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);

  // One step nicer than the service: in a burst every processor renders,
  // and the service's threads, which take each worker's audio and write
  // every reply, waited their turn behind the workers (a burst of 64
  // paragraphs took 179 ms instead of 164 ms). The step is relative, so a
  // service started nice keeps its workers below it too.
  [[maybe_unused]] const int niceness = ::nice(kWorkerNiceness);

#ifndef ZO_SANITIZER_BUILD
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0) {
    const rlim_t bound = static_cast<rlim_t>(kWorkerAddressSpaceBytes);
    if (space.rlim_cur == RLIM_INFINITY || space.rlim_cur > bound) space.rlim_cur = bound;
    if (space.rlim_max == RLIM_INFINITY || space.rlim_max > bound) space.rlim_max = bound;
    ::setrlimit(RLIMIT_AS, &space);
  }
#endif
}

void armCpuDeadline(double seconds) {
  setSoftLimit(RLIMIT_CPU, static_cast<rlim_t>(std::ceil(cpuSecondsUsed() + seconds)));
}

void disarmCpuDeadline() { setSoftLimit(RLIMIT_CPU, RLIM_INFINITY); }

double cpuDeadlineSeconds(double secondsPerCodePoint, const char* text, std::size_t bytes) {
  std::size_t codePoints = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++codePoints;
  return kSlowdown * (kStartSeconds + secondsPerCodePoint * static_cast<double>(codePoints));
}

}  // namespace zo::worker
