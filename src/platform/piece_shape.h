// Shaping one rendered piece of a longer text so that pieces join without a
// click or a doubled pause. A piece is rendered either with a short word of
// the next sentence appended (whose onset marks where the engine's pause
// between the sentences ends) or as one of an engine's own utterances, which
// begin with a pause of their own. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zo::platform {

// Shapes the samples of one rendered piece in place for joining: when
// `hasLookahead`, the appended word and what follows it are cut off at the
// end of the pause before it; when `trimLead`, the silence before the first
// sound is removed. Samples quieter than kSilence count as silence. A piece
// with no sound is left as it is.
void shapePiece(std::vector<std::int16_t>& samples, std::uint32_t sampleRate, bool trimLead,
                bool hasLookahead);

inline constexpr int kSilence = 300;  // about -40 dB of full scale

}  // namespace zo::platform
