// The synthesizer backed by engine worker processes.
#pragma once

#include <string>

#include "platform/speech_synthesizer.h"

namespace zo::platform {

// A synthesizer whose renderings run in workers started from `workerPath`.
// At most `maxWorkers` workers run at once (0: the number of processors this
// process may run on). The first starts at once and reads the catalogue; more
// start on demand, and those left idle for a while stop again. A long text
// that arrives while workers are free is rendered in pieces on several
// workers side by side, each speaking the engine's own sentences of one
// range of the text, and joined (see utterance_split.h, joined_rendering.h);
// its callback still sees one rendering's buffers, in order. The synthesizer
// and its threads live until the process ends: it is never destroyed.
SpeechSynthesizer& makeEngineSynthesizer(std::string workerPath, unsigned maxWorkers = 0);

}  // namespace zo::platform
