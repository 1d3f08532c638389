// The Festival engine: the recorded and HTS voices of Festival's packages.
//
// Festival is one Scheme interpreter per process. The catalogue
// (festival_catalogue.h) is read in a short-lived child process with a small
// heap: the voices Festival finds on its voice path, described by their own
// declarations. For speaking, the worker starts Festival as its own start-up
// does (festival_scheme.h; without a user's or the site's start-up files),
// and a voice's renderings run in its holder (festival_holder.h), a child
// process forked from that state that loads the voice and renders
// (festival_rendering.h): no voice's state reaches the worker or another
// voice, and a crash in Festival ends only the holder (the rendering
// fails). Request text reaches Festival only as string data, in
// utterances of tokens the engine builds itself: nothing of a request is
// ever read or evaluated as Scheme. A text is spoken one utterance at a time,
// cut where Festival's own end-of-utterance rule ends one, as its tts does,
// or where one grows past kMaxFestivalUtteranceWords.
//
// ZO_FESTIVAL_VOICE_PATH, when set, is the one folder Festival looks for
// voices in (laid out as Festival's own: <language>/<voice>/festvox/); tests
// point it at folders with fewer voices, or none.
#pragma once

#include <memory>

#include "worker/speech_engine.h"

namespace zo::worker {

std::unique_ptr<SpeechEngine> makeFestivalEngine();

}  // namespace zo::worker
