// One speech engine as the worker drives it.
//
// An engine lists its voices and renders one text at a time into an
// AudioSink. Engines start lazily: nothing is loaded until the first call.
// The worker renders on one thread, and its engines are called from that
// thread only (espeak-ng starts one of its own, which only waits: see
// child_process.h). An engine renders every request as a fresh process
// would, whatever it rendered before: one whose synthesis leaves state
// behind puts it back (espeak-ng), and the worker seeds the C library's
// random numbers, which flite's statistical voices draw their noise from,
// before each request.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "wire/speech_controls.h"
#include "wire/speech_voice.h"
#include "wire/worker_protocol.h"
#include "worker/audio/audio_sink.h"

namespace zo::worker {

struct SpeakSettings {
  double speedFactor = 1.0;      // 0.5 to 2: the voice's normal speed times this
  double pitchMultiplier = 1.0;  // 0.5 to 2: the voice's normal F0 times this
  // Words to speak as phonemes (wire/speech_controls.h), by an engine that
  // takes them; the others speak the words.
  std::span<const wire::PhonemeSpan> phonemes;
};

// Which part of a text to speak, and what to report about it. The part runs
// from the engine's first sentence that starts at or after byte `begin` to
// the first that starts at or after byte `end` (to the end of the text when
// `end` is past it). Where a sentence starts is the engine's own decision
// (its clause reader, its utterance break rule), made on the whole text.
struct SpeakRange {
  std::size_t begin = 0;
  std::size_t end = static_cast<std::size_t>(-1);
  // Receives the word and sentence marks of the audio, when not null.
  std::vector<wire::protocol::Mark>* marks = nullptr;
  // Set by the engine: the byte range of the text it spoke. begin is 0 for a
  // part that starts the text, else where its first sentence's first word
  // starts; end is the text's size, or where the first sentence not spoken
  // starts, measured the same way.
  std::size_t spokenBegin = 0;
  std::size_t spokenEnd = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // The engine's prefix of catalogue identifiers, e.g. "flite".
  virtual const char* name() const = 0;

  // Lets an engine start reading its voices while the others list theirs
  // (Festival reads them in a process of its own); voices() collects them.
  virtual void prepareVoices() {}

  // The engine's voices in catalogue order; identifiers carry the prefix.
  // Empty when the engine cannot start.
  virtual const std::vector<wire::SpeechVoice>& voices() = 0;

  // The CPU time that speaking one code point of text may take, for the
  // rendering's deadline (see resource_limits.h): what the engine's slowest
  // accepted texts take at the slowest rate, with room to spare.
  virtual double cpuSecondsPerCodePoint() const = 0;

  // The memory its renderings allocated and left allocated where the engine
  // can no longer reach it (espeak-ng's second-language translators); the
  // worker ends once this is large, for a fresh one.
  virtual std::size_t lostBytes() const { return 0; }

  // Renders `text` (plain UTF-8 without NUL or other C0 controls) with the
  // voice whose engine key is `key` (the identifier without its prefix),
  // appending the samples to `sink`. Returns false when the key names no
  // voice or the engine reports an error; samples already appended stay
  // appended. Does not call sink.finish(). By default the whole text as a
  // range (speakRange); an engine that renders a whole text another way
  // overrides it.
  virtual bool speak(const std::string& key, const std::string& text,
                     const SpeakSettings& settings, AudioSink& sink) {
    SpeakRange whole;
    return speakRange(key, text, settings, sink, whole);
  }

  // Renders the part of `text` that `range` names, as speak() does: its
  // audio is that part of what speak() gives for the whole text, so that
  // the audio of adjacent parts joins into that of the whole. Fills in
  // range.spokenBegin and range.spokenEnd (also for an empty part) and, when
  // asked, range.marks. Fails as speak() does.
  virtual bool speakRange(const std::string& key, const std::string& text,
                          const SpeakSettings& settings, AudioSink& sink, SpeakRange& range) = 0;
};

}  // namespace zo::worker
