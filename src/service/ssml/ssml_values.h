// The values of SSML's prosody, emphasis and break attributes as numbers:
// multipliers of the rate, pitch and volume in effect, and lengths of
// silence. A value these functions cannot read gives std::nullopt, which the
// reader takes as an attribute not given (SSML processors ignore what they
// cannot use). Pure; any thread.
//
// The named values are this service's choice (SSML leaves them to the
// processor):
//   rate    x-slow 0.5, slow 0.75, medium 1, fast 1.25, x-fast 1.75
//   pitch   x-low 0.75, low 0.875, medium 1, high 1.125, x-high 1.25
//   volume  silent 0, x-soft 0.25 (-12 dB), soft 0.5 (-6 dB), medium 1,
//           loud 1.41 (+3 dB), x-loud 2 (+6 dB)
//   break   none 0, x-weak 100, weak 250, medium 500, strong 750,
//           x-strong 1250 ms (as common SSML processors pause)
//   emphasis (rate, pitch, volume)  strong (0.85, 1.15, 1.41),
//           moderate (0.92, 1.08, 1.19), none (1, 1, 1),
//           reduced (1.1, 0.95, 0.71)
// "default" is 1 for rate, pitch and volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zo::service::ssml {

// Bounds of one multiplier and of the product of nested spans: each is
// clamped into [kMinMultiplier, kMaxMultiplier] (a volume into [0,
// kMaxMultiplier]), so no nesting gives an infinite or vanishing rate.
inline constexpr double kMinMultiplier = 1.0 / 16.0;
inline constexpr double kMaxMultiplier = 16.0;

// The longest break: a longer `time` is cut to it (as cloud services cut
// theirs), so one element cannot ask for hours of silence.
inline constexpr std::uint32_t kMaxBreakMilliseconds = 10'000;

// A named value, "N%" (N/100 of the rate in effect), "+N%" / "-N%"
// (1 +- N/100), or a bare non-negative number (a multiplier, as in SSML 1.0).
std::optional<double> rateMultiplier(std::string_view value);

// A named value, "+N%" / "-N%", "+Nst" / "-Nst" (semitones: 2^(N/12)) or
// "N%". Hertz ("200Hz", "+20Hz") need the voice's own pitch and are not read.
std::optional<double> pitchMultiplier(std::string_view value);

// A named value, "+NdB" / "-NdB" (10^(N/20)), "+N%" / "-N%", "N%", or a bare
// number from 0 to 100 (SSML 1.0's scale, 100 the default loudness).
std::optional<double> volumeMultiplier(std::string_view value);

// `time`: "250ms", "2s", "1.5s" (white space around is allowed), rounded to
// the nearest millisecond and cut to kMaxBreakMilliseconds.
std::optional<std::uint32_t> breakTime(std::string_view value);

// `strength`: none, x-weak, weak, medium, strong, x-strong.
std::optional<std::uint32_t> breakStrength(std::string_view value);

struct Emphasis {
  double rate = 1.0;
  double pitch = 1.0;
  double volume = 1.0;
};

// `level`: strong, moderate, none, reduced; absent is moderate.
std::optional<Emphasis> emphasisLevel(std::string_view value);

// `value` clamped into the multiplier bounds (`allowZero`: down to 0, for
// volume, which may fade to silence).
double clampMultiplier(double value, bool allowZero);

}  // namespace zo::service::ssml
