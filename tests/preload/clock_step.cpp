// LD_PRELOAD library for tests: every reading of the wall clock
// (CLOCK_REALTIME) is 100 s earlier than the one before it, as if the clock
// were being stepped back while the program runs. Other clocks are read as
// usual.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

std::atomic<long> readings{0};

ClockGettime realClockGettime() {
  static ClockGettime real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
  int rc = realClockGettime()(clock, ts);
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
    ts->tv_sec -= 100 * readings.fetch_add(1, std::memory_order_relaxed);
  return rc;
}
