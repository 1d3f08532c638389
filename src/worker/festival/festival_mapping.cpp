// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>

#include "worker/festival/festival_mapping.h"

#include <limits>

// UniSyn's reading of the map us_mapping leaves in an utterance.
EST_IVector* ivector(const EST_Val& v);

namespace zo::worker {

namespace {

// Festival's own us_mapping.
LISP gFestivalMapping = NIL;

// How many pitchmarks past its last the segment_single mapping may read:
// the one after the last (the next candidate once it has reached the last),
// and for a segment that starts past the end, its start and the one after
// it.
constexpr int kPastTheEnd = 3;

// The diphones' pitchmarks, as us_unit_concat left them; null before.
EST_Track* sourcePitchmarks(EST_Utterance* u) {
  if (!u->relation_present("SourceCoef")) return nullptr;
  EST_Item* head = u->relation("SourceCoef")->head();
  if (head == nullptr || !head->f_present("coefs")) return nullptr;
  return track(head->f("coefs"));
}

// The map us_mapping made, from each target pitchmark to a pitchmark of
// the diphones; null when there is none.
EST_IVector* mapOf(EST_Utterance* u) {
  if (!u->relation_present("US_map")) return nullptr;
  EST_Item* head = u->relation("US_map")->head();
  if (head == nullptr || !head->f_present("map")) return nullptr;
  return ivector(head->f("map"));
}

// (us_mapping UTT METHOD), in place of Festival's. Its segment_single
// method, which every UniSyn voice uses, maps each target pitchmark to the
// nearest of the diphones' pitchmarks by stepping forward while the next is
// as near, and once it has reached the last it reads the one after it, past
// the end of the track: whatever earlier renderings left in that memory
// decided whether it stepped onto a pitchmark that is not there, whose
// coefficients us_generate_wave then read past their end too (lp_diphone
// rendered some utterances two ways, after other renderings). Here the
// track has pitchmarks at infinity past its last while Festival maps: never
// nearer, they are never stepped onto, and Festival's search for the
// pitchmark below a time finds what it found without them. A target
// pitchmark mapped past the last (a segment that starts past the end, a
// diphone source segment of no length) is mapped to the last. Any other
// utterance maps as it did. Festival may raise in its mapping: this frame
// holds no object with a destructor.
LISP boundedMapping(LISP lutt, LISP method) {
  EST_Utterance* u = get_c_utt(lutt);
  EST_Track* source = sourcePitchmarks(u);
  const int frames = source != nullptr ? source->num_frames() : 0;
  // A track of equal frames finds the pitchmark below a time by its shift
  // and the number of frames: padding it would move what it finds.
  const bool padded = frames > 0 && !source->equal_space();
  if (padded) {
    source->set_num_frames(frames + kPastTheEnd);
    for (int i = frames; i < frames + kPastTheEnd; ++i) source->t(i) = std::numeric_limits<float>::infinity();
  }
  LISP result = leval(cons(gFestivalMapping, cons(quote(lutt), cons(quote(method), NIL))), NIL);
  if (padded) {
    source->set_num_frames(frames);
    if (EST_IVector* map = mapOf(u))
      for (int i = 0; i < map->n(); ++i)
        if (map->a_no_check(i) >= frames) map->a_no_check(i) = frames - 1;
  }
  return result;
}

}  // namespace

void boundUniSynMapping() {
  gFestivalMapping = symbol_value(rintern("us_mapping"), NIL);
  if (gFestivalMapping == NIL) return;
  // As for lts.ruleset: only the value of Festival's name changes, and its
  // own mapping stays reachable, under a name of ours.
  setvar(rintern("zo.festival_us_mapping"), gFestivalMapping, NIL);
  init_subr_2("zo.bounded_us_mapping", boundedMapping,
              "(zo.bounded_us_mapping UTT METHOD)\n  Festival's us_mapping, within the diphones' pitchmarks.");
  setvar(rintern("us_mapping"), symbol_value(rintern("zo.bounded_us_mapping"), NIL), NIL);
}

}  // namespace zo::worker
