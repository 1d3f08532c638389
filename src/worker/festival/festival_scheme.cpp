// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>
#include <setjmp.h>

#include "worker/festival/festival_scheme.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zo::worker {

namespace {

// The F0 factor of the rendering under way, for scaleTargets, and whether
// its voice synthesises with UniSyn (boundPitchmarks).
double gTargetScale = 1.0;
bool gUniSyn = false;

// A target is never raised above kHighestTargetHz: Festival's diphone
// synthesis fails the whole utterance on F0 much higher (czech_krb, whose
// own F0 is about 250 Hz, failed at twice it).
constexpr float kHighestTargetHz = 500.0f;

// What UniSyn's pitchmarks are made with (Festival's UniSyn module and its
// synthesis.scm): the F0 contour's frame shift (targets_to_f0), the F0 of
// the pitchmarks placed after the contour's end (us_f0_to_pitchmarks), and
// how far past the last segment's end they go (pm_end).
constexpr float kContourShift = 0.01f;
constexpr float kDefaultF0 = 100.0f;
constexpr double kPitchmarksPastEnd = 0.02;

// Whether UniSyn's f0_to_pitchmarks would write past the end of its
// pitchmark array for the contour `fz` and the end `targetEnd`: it makes
// room for the contour's highest F0 over the utterance's length, plus 10,
// and then places pitchmarks at kDefaultF0 from the contour's end (the
// last target) to `targetEnd` without looking at that room. This follows
// its arithmetic step by step, in its types, counting instead of writing.
bool pitchmarksOverflow(EST_Track& fz, float targetEnd) {
  const int frames = fz.num_frames();
  if (frames < 1) return false;
  std::vector<float> f0(static_cast<std::size_t>(frames));
  float highest = 0.0f;
  for (int i = 0; i < frames; ++i) {
    float a = fz.a_no_check(i);
    if (a < 0) a = 0;
    if (a > 500 && i > 0) a = f0[static_cast<std::size_t>(i - 1)];
    f0[static_cast<std::size_t>(i)] = a;
    highest = std::max(highest, a);
  }
  const float fzEnd = fz.end();
  const int room = int(highest * std::max(fzEnd, targetEnd)) + 10;
  float t1 = 0.0f;
  float f1 = f0[0];
  double area = 0.5;
  int placed = 0;
  for (int i = 0; i < frames; ++i) {
    const float t2 = fz.t(i);
    const float f2 = f0[static_cast<std::size_t>(i)];
    area += (t2 - t1) * 0.5 * (f1 + f2);
    while (area >= 1.0 && placed < room) {
      area -= 1.0;
      ++placed;
    }
    t1 = t2;
    f1 = f2;
  }
  const float defaultShift = 1.0 / kDefaultF0;
  if (targetEnd > fzEnd)
    for (; t1 < targetEnd; ++placed) t1 = t1 + defaultShift;
  return placed > room;
}

// Festival's own contour of the targets (the Speech Tools' intonation code).
}  // namespace
}  // namespace zo::worker
void targets_to_f0(EST_Relation& targ, EST_Track& f0, const float shift);
namespace zo::worker {
namespace {

// Keeps UniSyn within its pitchmark array (pitchmarksOverflow): a contour
// that stays well under kDefaultF0 with a long pause after its last target
// (a low voice, a lowered pitch, a slow rate) wrote past it and corrupted
// the heap (ked_diphone at rate 0.0 and pitch 0.75 aborted, and the
// renderings after one that did not varied). For such an utterance a target
// at the pitchmarks' end, at the last target's F0, carries the contour
// there, and no pitchmark is placed past it; any other is left as it is.
// Festival raises no error in here: every item read has its features.
void boundPitchmarks(EST_Utterance* u) {
  EST_Relation* targets = u->relation("Target");
  EST_Item* last = u->relation("Segment")->tail();
  if (targets->head() == nullptr || last == nullptr || !last->f_present("end")) return;
  EST_Item* finalTarget = nullptr;
  for (EST_Item* s = first_leaf(targets->head()); s != nullptr; s = next_leaf(s)) {
    if (!s->f_present("pos") || !s->f_present("f0")) return;
    finalTarget = s;
  }
  // As synthesis.scm computes pm_end, in Scheme's doubles.
  const auto targetEnd = static_cast<float>(static_cast<double>(last->F("end")) + kPitchmarksPastEnd);
  // Held by pointer: a frame Festival might leave by longjmp holds no object
  // with a destructor.
  EST_Track* contour = new EST_Track;
  targets_to_f0(*targets, *contour, kContourShift);
  const bool overflows = pitchmarksOverflow(*contour, targetEnd);
  delete contour;
  if (!overflows) return;
  if (last->as_relation("Target") == nullptr) targets->append(last);
  EST_Item* carried = append_daughter(last, "Target");
  carried->set("f0", finalTarget->F("f0"));
  carried->set("pos", targetEnd);
}

// (zo.scale_targets UTT): multiplies the F0 of every target of UTT by
// gTargetScale, then keeps UniSyn's pitchmarks within bounds. Run from
// after_analysis_hooks, once the targets are made and before the diphones
// are joined to them. It raises no Festival error: every feature it reads
// it has checked is there.
LISP scaleTargets(LISP lutt) {
  EST_Utterance* u = get_c_utt(lutt);
  if (!u->relation_present("Target")) return lutt;
  if (gTargetScale != 1.0) {
    auto scaled = [](float f0) {
      const float to = static_cast<float>(f0 * gTargetScale);
      if (to > kHighestTargetHz && to > f0) return std::max(f0, kHighestTargetHz);
      return to;
    };
    for (EST_Item* t = u->relation("Target")->head(); t != nullptr; t = inext(t)) {
      if (t->f_present("f0")) t->set("f0", scaled(t->F("f0")));
      for (EST_Item* d = idown(t); d != nullptr; d = inext(d))
        if (d->f_present("f0")) d->set("f0", scaled(d->F("f0")));
    }
  }
  if (gUniSyn && u->relation_present("Segment")) boundPitchmarks(u);
  return lutt;
}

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
  init_subr_1("zo.scale_targets", scaleTargets, "(zo.scale_targets UTT)\n  Scale the F0 targets of UTT.");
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

void setTargetShaping(double factor, bool uniSyn) {
  gTargetScale = factor;
  gUniSyn = uniSyn;
}

LISP targetScaleHook() { return symbol_value(rintern("zo.scale_targets"), NIL); }

}  // namespace zo::worker
