/*
 * Finds where sound begins by amplitude, erases the samples before it bar a short margin, and
 * ramps up what is left from zero, all in the caller's vector.
 */
#include "worker/audio/piece_shape.h"

#include <algorithm>
#include <cstdlib>

namespace zo::worker {

namespace {

// A cut keeps this much of the lead before the first sound.
constexpr std::uint32_t kMarginMs = 5;
// Length of the fade at the cut.
constexpr std::uint32_t kFadeMs = 2;

std::size_t msToSamples(std::uint32_t ms, std::uint32_t rate) {
  return static_cast<std::size_t>(rate) * ms / 1000;
}

bool loud(std::int16_t s) { return std::abs(static_cast<int>(s)) > kSilence; }

}  // namespace

std::size_t cutLead(std::vector<std::int16_t>& samples, std::uint32_t sampleRate, std::size_t lead) {
  if (lead >= samples.size()) return 0;
  const std::size_t margin = msToSamples(kMarginMs, sampleRate);
  // At 22050 Hz the margin is 110 samples: a lead of 1000 removes 890, and one of 110 or less
  // removes none.
  const std::size_t begin = lead > margin ? lead - margin : 0;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(begin));
  // Never 0, which the gain divides by: the lead lies inside the audio, so at least one sample is
  // left after the erase.
  const std::size_t fadeLength = std::min(std::max<std::size_t>(1, msToSamples(kFadeMs, sampleRate)), samples.size());
  for (std::size_t i = 0; i < fadeLength; ++i) {
    double gain = static_cast<double>(i) / static_cast<double>(fadeLength);
    samples[i] = static_cast<std::int16_t>(samples[i] * gain);
  }
  return begin;
}

std::size_t trimLeadingSilence(std::vector<std::int16_t>& samples, std::uint32_t sampleRate) {
  auto firstLoud = std::find_if(samples.begin(), samples.end(), loud);
  if (firstLoud == samples.end()) return 0;
  return cutLead(samples, sampleRate, static_cast<std::size_t>(firstLoud - samples.begin()));
}

}  // namespace zo::worker
