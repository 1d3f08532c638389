// emit: the one way a reply leaves the service.
//
// emit builds the whole reply line in memory (a base64 payload stays where
// the reply holds it), then writes it to standard output while holding the
// output's lock, so lines written from different threads never interleave or
// split. A line is written whole: a short write is continued, and an output
// that is full (non-blocking, EAGAIN) is waited for with poll, never given
// up. A reply that cannot be built (a string that is not UTF-8, memory that
// runs out) writes nothing, and the process goes on. A line that a write
// error cuts short (the output is gone or broken) leaves the output broken:
// nothing more is written to it, as a later line would run on from the cut
// one. Write errors are not reported. Safe to call from any thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "channel/reply.h"

namespace zo::channel {

// How long a host may take none of a reply line being written, at the end of
// the process, before the line is abandoned: a host that reads takes some
// of it in far less (a pipe's page at a time), one that has stopped never.
inline constexpr std::chrono::milliseconds kEndGrace = std::chrono::seconds(1);

// Reply lines written to one descriptor (not owned, kept open by the caller).
class ReplyOutput {
 public:
  explicit ReplyOutput(int fd, std::chrono::milliseconds grace = kEndGrace);
  ReplyOutput(const ReplyOutput&) = delete;
  ReplyOutput& operator=(const ReplyOutput&) = delete;

  // Writes the reply's line whole, or nothing of it (see above). After
  // finish() it writes nothing.
  void emit(const Reply& reply);

  // True while a line is being written of which the descriptor has taken
  // nothing for `grace`: its reader has stopped reading.
  bool stalled() const;

  // Starts no line after this; waits for the line under way, as long as the
  // reader keeps taking it. True once no line is under way (this thread then
  // holds the output, and nothing is written to it again); false when the
  // line under way stalled, and is still under way on the thread writing it.
  bool finish();

 private:
  enum class Kind { kPipe, kSocket, kUnbounded, kOther };
  using Clock = std::chrono::steady_clock;

  bool writeWhole(iovec* pieces, std::size_t count, iovec* window);
  std::size_t writeLimit() const;
  void noteProgress();

  const int fd_;
  const std::chrono::milliseconds grace_;
  Kind kind_ = Kind::kOther;
  int pipeBytes_ = 0;  // the pipe's capacity, read at the start of each line
  std::mutex mutex_;  // held while a line is written
  bool broken_ = false;  // guarded by mutex_
  std::atomic<bool> closing_{false};
  std::atomic<bool> writing_{false};
  // When the line under way started, or last had bytes taken
  // (Clock ticks since its epoch).
  std::atomic<Clock::rep> progress_{0};
};

// The service's standard output.
ReplyOutput& standardOutput();

// standardOutput().emit(reply).
void emit(const Reply& reply);

// Asks for a 1 MiB pipe buffer on `fd` when it is a pipe (the kernel's
// default 64 KiB makes a multi-megabyte reply line cross in a hundred
// hand-offs to the reader); anything else, or a refusal, leaves it as it is.
void widenPipe(int fd);

// Ends the process with exit status 0. First it waits for `before` (replies
// that are still to be written; none when it is not valid); then it finishes
// the standard output: the line being written is finished and no new one is
// started, as long as the host keeps taking it. Queued and running renderings
// are abandoned. Either wait ends when the host has taken nothing of the line
// under way for kEndGrace (it has stopped reading): the line is abandoned, so
// a full pipe cannot keep the process alive.
[[noreturn]] void endProcess(std::future<void> before = {});

}  // namespace zo::channel
