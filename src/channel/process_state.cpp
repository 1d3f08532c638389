#include "channel/process_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace zo::channel {

namespace {

void defaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void openIfClosed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (null >= 0 && null != fd) {
    ::dup2(null, fd);
    ::close(null);
  }
}

// A file description of our own over what standard input reads, blocking,
// in place of a non-blocking one: the line reader takes a read that finds
// nothing yet (EAGAIN) for an error, and so for the end of input.
void makeInputBlocking() {
  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return;
  struct stat shared;
  if (::fstat(STDIN_FILENO, &shared) != 0 || S_ISREG(shared.st_mode)) return;
  if (S_ISFIFO(shared.st_mode) || S_ISCHR(shared.st_mode)) {
    // O_NONBLOCK for the open itself: opening a FIFO for reading otherwise
    // waits for a writer, and the host may have written everything and
    // closed its end already.
    int own = ::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat reopened;
    if (own >= 0 && ::fstat(own, &reopened) == 0 && reopened.st_dev == shared.st_dev &&
        reopened.st_ino == shared.st_ino &&
        ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) & ~O_NONBLOCK) == 0 &&
        ::dup2(own, STDIN_FILENO) == STDIN_FILENO) {
      ::close(own);
      return;
    }
    if (own >= 0) ::close(own);
  }
  // A socket cannot be opened anew. Its description is normally the
  // service's alone (its end of a socket pair), so clearing the flag there
  // takes nothing from anyone.
  ::fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

void restoreProcessState() {
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // A closed output must end the service; an ignored SIGCHLD would make the
  // kernel reap workers by itself and every wait for one fail or hang.
  defaultAction(SIGPIPE);
  defaultAction(SIGCHLD);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) openIfClosed(fd);
  makeInputBlocking();
}

}  // namespace zo::channel
