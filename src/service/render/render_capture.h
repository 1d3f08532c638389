// The capture of one rendering: its buffers in, its replies out.
//
// captureBuffer takes the buffers of a rendering one at a time (render.h
// makes the callback that calls it) and builds its replies: the samples are
// encoded as WAV in base64 as they come; the end buffer puts the header in
// front and sends the result, with the words, sentences and marks asked for;
// a streamed rendering sends a part at each part end. A text rendered in
// sections (render.h) goes through one capture: `moreSections` says a
// section's end is not the rendering's. One thread at a time, the caller's
// lock held (the rendering's buffers come from several threads).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/render/boundaries.h"
#include "service/render/speech_utterance.h"
#include "service/reply/reply.h"
#include "service/reply/wav_data.h"
#include "service/ssml/ssml_document.h"
#include "wire/audio_buffer.h"

namespace zo::service {

// Hands a reply on (emit); false when its line could not be built.
using ReplySink = std::function<bool(const Reply&)>;

inline constexpr float kMinimumPitch = 0.5f;
inline constexpr float kMaximumPitch = 2.0f;
inline constexpr std::int64_t kInitialSampleRate = 22050;

// What a streamed rendering's parts have carried of its boundaries: the
// marks of their audio, and how many words and sentences those gave.
struct StreamedBoundaries {
  std::vector<wire::SpeechMark> marks;
  std::optional<std::vector<std::size_t>> sentenceEnds;  // of the text, once needed
  std::size_t words = 0;
  std::size_t sentences = 0;
};

// The state of one rendering, shared by render and its buffer callback.
struct RenderCapture {
  bool done = false;
  // The samples so far, encoded as they come: once the last is in, only
  // it is left to encode, not the whole rendering.
  WavBase64Stream wav;
  std::int64_t sampleRate = kInitialSampleRate;
  double startTime = 0.0;  // elapsedClock(), seconds
  // For a request that asked for boundaries: the UTF-16 units of the text
  // as sent before the utterance's text, and the marks of the end buffer.
  std::uint32_t textOffset = 0;
  std::vector<wire::SpeechMark> marks;
  // A streamed rendering ("stream": true) sends its audio in parts as it
  // comes, `wav` holding the part under way: the parts sent, their
  // samples, and, when boundaries were asked for, what they carried.
  bool stream = false;
  std::uint32_t parts = 0;
  std::uint64_t sentSamples = 0;
  StreamedBoundaries streamed;
  // A streamed text in sections (stream_sections.h), each an utterance of
  // its own: whether sections follow the one under way, whose end then
  // sends its last part but not the end of the stream, and the samples sent
  // before it, from which its marks count. `streamed` and `textOffset` are
  // the section's.
  bool moreSections = false;
  std::uint64_t sectionStart = 0;
  // An "ssml" request's: the names of its marks, and for the section under
  // way where its text's bytes lie in the host's text (ssml_plan.h); null
  // for plain text, whose offsets `textOffset` moves.
  std::shared_ptr<const std::vector<std::string>> markNames;
  std::shared_ptr<const std::vector<ssml::SourceRange>> sources;
  // Unstreamed, the sections of a text are joined into one reply: the
  // words, sentences and marks of those already ended.
  Boundaries joined;
  NamedTimes joinedMarks;
  // "volume", clamped: every sample is scaled by it, unless it is 1 (see
  // scaleSample).
  float volume = 1.0f;
};

// Handles one buffer of a rendering (what the callback made by render does).
void captureBuffer(RenderCapture& capture, std::int64_t id, const SpeechUtterance& utterance,
                   const wire::AudioBuffer& buffer, const ReplySink& reply);

// Upper bound first, so a value that is not a number ends at the upper bound.
float clampRate(float rate);
float clampPitch(float pitch);
float clampVolume(float volume);  // into 0..1

// A 16-bit sample scaled by a volume in 0..1: the product in float,
// rounded to the nearest sample, ties to even. A float sample is scaled in
// float before floatToSample converts it.
std::int16_t scaleSample(std::int16_t sample, float volume);

// A float sample in -1..1 as a 16-bit sample: scale 32767, the product
// rounded to a float, then truncated toward zero.
std::int16_t floatToSample(float s);

// A monotonic clock in seconds: "ms" is elapsed time, which a step of the
// wall clock must not change.
double elapsedClock();

// Ends the rendering with the failure reply,
//   {"id":7,"ok":false,"error":"synthesis failed"}
// after freeing what it holds: when memory ran out, that is what lets the
// reply be made.
void failCapture(RenderCapture& capture, std::int64_t id, const ReplySink& reply);

// The language the utterance is spoken in: its voice's, or the default
// voice's.
std::string_view utteranceLanguage(const SpeechUtterance& utterance);

}  // namespace zo::service
