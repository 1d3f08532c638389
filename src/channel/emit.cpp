#include "channel/emit.h"

#include <unistd.h>

namespace zo::channel {

void emitTo(std::FILE* out, const Reply& reply) {
  std::optional<std::string> line = replyLine(reply);
  if (!line) return;
  flockfile(out);
  // The stream is line-buffered: the final line feed flushes the line.
  fwrite_unlocked(line->data(), 1, line->size(), out);
  funlockfile(out);
}

void emit(const Reply& reply) { emitTo(stdout, reply); }

void endProcess() {
  flockfile(stdout);
  fflush_unlocked(stdout);
  // _exit, not exit: the other threads are still running, and exit would
  // destroy objects they use under their feet.
  ::_exit(0);
}

}  // namespace zo::channel
