// Keeps UniSyn's mapping of an utterance's target pitchmarks onto the
// pitchmarks of its diphones (Festival's us_mapping) within the diphones'
// pitchmarks.
//
// Include festival_symbols.h first, then Festival's headers, then this.
// Used by the one thread of a process that touches Festival.
#pragma once

namespace zo::worker {

// Gives Festival's name us_mapping a mapping that reads no pitchmark past
// the diphones' last and maps no target pitchmark past it, and that is
// otherwise Festival's own (boundedMapping in the .cpp). Call once, after
// festival_initialize and before any voice renders.
void boundUniSynMapping();

}  // namespace zo::worker
