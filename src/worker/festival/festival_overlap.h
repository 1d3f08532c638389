// Keeps UniSyn's overlap-add of the diphones' pitch periods (Festival's
// us_generate_wave, its td_synthesis) within the signal it makes: every
// target pitchmark it adds a period at is a time.
//
// Include festival_symbols.h first, then Festival's headers, then this.
// Used by the one thread of a process that touches Festival.
#pragma once

namespace zo::worker {

// Gives Festival's name us_generate_wave a synthesis whose target
// pitchmarks are all numbers, and that is otherwise Festival's own
// (boundedWave in the .cpp). Call once, after festival_initialize and
// before any voice renders.
void boundUniSynWave();

}  // namespace zo::worker
