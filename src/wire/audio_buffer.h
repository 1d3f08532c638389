// One buffer of audio as the synthesizer hands it to a rendering's callback.
//
// A PCM buffer carries `frameLength` frames of one or more channels, as
// 32-bit float or signed 16-bit samples (or neither), at `sampleRate`. A PCM
// buffer with frameLength 0 is the end buffer: the rendering is complete.
// A buffer of another kind carries nothing the service uses and is ignored.
// A failure buffer ends a rendering that the engine could not complete;
// `voiceFailed` says whether the voice itself refused the text.
// A part-end buffer says that the audio handed on so far ends a part of
// the rendering (a piece of a split utterance), with that part's marks: a
// rendering that streams its reply sends each part as it ends.
// The channel pointers are only valid during the callback call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace zo::wire {

enum class AudioBufferKind {
  kPcm,      // PCM audio, or with frameLength 0 the end of the rendering
  kOther,    // not PCM audio: carries nothing
  kFailure,  // the engine failed; the rendering ends without its audio
  kPartEnd,  // the audio so far ends a part; `marks` are that part's
};

// The bytes [begin, end) of an utterance's text.
struct TextRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool operator==(const TextRange&) const = default;
};

// Where the audio speaks a word of the utterance's text, or begins one of
// its sentences, or reaches one of its points (SpeechPoint, in
// speech_controls.h). `text` is a byte range of the utterance's text (a
// sentence's is empty, at its first word; a point's is empty, at the
// point's offset); `firstSample` counts from the first sample of the
// rendering's audio; `point` is a point's index, 0 for the other kinds.
enum class SpeechMarkKind { kWord, kSentence, kPoint };
struct SpeechMark {
  SpeechMarkKind kind = SpeechMarkKind::kWord;
  TextRange text;
  std::uint64_t firstSample = 0;
  std::uint32_t point = 0;
  bool operator==(const SpeechMark&) const = default;
};

struct AudioBuffer {
  AudioBufferKind kind = AudioBufferKind::kPcm;
  std::uint32_t frameLength = 0;
  double sampleRate = 0.0;
  // One pointer per channel, each to frameLength samples; empty when the
  // buffer has no data of that form.
  std::span<const float* const> floatChannelData;
  std::span<const std::int16_t* const> int16ChannelData;
  // On the end buffer of a rendering of part of a text (one piece of a
  // split utterance, see joined_rendering.h): the part of the text that the
  // rendering's audio speaks. Absent on every other buffer.
  std::optional<TextRange> spokenText;
  // On the end buffer of a rendering of an utterance that asked for its
  // boundaries (SpeechUtterance::boundaries): every mark of its audio, in
  // the order the engine spoke them; on a part-end buffer, those of the
  // part's audio. Empty on every other buffer. Only valid during the
  // callback call.
  std::span<const SpeechMark> marks;
  // On a failure buffer: true when the failure is the voice's own, for this
  // text (its engine reported it, or the process holding the voice crashed
  // or stopped on it), so that another voice may speak the text; false when
  // the rendering was lost to a passing state of the service (a worker that
  // died, stalled or broke the protocol, workers or memory running short,
  // audio over its budget). False on every other buffer.
  bool voiceFailed = false;
};

// Called once per buffer of one rendering, one call at a time, in order,
// ending with the end buffer or a failure buffer.
using BufferCallback = std::function<void(const AudioBuffer&)>;

}  // namespace zo::wire
