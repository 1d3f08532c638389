// render: one valid speak request in, one reply out.
//
// render builds the utterance (voice from pickVoice, rate and pitch clamped
// into their ranges), creates the rendering's capture, asks the synthesizer
// to write the utterance and returns at once. The buffer callback then
// encodes the samples as WAV in base64 as they come; on the end buffer it
// puts the header in front and hands the result reply to `reply`:
//   {"id":7,"ok":true,"voice":"flite:cmu_us_slt","ms":42,"wav":"UklGR..."}
// A request that asked for boundaries gets its words and sentences as well
// (boundaries.h), before the WAV:
//   {"id":7,"ok":true,"voice":"...","ms":42,"words":[[0,5,12],[6,5,388]],
//    "sentences":[[0,12,12]],"wav":"UklGR..."}
// When the voice fails on the text for a reason of its own (a failure buffer
// with voiceFailed), what it rendered is dropped and the whole text (a long
// one too, when one of its pieces failed: its audio is one voice's) is
// rendered again by the next voice of the same language, in the order
// voicesOfLanguage gives (pick_voice.h), until one speaks it; the reply names
// the voice that did. The language is the request's `lang`, or without one
// that of the voice it named, or of the default voice when no voice was
// picked. Only voices' own failures, which the request alone decides, lead to
// another voice: the same request is spoken by the same voice every time.
// When every voice of the language fails, when the synthesizer reports
// another failure, or the samples cannot be encoded or held in memory
// (std::bad_alloc anywhere from queueing the rendering to building its
// reply, or a result reply whose line `reply` could not build), the request
// is answered with
//   {"id":7,"ok":false,"error":"synthesis failed"}
// so no request that reached render goes unanswered or gets truncated audio.
//
// render runs on the main queue; the callback runs on the synthesizer's
// thread, one buffer at a time, and queues the next voice's rendering from
// there. Each request has its own capture, which each of its voices' renderings
// fills in turn. `synth` must outlive every rendering render starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "service/reply/reply.h"
#include "service/reply/wav_data.h"
#include "service/intake/speak_request.h"
#include "wire/audio_buffer.h"
#include "service/render/speech_synthesizer.h"
#include "service/render/boundaries.h"
#include "service/render/ssml_plan.h"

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

void render(SpeechSynthesizer& synth, SpeakRequest request,
            const ReplySink& reply);

// Stops the renderings of the speak requests with `id` (or of every one):
// the workers rendering them are killed, and each not yet answered gets its
// last reply, {"id":N,"ok":false,"error":"cancelled"}, and nothing after it.
// A request already answered, or an id none has, changes nothing. Any
// thread; run after the render of every request read before the cancel.
void cancelRenderings(std::optional<std::int64_t> id);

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

}  // namespace zo::service
