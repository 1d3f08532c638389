// The synthesizer backed by engine worker processes.
#pragma once

#include <string>

#include "service/render/speech_synthesizer.h"

namespace zo::service {

// A synthesizer whose renderings run in workers started from `workerPath`.
// At most `maxWorkers` workers run at once (0: the number of processors this
// process may run on). The first starts at once and reads the catalogue; more
// start on demand, and those left idle for a while stop again. A long text
// is rendered in pieces on several workers side by side, each speaking the
// engine's own sentences of one range of the text, which they all share
// (held once, with the utterance), and joined (see piece_split.h,
// joined_rendering.h); its callback still sees one rendering's buffers, in
// order. The synthesizer
// and its threads live until the process ends: it is never destroyed.
//
// When the machine runs short (descriptors, processes, threads or memory), a
// rendering waits for a worker that can take it and fails, alone, only when
// no worker runs and none can start. A worker that ends while idle is reaped
// at once, and a rendering it had not begun goes to a fresh worker; one that
// ends during a rendering fails that rendering only. No exception leaves a
// pool thread, and a thread that cannot be made leaves the work to the others.
//
// Waits until the first worker has listed the voices (or failed to), and
// returns nullptr when no engine can start from `workerPath`: the executable
// is missing or cannot run, it ends or answers nonsense before listing its
// voices, or it lists none. `problem` then holds one line that says which.
// A list that could not be read for a passing reason (descriptors, processes
// or memory short at that moment) does not count: the synthesizer is
// returned, and reads the list again when it is next needed. Called once, at
// start-up, from any thread; the synthesizer it returns, from any thread.
SpeechSynthesizer* startEngineSynthesizer(std::string workerPath, std::string& problem,
                                          unsigned maxWorkers = 0);

}  // namespace zo::service
