// emit: the one way a reply leaves the service.
//
// emit builds the whole reply line in memory (a base64 payload stays where
// the reply holds it), then writes it to standard output while holding the
// stream's lock, so lines written from different
// threads never interleave or split. A reply that cannot be serialised writes
// nothing. Write errors are not reported. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdio>

#include "channel/reply.h"

namespace zo::channel {

void emit(const Reply& reply);

// Asks for a 1 MiB pipe buffer on `fd` when it is a pipe (the kernel's
// default 64 KiB makes a multi-megabyte reply line cross in a hundred
// hand-offs to the reader); anything else, or a refusal, leaves it as it is.
void widenPipe(int fd);

// The same, to another stream (tests).
void emitTo(std::FILE* out, const Reply& reply);

// How long the end of the process waits for replies that are being written.
inline constexpr std::chrono::milliseconds kEndGrace = std::chrono::seconds(1);

// Ends the process with exit status 0 at once. It first takes the standard
// output lock, so a reply line being written is finished and no new one is
// started; queued and running renderings are abandoned. A line that is still
// not written at `deadline` (the host has stopped reading) is abandoned too,
// so a full pipe cannot keep the process alive.
[[noreturn]] void endProcess(std::chrono::steady_clock::time_point deadline);
[[noreturn]] void endProcess();  // deadline: kEndGrace from now

}  // namespace zo::channel
