// The Festival engine: the recorded and HTS voices of Festival's packages.
//
// Festival is one Scheme interpreter per process. It starts when the
// catalogue is first asked for or a voice first speaks, reading only the
// Scheme files it needs to find its voices (never a user's or the site's own
// start-up files); each voice is loaded when it first speaks. The voices are
// those Festival finds on its voice path, described by the voices' own
// declarations. Request text reaches Festival only as string data, in
// utterances of tokens the engine builds itself: nothing of a request is
// ever read or evaluated as Scheme. A text is spoken one utterance at a time,
// cut where Festival's own end-of-utterance rule ends one, as its tts does.
//
// ZO_FESTIVAL_VOICE_PATH, when set, is the one folder Festival looks for
// voices in (laid out as Festival's own: <language>/<voice>/festvox/); tests
// point it at folders with fewer voices, or none.
#pragma once

#include <memory>

#include "platform/worker/speech_engine.h"

namespace zo::platform::worker {

std::unique_ptr<SpeechEngine> makeFestivalEngine();

}  // namespace zo::platform::worker
