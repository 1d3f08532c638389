// emit: the one way a reply leaves the service.
//
// emit builds the whole reply line in memory (a base64 payload stays where
// the reply holds it), then writes it to standard output while holding the
// output's lock, so lines written from different threads never interleave or
// split. A line is written whole: a short write is continued, and an output
// that is full (non-blocking, EAGAIN) is waited for with poll, never given
// up. A reply that cannot be built (a string that is not UTF-8, memory that
// runs out) writes nothing, and the process goes on; emit says so, for the
// caller to answer with a smaller reply. A line that a write
// error cuts short (the output is gone or broken) leaves the output broken:
// nothing more is written to it, as a later line would run on from the cut
// one. Write errors are not reported. Safe to call from any thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "service/reply/reply.h"

namespace zo::service {

// How long a host may take none of a reply line being written, at the end of
// the process, before the line is abandoned: a host that reads takes some
// of it in far less (a pipe's page at a time), one that has stopped never.
inline constexpr std::chrono::milliseconds kEndGrace = std::chrono::seconds(1);

// Reply lines written to one descriptor (not owned, kept open by the caller).
class ReplyOutput {
 public:
  // `ownDescription`: nobody else holds `fd`'s file description, so that
  // finish() may make it non-blocking (a pipe's writes are then watched at
  // the end only; with a shared description, all the time, which costs the
  // writer and the reader CPU on long lines).
  explicit ReplyOutput(int fd, std::chrono::milliseconds grace = kEndGrace, bool ownDescription = false);
  ReplyOutput(const ReplyOutput&) = delete;
  ReplyOutput& operator=(const ReplyOutput&) = delete;

  // Writes the reply's line whole, or nothing of it (see above). After
  // finish() it writes nothing. False only when the line could not be
  // built; a line the output cannot take (broken, or finished) counts as
  // written.
  bool emit(const Reply& reply);

  // Ends the output. First waits for `before` (lines still to be written;
  // none when it is not valid), for `grace` at most; then starts no line and
  // waits for the one under way. Both waits end once the reader has taken
  // nothing of the line under way for `grace` (counted from the call at the
  // earliest); the second lasts as long as the reader keeps taking it. True once no line is under way: nothing is
  // written after. False when the reader stopped: the line is still under
  // way on the thread writing it, which may never return. Called once, on
  // any thread.
  bool finish(std::future<void> before = {});

 private:
  enum class Kind { kPipe, kSocket, kUnbounded, kOther };
  using Clock = std::chrono::steady_clock;

  bool writeWhole(iovec* pieces, std::size_t count, iovec* window);
  std::size_t writeLimit() const;
  void noteProgress();
  // A line is under way of which nothing has been taken for `grace`.
  bool stalled() const;

  const int fd_;
  const std::chrono::milliseconds grace_;
  const bool ownDescription_;
  Kind kind_ = Kind::kOther;
  int pipeBytes_ = 0;  // a shared pipe's capacity, read at the start of each line
  std::mutex mutex_;  // held while a line is written
  bool broken_ = false;  // guarded by mutex_
  std::atomic<bool> closing_{false};
  std::atomic<bool> writing_{false};
  // When the line under way started or last had bytes taken, or when
  // finish() began if that is later (Clock ticks since its epoch).
  std::atomic<Clock::rep> progress_{0};
};

// Prepares standard output, once at start, before the first emit: a pipe is
// widened (below) and opened anew through /proc/self/fd/1, which gives the
// service a blocking file description of its own over the same pipe; the
// host's, which others may share, keeps its flags (O_NONBLOCK among them).
void prepareStandardOutput();

// The service's standard output.
ReplyOutput& standardOutput();

// standardOutput().emit(reply).
bool emit(const Reply& reply);

// Asks for a 1 MiB pipe buffer on `fd` when it is a pipe (the kernel's
// default 64 KiB makes a multi-megabyte reply line cross in a hundred
// hand-offs to the reader); anything else, or a refusal, leaves it as it is.
void widenPipe(int fd);

// Ends the process with exit status 0 once standardOutput().finish(before)
// returns (at once when the host has stopped reading). Queued and running
// renderings are abandoned.
[[noreturn]] void endProcess(std::future<void> before = {});

}  // namespace zo::service
