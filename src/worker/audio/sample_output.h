// Hands an engine's samples to an AudioSink, through libsonic when the
// voice cannot reach the requested pitch or speed by itself.
//
// A shift of the samples changes pitch without changing duration, and a
// change of speed changes duration without changing pitch; a rendering
// that needs neither passes its samples on untouched. Used by the worker's
// one thread, one instance per rendering.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <sonic.h>
}

#include "worker/audio/audio_sink.h"

namespace zo::worker {

class SampleOutput {
 public:
  // `pitchShift` multiplies the F0 of the samples, `speed` divides their
  // duration; 1 leaves each as it is.
  SampleOutput(AudioSink& sink, float pitchShift, float speed = 1.0f)
      : sink_(sink), pitchShift_(pitchShift), speed_(speed) {}
  SampleOutput(const SampleOutput&) = delete;
  SampleOutput& operator=(const SampleOutput&) = delete;
  ~SampleOutput();

  // Appends `samples` (which it may reuse as scratch) played at `rate`.
  void append(std::vector<std::int16_t>& samples, std::uint32_t rate);

  // Sends what the shifter still holds, at the end of the rendering.
  void finish();

 private:
  void drain();

  AudioSink& sink_;
  float pitchShift_;
  float speed_;
  sonicStream shifter_ = nullptr;  // made at the first samples, knowing their rate
  std::uint32_t rate_ = 0;
  std::vector<std::int16_t> shifted_;
};

}  // namespace zo::worker
