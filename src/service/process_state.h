// The process state the service depends on, whatever its host handed it.
//
// A host starts the service with the signal mask, the ignored signals and the
// open descriptors it has itself, or that its own code left behind: SIGPIPE
// blocked, SIGCHLD ignored, a standard stream closed or non-blocking. The
// service needs a closed output to end it (SIGPIPE at its default action,
// deliverable), its workers to be waited for (SIGCHLD not ignored), and an
// input that blocks until a line or the end comes.
#pragma once

namespace zo::service {

// Puts that state in place. Call first thing in main(), before any thread is
// started: threads inherit the signal mask of the thread that starts them.
//
// - The signal mask is emptied; SIGPIPE and SIGCHLD get their default action
//   (other ignored signals stay ignored: that is how nohup and shells pass
//   their choice on).
// - A standard descriptor (0, 1, 2) that is not open gets /dev/null, so that
//   no descriptor the service opens later (a worker's socket) takes its place.
// - A non-blocking standard input is made blocking for the service alone
//   where it can be: a pipe, FIFO or terminal is opened anew through
//   /proc/self/fd/0, which gives the service a file description of its own
//   over the same pipe or terminal; the host's, which others may share, keeps
//   its flags. Where that fails (a socket), the flag is cleared on the shared
//   description.
// - Standard output is emit's (prepareStandardOutput), which copes with a
//   non-blocking one.
void restoreProcessState();

// Replaces `fd`'s file description by a blocking one of the service's own
// over the same pipe, FIFO or terminal, opened anew through /proc/self/fd
// with the same access mode; the old one, which others may share, keeps its
// flags. False, with `fd` as it was, for anything else or when that fails
// (no /proc; a FIFO with nobody at its other end).
bool reopenOwnDescription(int fd);

}  // namespace zo::service
