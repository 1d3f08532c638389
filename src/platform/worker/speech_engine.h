// One speech engine as the worker drives it.
//
// An engine lists its voices and renders one text at a time into an
// AudioSink. Engines start lazily: nothing is loaded until the first call.
// The worker is single-threaded, and so are its engines.
#pragma once

#include <string>
#include <vector>

#include "platform/speech_voice.h"
#include "platform/worker/audio_sink.h"

namespace zo::platform::worker {

struct SpeakSettings {
  double speedFactor = 1.0;      // 0.5 to 2: the voice's normal speed times this
  double pitchMultiplier = 1.0;  // 0.5 to 2: the voice's normal F0 times this
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // The engine's prefix of catalogue identifiers, e.g. "flite".
  virtual const char* name() const = 0;

  // The engine's voices in catalogue order; identifiers carry the prefix.
  // Empty when the engine cannot start.
  virtual const std::vector<SpeechVoice>& voices() = 0;

  // The CPU time that speaking one code point of text may take, for the
  // rendering's deadline (see resource_limits.h): what the engine's slowest
  // accepted texts take at the slowest rate, with room to spare.
  virtual double cpuSecondsPerCodePoint() const = 0;

  // Renders `text` (plain UTF-8 without NUL or other C0 controls) with the
  // voice whose engine key is `key` (the identifier without its prefix),
  // appending the samples to `sink`. Returns false when the key names no
  // voice or the engine reports an error; samples already appended stay
  // appended. Does not call sink.finish().
  virtual bool speak(const std::string& key, const std::string& text,
                     const SpeakSettings& settings, AudioSink& sink) = 0;
};

}  // namespace zo::platform::worker
