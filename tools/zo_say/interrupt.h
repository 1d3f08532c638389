// Interrupts: Ctrl-C (SIGINT), SIGTERM and SIGHUP stop zo-say in order
// instead of ending it where it stands, so that it can cancel what the
// service renders for it, end the service and remove a partial file.
//
// The handlers only note the signal and make a descriptor readable; the
// main loop, which waits on that descriptor beside the service's output,
// does the rest. A caught signal is reset to its default action in the
// children zo-say starts (exec does that), so the service ends on Ctrl-C as
// it would without zo-say.
#pragma once

namespace zo::say {

// Installs the handlers; once, from the main thread, before any child starts.
// False when the descriptor could not be made (the signals then keep their
// default actions).
bool catchInterrupts();

// The first of those signals caught, or 0. Any thread.
int interruptSignal();

// Readable once a signal has been caught; -1 before catchInterrupts.
int interruptFd();

// The exit status for having stopped on `signal`: 128 plus its number, as
// shells report a process a signal ended (130 for SIGINT, 143 for SIGTERM).
constexpr int interruptedStatus(int signal) { return 128 + signal; }

}  // namespace zo::say
