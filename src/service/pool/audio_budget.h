// The audio one rendering may produce, shared by the pieces it is rendered in.
//
// A reply holds its rendering's audio several times over (the samples, the
// WAV in base64, the reply line), so the audio bounds the service's memory.
// No text within the length limit needs more than half an hour: the longest
// found were 2,000 characters of symbols ("%" is read "per cent") or of
// amounts of money read by flite at half speed, 1,900 to 2,300 s, and
// espeak-ng's Han characters, digits and spelled letters, up to 1,600 s. But
// some espeak-ng voices read every combining mark aloud, or name every emoji
// at length: 2,000 letters with 29 marks each would last four hours. Such a
// rendering stops at kMaxRenderingSeconds and fails.
//
// take() may be called from any thread: the pieces of one rendering run on
// several of the synthesizer's threads at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace zo::service {

// One hour: above anything measured for an accepted text, and some 160 MB of
// samples at espeak-ng's 22050 Hz.
inline constexpr double kMaxRenderingSeconds = 3600.0;

class AudioBudget {
 public:
  explicit AudioBudget(double seconds = kMaxRenderingSeconds)
      : leftMicroseconds_(static_cast<std::int64_t>(seconds * 1e6)) {}

  AudioBudget(const AudioBudget&) = delete;
  AudioBudget& operator=(const AudioBudget&) = delete;

  // Takes `frames` frames at `sampleRate` (> 0) from the budget. False when
  // they do not fit in what is left, and from then on for every caller: the
  // rendering is over its budget and must fail.
  bool take(std::uint64_t frames, double sampleRate) {
    const auto cost = static_cast<std::int64_t>(static_cast<double>(frames) * 1e6 / sampleRate);
    return leftMicroseconds_.fetch_sub(cost, std::memory_order_relaxed) - cost >= 0;
  }

 private:
  std::atomic<std::int64_t> leftMicroseconds_;
};

}  // namespace zo::service
