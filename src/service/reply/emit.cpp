#include "service/reply/emit.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "service/process_state.h"

namespace zo::service {

namespace {

// The most one write hands a terminal or other device at once: a blocking
// write returns only when all of it is taken, and the reader's progress is
// seen between writes.
constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

ReplyOutput::ReplyOutput(int fd, std::chrono::milliseconds grace, bool ownDescription)
    : fd_(fd), grace_(grace), ownDescription_(ownDescription) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  if (S_ISFIFO(st.st_mode)) kind_ = Kind::kPipe;
  if (S_ISSOCK(st.st_mode)) kind_ = Kind::kSocket;
  if (S_ISREG(st.st_mode)) kind_ = Kind::kUnbounded;
}

bool ReplyOutput::emit(const Reply& reply) {
  // The whole line is ready before the lock is taken. A base64 payload is
  // written from where it lies instead of being copied into one string first.
  std::optional<ReplyLinePieces> pieces;
  std::vector<iovec> iov, window;
  try {
    pieces = replyLinePieces(reply);
    if (!pieces) return false;
    std::size_t count = 1;
    for (const auto& payload : pieces->payloads) count += payload.texts.size() + 1;
    iov.reserve(count);
    iov.push_back({pieces->head.data(), pieces->head.size()});
    for (auto& payload : pieces->payloads) {
      for (std::string_view text : payload.texts) iov.push_back({const_cast<char*>(text.data()), text.size()});
      iov.push_back({payload.after.data(), payload.after.size()});
    }
    window.resize(iov.size());
  } catch (const std::exception&) {
    // Out of memory: this reply is not written; the next may be.
    return false;
  }
  std::lock_guard lock(mutex_);
  if (broken_ || closing_) return true;
  noteProgress();
  writing_ = true;
  pipeBytes_ = kind_ == Kind::kPipe && !ownDescription_ ? ::fcntl(fd_, F_GETPIPE_SZ) : 0;
  if (!writeWhole(iov.data(), iov.size(), window.data())) broken_ = true;
  writing_ = false;
  return true;
}

bool ReplyOutput::writeWhole(iovec* pieces, std::size_t count, iovec* window) {
  bool started = false;
  std::size_t first = 0;
  for (;;) {
    while (first < count && pieces[first].iov_len == 0) ++first;
    if (first == count) return true;
    std::size_t limit = writeLimit(), bytes = 0, used = 0;
    for (std::size_t i = first; i < count && bytes < limit && used < IOV_MAX; ++i) {
      window[used] = pieces[i];
      window[used].iov_len = std::min(pieces[i].iov_len, limit - bytes);
      bytes += window[used++].iov_len;
    }
    ssize_t n;
    if (kind_ == Kind::kSocket) {
      // MSG_DONTWAIT: this call only, whatever the socket's own flags, so
      // that each write returns with what the reader has made room for.
      msghdr message{};
      message.msg_iov = window;
      message.msg_iovlen = used;
      n = ::sendmsg(fd_, &message, MSG_DONTWAIT);
    } else {
      n = ::writev(fd_, window, static_cast<int>(used));
    }
    if (n > 0) {
      started = true;
      noteProgress();
      auto left = static_cast<std::size_t>(n);
      while (first < count && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
      if (first < count) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking output that is full: wait until the reader makes room.
      pollfd ready{fd_, POLLOUT, 0};
      ::poll(&ready, 1, -1);
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      // The host has closed our output, which ends the service: the SIGPIPE
      // this write raised is taken now even where this thread blocks it.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    }
    // The output is gone or broken. A line cut short would run on into the
    // next one; one not started leaves the output as it was.
    return !started;
  }
}

std::size_t ReplyOutput::writeLimit() const {
  switch (kind_) {
    case Kind::kPipe: {
      // A description of our own blocks: the whole line goes in one write,
      // which sleeps in the kernel while the reader drains the pipe (the
      // cheapest way through). finish() makes it non-blocking, and the
      // writes then show the reader's progress.
      if (ownDescription_) return SIZE_MAX;
      // On a shared one, no more than the pipe has room for now, so that a
      // blocking write returns at once instead of when the reader has taken
      // all of it, and each write shows the reader's progress. The pipe holds
      // pages: its room in bytes overstates the room for a write by up to two
      // partly used ones. With no more room than that, one page, which the
      // free page that poll waited for takes whole.
      pollfd ready{fd_, POLLOUT, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      int queued = 0;
      if (pipeBytes_ <= 0 || ::ioctl(fd_, FIONREAD, &queued) != 0) return kChunkBytes;
      const long room = static_cast<long>(pipeBytes_) - queued - 2 * PIPE_BUF;
      return room > PIPE_BUF ? static_cast<std::size_t>(room) : PIPE_BUF;
    }
    case Kind::kSocket:
    case Kind::kUnbounded:
      return SIZE_MAX;
    case Kind::kOther:
      break;
  }
  return kChunkBytes;
}

void ReplyOutput::noteProgress() { progress_ = Clock::now().time_since_epoch().count(); }

bool ReplyOutput::stalled() const {
  if (!writing_) return false;
  auto since = Clock::now() - Clock::time_point(Clock::duration(progress_.load()));
  return since >= grace_;
}

bool ReplyOutput::finish(std::future<void> before) {
  // The reader's second starts now at the earliest: a write that began
  // before may have been taken all along.
  noteProgress();
  if (ownDescription_ && kind_ == Kind::kPipe) {
    // A blocking write under way returns at its next wait for room (the
    // kernel reads the flag each time), and from here on each write shows
    // what the reader has taken.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  if (before.valid()) {
    // Lines still to be written get `grace` in all: they answer lines read
    // before the end, but the end comes at once. The line under way when
    // that runs out is finished below, as long as the reader takes it.
    const auto deadline = Clock::now() + grace_;
    while (before.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           Clock::now() < deadline) {
      if (stalled()) return false;
    }
  }
  closing_ = true;
  for (;;) {
    // Once the lock is free, no line is under way, and none starts after:
    // a writer that takes the lock from now on sees closing_.
    if (mutex_.try_lock()) {
      mutex_.unlock();
      return true;
    }
    if (stalled()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

namespace {

bool ownStandardOutput = false;

}  // namespace

void prepareStandardOutput() {
  widenPipe(STDOUT_FILENO);
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
    ownStandardOutput = reopenOwnDescription(STDOUT_FILENO);
}

ReplyOutput& standardOutput() {
  // Never destroyed: threads may still write when the process ends.
  static ReplyOutput& out = *new ReplyOutput(STDOUT_FILENO, kEndGrace, ownStandardOutput);
  return out;
}

bool emit(const Reply& reply) { return standardOutput().emit(reply); }

void widenPipe(int fd) {
  constexpr int kPipeBytes = 1 << 20;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && ::fcntl(fd, F_GETPIPE_SZ) < kPipeBytes)
    ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

void endProcess(std::future<void> before) {
  // _exit, not exit: the other threads are still running, and exit would
  // destroy objects they use under their feet.
  if (standardOutput().finish(std::move(before))) ::_exit(0);
  // Straight to the kernel: a thread is still inside a write that will not
  // return, and a runtime that wraps _exit (ThreadSanitizer's) may wait for
  // what that thread holds.
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace zo::service
