// Festival's Scheme interpreter as the engine drives it: starting it, calling
// into it with its errors caught, and the Scheme functions the engine adds
// to it (its record of letter-to-sound rules, festival_targets.h's hook).
//
// Festival reports an error by longjmp to the jmp_buf it was last given. A
// longjmp that crosses a C++ frame holding an object with a destructor is
// undefined (the object is never destroyed), so every call into Festival
// that may raise goes through guardedCall, a trampoline whose own frame, and
// the function it runs while Festival may raise, hold only trivially
// destructible values (pointers, LISP cells). A Festival error raised
// outside guardedCall ends the process (Festival's own rule with no
// handler set), which is what a holder should do then: its parent fails the
// request and starts a fresh holder for the next.
//
// Include festival_symbols.h first, then Festival's headers, then this.
// Used by one thread: the process's only one that touches Festival.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace zo::worker {

// Runs `body(context)` with Festival's errors caught: true when it returned,
// false when Festival raised an error inside it. `body` must hold no object
// with a non-trivial destructor while it calls into Festival.
bool guardedCall(void (*body)(void* context), void* context);

// Evaluates the Scheme form `form`, built beforehand, with Festival's errors
// caught; stores its value in `*value` when given. False on an error.
bool evaluated(LISP form, LISP* value = nullptr);

// The form (FUNCTION ARGS...), for evaluated.
LISP callForm(const char* function, LISP args = NIL);

// A symbol or string as text; "" for NIL or anything else.
std::string lispString(LISP x);

// The signal dispositions of the process, kept across Festival's calls: the
// calls the engine makes were seen to install no handler, but Festival's
// interpreter has handlers of its own for its read-eval-print loop, and the
// worker's bounds depend on its own (SIGXCPU). Whatever Festival sets while
// one lives is undone when it ends.
class SignalDispositions {
 public:
  SignalDispositions();
  ~SignalDispositions();
  SignalDispositions(const SignalDispositions&) = delete;
  SignalDispositions& operator=(const SignalDispositions&) = delete;

 private:
  struct sigaction actions_[NSIG];
  bool saved_[NSIG] = {};
};

// The Scheme heap of a process that speaks, in cells of 24 bytes, all of
// them written when Festival starts (24 MB, some 25 ms). The Russian voice's
// lexicon does not load in 700,000 cells; each holder loads one voice only.
inline constexpr int kFestivalHeapCells = 1000000;

// The heap of the process that lists the voices, which loads none: twice
// what listing Debian's voices was seen to need.
inline constexpr int kFestivalListingHeapCells = 100000;

// Starts Festival in this process, once: the interpreter with a heap of
// `heapCells`, the engine's own Scheme functions, and only the Scheme files
// that find the voices. Later calls return the first one's result.
bool festivalStarted(int heapCells);

// The rest of Festival's Scheme (text analysis, lexicons, synthesis), once,
// after festivalStarted, and Festival's default voice selected as its own
// start-up leaves it. Later calls return the first one's result.
bool festivalReady();

// The symbols that a rule of any letter-to-sound ruleset defined in this
// process rewrites (see FestivalLetters).
const std::vector<std::string>& ruleLetters();

// The value of (zo.scale_targets), festival_targets.h's shapeTargets, to put
// on after_analysis_hooks.
LISP targetScaleHook();

}  // namespace zo::worker
