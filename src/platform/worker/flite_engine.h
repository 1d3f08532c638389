// The flite engine: English voices recorded from the CMU ARCTIC speakers.
//
// slt, awb and rms are statistical parametric voices and kal16 a diphone
// voice, all at 16 kHz; kal is the same diphone voice at 8 kHz. The voices
// are registered on first use. Per-utterance settings go into each
// utterance's own features, so the registered voices never change.
#pragma once

#include <memory>

#include "platform/worker/speech_engine.h"

namespace zo::platform::worker {

std::unique_ptr<SpeechEngine> makeFliteEngine();

}  // namespace zo::platform::worker
