// The flite engine: English voices recorded from the CMU ARCTIC speakers.
//
// slt, awb and rms are statistical parametric voices and kal16 a diphone
// voice, all at 16 kHz; kal is the same diphone voice at 8 kHz. Each voice's
// library is loaded and the voice registered on first use. A text is spoken
// one flite utterance at a time, cut where flite's own rules end one, and
// the utterances join with one pause between them. Per-utterance settings go
// into each utterance's own features, so the registered voices never change.
#pragma once

#include <memory>

#include "worker/speech_engine.h"

namespace zo::worker {

std::unique_ptr<SpeechEngine> makeFliteEngine();

}  // namespace zo::worker
