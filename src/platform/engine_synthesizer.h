// The synthesizer backed by engine worker processes.
#pragma once

#include <string>

#include "platform/speech_synthesizer.h"

namespace zo::platform {

// A synthesizer whose renderings run in workers started from `workerPath`.
// At most `maxWorkers` workers run at once (0: the number of online
// processors); they are started on demand, and each rendering runs in one
// worker. The synthesizer and its threads live until the process ends: it is
// never destroyed.
SpeechSynthesizer& makeEngineSynthesizer(std::string workerPath, unsigned maxWorkers = 0);

}  // namespace zo::platform
