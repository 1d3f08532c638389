// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>
#include <setjmp.h>

#include "worker/festival/festival_scheme.h"

#include "worker/festival/festival_mapping.h"
#include "worker/festival/festival_overlap.h"
#include "worker/festival/festival_targets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zo::worker {

namespace {

// Every symbol a rule of a letter-to-sound ruleset rewrites (what stands
// between its brackets, a set named there as its members), of every ruleset
// defined in this process, and Festival's own definition of rulesets.
std::vector<std::string> gRuleLetters;
LISP gDefineRuleset = NIL;

std::optional<std::string> symbolName(LISP x) {
  if (x == NIL || !(SYMBOLP(x) || TYPEP(x, tc_string))) return std::nullopt;
  return std::string(get_c_string(x));
}

// Records what the rules of (lts.ruleset NAME SETS RULES) rewrite. Reads the
// forms, evaluates none of them, and raises no Festival error: it only
// walks cells it has checked.
void noteRuleLetters(LISP args) {
  LISP sets = CONSP(args) && CONSP(cdr(args)) ? car(cdr(args)) : NIL;
  LISP rules = CONSP(args) && CONSP(cdr(args)) && CONSP(cdr(cdr(args))) ? car(cdr(cdr(args))) : NIL;
  for (LISP r = rules; CONSP(r); r = cdr(r)) {
    bool inside = false;
    for (LISP x = car(r); CONSP(x); x = cdr(x)) {
      const std::optional<std::string> name = symbolName(car(x));
      if (!name) continue;
      if (!inside) {
        inside = *name == "[";
        continue;
      }
      if (*name == "]") break;
      LISP set = NIL;
      for (LISP l = sets; CONSP(l) && set == NIL; l = cdr(l))
        if (CONSP(car(l)) && symbolName(car(car(l))) == name) set = cdr(car(l));
      if (set == NIL) gRuleLetters.push_back(*name);
      for (LISP m = set; CONSP(m); m = cdr(m))
        if (std::optional<std::string> member = symbolName(car(m))) gRuleLetters.push_back(*member);
    }
  }
}

// (lts.ruleset NAME SETS RULES), which Festival evaluates from its voices'
// own files: records what the rules rewrite, then defines the ruleset as
// Festival does, from a frame that holds only cells (Festival may raise).
LISP recordRuleset(LISP args, LISP env) {
  noteRuleLetters(args);
  return leval(cons(gDefineRuleset, args), env);
}

struct Evaluation {
  LISP form;
  LISP value;
};

void evaluate(void* context) {
  auto* e = static_cast<Evaluation*>(context);
  e->value = leval(e->form, NIL);
}

// What festivalStarted and festivalReady found, once each.
struct Progress {
  bool tried = false;
  bool ok = false;
};
Progress gStarted, gReady;

}  // namespace

bool guardedCall(void (*body)(void* context), void* context) {
  jmp_buf* const outer = est_errjmp;
  const long outerOk = errjmp_ok;
  jmp_buf here;
  est_errjmp = &here;
  errjmp_ok = 1;
  volatile bool ok = false;
  if (setjmp(here) == 0) {
    body(context);
    ok = true;
  }
  est_errjmp = outer;
  errjmp_ok = outerOk;
  return ok;
}

bool evaluated(LISP form, LISP* value) {
  Evaluation e{form, NIL};
  if (!guardedCall(evaluate, &e)) return false;
  if (value != nullptr) *value = e.value;
  return true;
}

LISP callForm(const char* function, LISP args) { return cons(rintern(function), args); }

std::string lispString(LISP x) {
  // get_c_string raises an error for anything else (a number).
  if (x == NIL || !(SYMBOLP(x) || TYPEP(x, tc_string))) return {};
  return get_c_string(x);
}

SignalDispositions::SignalDispositions() {
  for (int s = 1; s < NSIG; ++s) saved_[s] = ::sigaction(s, nullptr, &actions_[s]) == 0;
}

SignalDispositions::~SignalDispositions() {
  for (int s = 1; s < NSIG; ++s) {
    if (!saved_[s]) continue;
    struct sigaction now;
    if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler != actions_[s].sa_handler)
      ::sigaction(s, &actions_[s], nullptr);
  }
}

bool festivalStarted(int heapCells) {
  if (gStarted.tried) return gStarted.ok;
  gStarted.tried = true;
  SignalDispositions keep;
  festival_initialize(0, heapCells);
  // No handler outside guardedCall: an error raised there ends the process
  // (Festival's own exit), rather than jumping to a handler that has gone.
  est_errjmp = nullptr;
  errjmp_ok = 0;
  init_subr_1("zo.scale_targets", shapeTargets, "(zo.scale_targets UTT)\n  Scale the F0 targets of UTT.");
  boundUniSynMapping();
  boundUniSynWave();
  // Before any voice's rules are read: what they cover is known from the
  // rules themselves, never by trying a request's letters on them. Only the
  // value of Festival's name changes: defining a built-in anew under it
  // leaves Festival's description of the old one to the collector, which
  // frees it though it is no string of the heap (the worker aborted).
  gDefineRuleset = symbol_value(rintern("lts.ruleset"), NIL);
  if (gDefineRuleset != NIL) {
    setvar(rintern("zo.lts.ruleset"), gDefineRuleset, NIL);
    init_fsubr("zo.record_ruleset", recordRuleset,
               "(zo.record_ruleset NAME SETS RULES)\n  Define a letter-to-sound ruleset.");
    setvar(rintern("lts.ruleset"), symbol_value(rintern("zo.record_ruleset"), NIL), NIL);
  }
  LISP siod = NIL;
  gStarted.ok =
      evaluated(callForm("path-append", cons(siod_get_lval("datadir", nullptr), cons(strintern("siod.scm"), NIL))),
                &siod) &&
      evaluated(callForm("load", cons(siod, NIL)));
  if (gStarted.ok) {
    if (const char* path = std::getenv("ZO_FESTIVAL_VOICE_PATH"))
      setvar(rintern("voice-path"), cons(strintern(path), NIL), NIL);
    gStarted.ok = evaluated(callForm("require", cons(quote(rintern("voices")), NIL)));
  }
  return gStarted.ok;
}

bool festivalReady() {
  if (!festivalStarted(kFestivalHeapCells)) return false;
  if (gReady.tried) return gReady.ok;
  gReady.tried = true;
  SignalDispositions keep;
  gReady.ok = true;
  for (const char* file : {"cstr", "festival", "module_description", "synthesis", "intonation", "duration",
                           "lexicons", "pauses", "pos", "phrase", "postlex", "languages", "token", "tts"}) {
    if (!evaluated(callForm("require", cons(quote(rintern(file)), NIL)))) {
      gReady.ok = false;
      return false;
    }
  }
  // Festival's own start-up ends by selecting its default voice, and some
  // voices build on what that leaves set (the Indian voices on its
  // Int_Method, without which they crash).
  LISP defaultVoice = siod_get_lval("voice_default", nullptr);
  if (defaultVoice != NIL) gReady.ok = evaluated(cons(defaultVoice, NIL));
  return gReady.ok;
}

const std::vector<std::string>& ruleLetters() { return gRuleLetters; }

LISP targetScaleHook() { return symbol_value(rintern("zo.scale_targets"), NIL); }

}  // namespace zo::worker
