// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>

#include "worker/festival/festival_targets.h"

#include <algorithm>
#include <vector>

// Festival's own contour of the targets (its intonation module).
void targets_to_f0(EST_Relation& targ, EST_Track& f0, const float shift);

namespace zo::worker {

namespace {

// The F0 factor of the rendering under way, for shapeTargets, and whether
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

}  // namespace

LISP shapeTargets(LISP lutt) {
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

void setTargetShaping(double factor, bool uniSyn) {
  gTargetScale = factor;
  gUniSyn = uniSyn;
}

}  // namespace zo::worker
