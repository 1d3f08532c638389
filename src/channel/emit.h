// emit: the one way a reply leaves the service.
//
// emit builds the whole reply line in memory, then writes it to standard
// output while holding the stream's lock, so lines written from different
// threads never interleave or split. A reply that cannot be serialised writes
// nothing. Write errors are not reported. Safe to call from any thread.
#pragma once

#include <cstdio>

#include "channel/reply.h"

namespace zo::channel {

void emit(const Reply& reply);

// The same, to another stream (tests).
void emitTo(std::FILE* out, const Reply& reply);

// Ends the process with exit status 0 at once. It first takes the standard
// output lock, so a reply line being written is finished and no new one is
// started; queued and running renderings are abandoned.
[[noreturn]] void endProcess();

}  // namespace zo::channel
