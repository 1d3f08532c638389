// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>

#include "worker/festival/festival_overlap.h"

#include <cmath>

namespace zo::worker {

namespace {

// Festival's own us_generate_wave.
LISP gFestivalWave = NIL;

// The target pitchmarks UniSyn made of the F0 contour (us_f0_to_pitchmarks);
// null before.
EST_Track* targetPitchmarks(EST_Utterance* u) {
  if (!u->relation_present("TargetCoef")) return nullptr;
  EST_Item* head = u->relation("TargetCoef")->head();
  if (head == nullptr || !head->f_present("coefs")) return nullptr;
  return track(head->f("coefs"));
}

// (us_generate_wave UTT FILTER OLA), in place of Festival's. At a high
// pitch (hindi_NSK_diphone at 2.0, "नमस्ते दुनिया।") UniSyn's
// f0_to_pitchmarks placed a target pitchmark at NaN; its overlap-add
// (td_synthesis) turned that time into a sample index some two billion
// samples past the signal, and wrote there: the holder crashed. Such a
// pitchmark gets the time of the one before it (0 for the first), where its
// pitch period is added again; an utterance whose pitchmarks are all
// numbers synthesises as it did. Festival may raise in its synthesis: this
// frame holds no object with a destructor.
LISP boundedWave(LISP lutt, LISP filter, LISP ola) {
  if (EST_Track* target = targetPitchmarks(get_c_utt(lutt)))
    for (int i = 0; i < target->num_frames(); ++i)
      if (!std::isfinite(target->t(i))) target->t(i) = i > 0 ? target->t(i - 1) : 0.0f;
  return leval(cons(gFestivalWave, cons(quote(lutt), cons(quote(filter), cons(quote(ola), NIL)))), NIL);
}

}  // namespace

void boundUniSynWave() {
  gFestivalWave = symbol_value(rintern("us_generate_wave"), NIL);
  if (gFestivalWave == NIL) return;
  // As for us_mapping (festival_mapping.cpp): Festival's own stays reachable
  // under a name of ours.
  setvar(rintern("zo.festival_us_generate_wave"), gFestivalWave, NIL);
  init_subr_3("zo.bounded_us_generate_wave", boundedWave,
              "(zo.bounded_us_generate_wave UTT FILTER OLA)\n  Festival's us_generate_wave, its pitchmarks all numbers.");
  setvar(rintern("us_generate_wave"), symbol_value(rintern("zo.bounded_us_generate_wave"), NIL), NIL);
}

}  // namespace zo::worker
