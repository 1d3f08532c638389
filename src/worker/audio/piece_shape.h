// Shaping the audio of one of an engine's utterances so that utterances join
// without a doubled pause: each one begins with a pause of its own, which
// the utterance before it already ends with. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zo::worker {

// Removes, in place, the `lead` samples before the first sound of
// `samples`, less a few milliseconds so that a soft onset stays whole,
// fading in at the cut so that it cannot click; returns how many samples it
// removed (none when `lead` is past the end).
std::size_t cutLead(std::vector<std::int16_t>& samples, std::uint32_t sampleRate, std::size_t lead);

// cutLead up to the first sample louder than kSilence, for audio whose
// first sound nothing else marks. Audio with no sound is left as it is.
std::size_t trimLeadingSilence(std::vector<std::int16_t>& samples, std::uint32_t sampleRate);

inline constexpr int kSilence = 300;  // about -40 dB of full scale

}  // namespace zo::worker
