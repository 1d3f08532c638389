// What to say and how: the text, the voice, the speaking rate and the pitch,
// and the controls that shape its audio inside the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wire/speech_controls.h"

namespace zo::wire {
struct SpeechVoice;
}  // namespace zo::wire

namespace zo::service {

class RenderingStop;

// Speaking rate scale: 0.0 is half the voice's normal speed, 0.5 its normal
// speed, 1.0 twice it (speed factor 4^(rate - 0.5)).
inline constexpr float kMinimumSpeechRate = 0.0f;
inline constexpr float kMaximumSpeechRate = 1.0f;
inline constexpr float kDefaultSpeechRate = 0.5f;

// An utterance without a voice is spoken by the voice for this language.
inline constexpr std::string_view kDefaultVoiceLanguage = "en-US";

struct SpeechUtterance {
  std::string text;
  // The voice to speak with; nullptr speaks with the default voice. Points
  // into the synthesizer's catalogue, which outlives every utterance.
  const wire::SpeechVoice* voice = nullptr;
  float rate = kDefaultSpeechRate;
  float pitchMultiplier = 1.0f;
  // Whether the rendering's end buffer carries the marks of its words and
  // sentences (AudioBuffer::marks).
  bool boundaries = false;
  // The sample rate of the audio; 0 gives the voice's own.
  std::uint32_t sampleRate = 0;
  // Edits of the audio at the words of `text` (breaks, prosody spans and
  // points, in byte offsets of `text`: speech_controls.h), made without
  // cutting the text into utterances; valid for the text (validControls),
  // or the rendering fails. Points come back as kPoint marks on the end
  // buffer, whether or not `boundaries` is asked.
  wire::SpeechControls controls;
  // Released with the utterance, once every piece and the capture are done
  // with it: the request's charge among the texts in flight
  // (texts_in_flight.h), or nothing.
  std::shared_ptr<void> hold;
  // Pulled when the request is cancelled (rendering_stop.h); null when it
  // cannot be.
  std::shared_ptr<RenderingStop> stop;
};

// The speed factor for a rate: 4^(rate - 0.5).
double speedFactor(float rate);

}  // namespace zo::service
