#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace zo::say {
namespace {

volatile sig_atomic_t caught = 0;
int pipeEnds[2] = {-1, -1};

void onSignal(int signal) {
  if (caught == 0) caught = signal;
  // Async-signal-safe; a full pipe already wakes the reader.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool catchInterrupts() {
  if (pipeEnds[0] >= 0) return true;
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Not restarted: a write that waits on a pipe nobody reads (a player
  // stopped) fails with EINTR, and the writer looks for the interrupt.
  action.sa_flags = 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  return true;
}

int interruptSignal() { return caught; }

int interruptFd() { return pipeEnds[0]; }

}  // namespace zo::say
