// The espeak-ng engine: about 130 languages of formant synthesis at 22050 Hz.
//
// espeak-ng keeps its state in process globals, so a worker holds at most one
// EspeakEngine and drives it from one thread. It starts on first use.
#pragma once

#include <memory>

#include "worker/speech_engine.h"

namespace zo::worker {

std::unique_ptr<SpeechEngine> makeEspeakEngine();

}  // namespace zo::worker
