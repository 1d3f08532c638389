#include "platform/piece_shape.h"

#include <algorithm>
#include <cstdlib>

namespace zo::platform {

namespace {

// A silent run at least this long separates two sounds; shorter dips are
// part of one sound (a stop's closure inside the appended word is longer
// than a vowel's dips, and the word has none).
constexpr std::uint32_t kMinPauseMs = 10;
// Cuts keep this much silence before a sound, so a soft onset stays whole.
constexpr std::uint32_t kMarginMs = 5;
// Length of the fade at each cut.
constexpr std::uint32_t kFadeMs = 2;

std::size_t msToSamples(std::uint32_t ms, std::uint32_t rate) {
  return static_cast<std::size_t>(rate) * ms / 1000;
}

bool loud(std::int16_t s) { return std::abs(static_cast<int>(s)) > kSilence; }

void fade(std::int16_t* samples, std::size_t count, bool in) {
  for (std::size_t i = 0; i < count; ++i) {
    double gain = static_cast<double>(in ? i : count - 1 - i) / static_cast<double>(count);
    samples[i] = static_cast<std::int16_t>(samples[i] * gain);
  }
}

}  // namespace

void shapePiece(std::vector<std::int16_t>& samples, std::uint32_t sampleRate, bool trimLead,
                bool hasLookahead) {
  const std::size_t margin = msToSamples(kMarginMs, sampleRate);
  const std::size_t fadeLength = std::max<std::size_t>(1, msToSamples(kFadeMs, sampleRate));
  if (hasLookahead) {
    // The appended word is the last sound; its start is the end of the last
    // pause before it.
    const std::size_t minPause = msToSamples(kMinPauseMs, sampleRate);
    auto lastLoud = std::find_if(samples.rbegin(), samples.rend(), loud);
    std::size_t i = static_cast<std::size_t>(samples.rend() - lastLoud);  // one past the word
    std::size_t quiet = 0, wordStart = 0;
    bool found = false;
    while (i > 0) {
      --i;
      if (!loud(samples[i])) {
        if (++quiet >= minPause) {
          wordStart = i + quiet;
          found = true;
          break;
        }
      } else {
        quiet = 0;
      }
    }
    if (found) {
      // Keep the pause: it runs back from the word to the sentence's last sound.
      std::size_t cut = wordStart > margin ? wordStart - margin : 0;
      samples.resize(cut);
      std::size_t n = std::min(fadeLength, samples.size());
      fade(samples.data() + samples.size() - n, n, false);
    }
  }
  if (trimLead) {
    auto firstLoud = std::find_if(samples.begin(), samples.end(), loud);
    if (firstLoud != samples.end()) {
      std::size_t begin = static_cast<std::size_t>(firstLoud - samples.begin());
      begin = begin > margin ? begin - margin : 0;
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(begin));
      std::size_t n = std::min(fadeLength, samples.size());
      fade(samples.data(), n, true);
    }
  }
}

}  // namespace zo::platform
