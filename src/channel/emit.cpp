#include "channel/emit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zo::channel {

void emitTo(std::FILE* out, const Reply& reply) {
  // The whole line is ready before the lock is taken. A base64 payload is
  // written from where it lies instead of being copied into one string first.
  std::optional<ReplyLinePieces> pieces = replyLinePieces(reply);
  if (!pieces) return;
  flockfile(out);
  fwrite_unlocked(pieces->head.data(), 1, pieces->head.size(), out);
  for (const auto& payload : pieces->payloads) {
    fwrite_unlocked(payload.text.data(), 1, payload.text.size(), out);
    fwrite_unlocked(payload.after.data(), 1, payload.after.size(), out);
  }
  // The stream is line-buffered: the final line feed flushes the line.
  funlockfile(out);
}

void emit(const Reply& reply) { emitTo(stdout, reply); }

void widenPipe(int fd) {
  constexpr int kPipeBytes = 1 << 20;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && ::fcntl(fd, F_GETPIPE_SZ) < kPipeBytes)
    ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

void endProcess() { endProcess(std::chrono::steady_clock::now() + kEndGrace); }

void endProcess(std::chrono::steady_clock::time_point deadline) {
  // A host that has stopped reading keeps a writer blocked on the full pipe,
  // holding the lock, for ever: the wait for the line under way is bounded.
  // The longest reply (about 15 MB) crosses in a fraction of kEndGrace to a
  // host that reads.
  while (ftrylockfile(stdout) != 0) {
    // Straight to the kernel: a runtime that wraps _exit (ThreadSanitizer's)
    // flushes every stream first, which would wait for this very lock.
    if (std::chrono::steady_clock::now() >= deadline) ::syscall(SYS_exit_group, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fflush_unlocked(stdout);
  // _exit, not exit: the other threads are still running, and exit would
  // destroy objects they use under their feet.
  ::_exit(0);
}

}  // namespace zo::channel
