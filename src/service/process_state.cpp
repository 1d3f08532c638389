#include "service/process_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

namespace zo::service {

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

// A blocking input in place of a non-blocking one: the line reader takes a
// read that finds nothing yet (EAGAIN) for an error, and so for the end of
// input.
void makeInputBlocking() {
  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return;
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) != 0 || S_ISREG(st.st_mode)) return;
  if (reopenOwnDescription(STDIN_FILENO)) return;
  // A socket cannot be opened anew. Its description is normally the
  // service's alone (its end of a socket pair), so clearing the flag there
  // takes nothing from anyone.
  ::fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

bool reopenOwnDescription(int fd) {
  struct stat shared;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fstat(fd, &shared) != 0 || !(S_ISFIFO(shared.st_mode) || S_ISCHR(shared.st_mode)))
    return false;
  // O_NONBLOCK for the open itself: opening a FIFO otherwise waits for the
  // other end, and the host may have closed its end already.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = ::open(path.c_str(), (flags & O_ACCMODE) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return false;
  struct stat reopened;
  bool same = ::fstat(own, &reopened) == 0 && reopened.st_dev == shared.st_dev &&
              reopened.st_ino == shared.st_ino &&
              ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) & ~O_NONBLOCK) == 0 && ::dup2(own, fd) == fd;
  ::close(own);
  return same;
}

void restoreProcessState() {
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // A closed output must end the service. With SIGCHLD ignored the kernel
  // reaps workers by itself: a wait for one finds no child, and a wait for
  // any lasts until every worker has ended.
  defaultAction(SIGPIPE);
  defaultAction(SIGCHLD);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) openIfClosed(fd);
  makeInputBlocking();
}

}  // namespace zo::service
