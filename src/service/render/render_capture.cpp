#include "service/render/render_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "common/utterance_split.h"
#include "service/render/boundaries.h"
#include "service/reply/wav_data.h"
#include "wire/speech_voice.h"

namespace zo::service {

namespace {

// A rate that is not finite, or does not fit the WAV header, cannot be
// carried; it makes wavData refuse, which fails the rendering honestly.
constexpr std::int64_t kUnusableSampleRate = -1;

std::int64_t truncateRate(double rate) {
  if (!(rate > -1.0 && rate < 9.2e18)) return kUnusableSampleRate;
  return static_cast<std::int64_t>(rate);
}

// Float samples are converted this many at a time.
constexpr std::size_t kConvertedSamples = 4096;

}  // namespace

std::string_view utteranceLanguage(const SpeechUtterance& utterance) {
  return utterance.voice != nullptr ? std::string_view(utterance.voice->language) : kDefaultVoiceLanguage;
}

namespace {

Reply failureReply(std::int64_t id) {
  Reply reply;
  reply.set("id", id).set("ok", false).set("error", std::string("synthesis failed"));
  return reply;
}

}  // namespace

void failCapture(RenderCapture& capture, std::int64_t id, const ReplySink& reply) {
  capture.done = true;
  capture.wav.clear();
  try {
    reply(failureReply(id));
  } catch (const std::bad_alloc&) {
    // Not even the failure reply could be made; the service goes on.
  }
}

namespace {

// The boundaries of the utterance's text from `marks`, in the host's units.
Boundaries boundariesFor(const RenderCapture& capture, const SpeechUtterance& utterance,
                         std::span<const wire::SpeechMark> marks, std::span<const std::size_t> sentenceEnds,
                         std::uint64_t samples) {
  if (capture.sources)
    return boundariesOf(utterance.text, *capture.sources, marks, sentenceEnds, capture.sampleRate, samples);
  return boundariesOf(utterance.text, capture.textOffset, marks, sentenceEnds, capture.sampleRate, samples);
}

// The [name, ms] of each of a document's marks among `marks`, at the
// millisecond of its sample as words are (boundaries.h).
NamedTimes marksOf(const RenderCapture& capture, std::span<const wire::SpeechMark> marks, std::uint64_t samples) {
  NamedTimes named;
  for (const wire::SpeechMark& mark : marks) {
    if (mark.kind != wire::SpeechMarkKind::kPoint || mark.point >= capture.markNames->size()) continue;
    const std::uint64_t last = samples > 0 ? samples - 1 : 0;
    const std::uint64_t sample = std::min(mark.firstSample, last);
    const std::int64_t ms =
        capture.sampleRate > 0 ? static_cast<std::int64_t>(sample * 1000 / static_cast<std::uint64_t>(capture.sampleRate)) : 0;
    named.emplace_back((*capture.markNames)[mark.point], ms);
  }
  return named;
}

bool hasMarks(const RenderCapture& capture) { return capture.markNames && !capture.markNames->empty(); }

// The end buffer's marks, moved to count from the first sample of the whole
// audio (they count from the section's).
void keepEndMarks(RenderCapture& capture, std::span<const wire::SpeechMark> marks) {
  capture.marks.assign(marks.begin(), marks.end());
  for (wire::SpeechMark& mark : capture.marks) mark.firstSample += capture.sectionStart;
}

// An unstreamed section that others follow has ended: its words, sentences
// and marks join those before it.
void closeSection(RenderCapture& capture, const SpeechUtterance& utterance) {
  const std::uint64_t samples = capture.wav.sampleCount();
  if (utterance.boundaries) {
    const std::vector<std::size_t> sentences = common::sentenceEnds(utterance.text, utteranceLanguage(utterance));
    Boundaries b = boundariesFor(capture, utterance, capture.marks, sentences, samples);
    capture.joined.words.insert(capture.joined.words.end(), b.words.begin(), b.words.end());
    capture.joined.sentences.insert(capture.joined.sentences.end(), b.sentences.begin(), b.sentences.end());
  }
  if (hasMarks(capture)) {
    NamedTimes named = marksOf(capture, capture.marks, samples);
    capture.joinedMarks.insert(capture.joinedMarks.end(), named.begin(), named.end());
  }
  std::vector<wire::SpeechMark>().swap(capture.marks);
}

void finish(RenderCapture& capture, std::int64_t id, const SpeechUtterance& utterance,
            const ReplySink& reply) {
  capture.done = true;
  Reply result;
  result.set("id", id).set("ok", true);
  std::optional<Boundaries> boundaries;
  std::optional<NamedTimes> marks;
  const std::uint64_t samples = capture.wav.sampleCount();
  if (utterance.boundaries) {
    const std::vector<std::size_t> sentences = common::sentenceEnds(utterance.text, utteranceLanguage(utterance));
    boundaries = std::move(capture.joined);
    Boundaries last = boundariesFor(capture, utterance, capture.marks, sentences, samples);
    boundaries->words.insert(boundaries->words.end(), last.words.begin(), last.words.end());
    boundaries->sentences.insert(boundaries->sentences.end(), last.sentences.begin(), last.sentences.end());
  }
  if (hasMarks(capture)) {
    marks = std::move(capture.joinedMarks);
    NamedTimes last = marksOf(capture, capture.marks, samples);
    marks->insert(marks->end(), last.begin(), last.end());
  }
  std::vector<wire::SpeechMark>().swap(capture.marks);
  std::optional<std::vector<std::string>> wav = capture.wav.finish(capture.sampleRate);
  if (!wav) {
    failCapture(capture, id, reply);
    return;
  }
  result.set("wav", Base64Text(std::move(*wav)));
  result.set("voice", utterance.voice != nullptr ? utterance.voice->identifier : std::string());
  double elapsed = elapsedClock() - capture.startTime;
  result.set("ms", static_cast<std::int64_t>(elapsed * 1000.0));
  if (boundaries) {
    result.set("words", std::move(boundaries->words));
    result.set("sentences", std::move(boundaries->sentences));
  }
  if (marks) result.set("marks", std::move(*marks));
  if (reply(result)) return;
  // Its line could not be built (memory ran short while it was written out):
  // the request is still answered, with a line small enough to be written
  // once the result is let go.
  result = Reply();
  failCapture(capture, id, reply);
}

// Sends the audio since the last part, with `marks` (those of its audio) as
// its words and sentences when they were asked for: the boundaries of all
// the parts' marks so far, less those that earlier parts carried. False,
// with the failure reply sent, when the part could not be made or written.
bool sendPart(RenderCapture& capture, std::int64_t id, const SpeechUtterance& utterance,
              std::span<const wire::SpeechMark> marks, const ReplySink& reply) {
  Reply part;
  part.set("id", id).set("ok", true).set("part", static_cast<std::int64_t>(capture.parts));
  const std::uint64_t samples = capture.wav.sampleCount();
  StreamedBoundaries& sent = capture.streamed;
  if (utterance.boundaries || hasMarks(capture)) {
    // Kept so that the end buffer's marks after them are the last part's.
    for (wire::SpeechMark mark : marks) {
      mark.firstSample += capture.sectionStart;
      sent.marks.push_back(mark);
    }
  }
  if (utterance.boundaries) {
    if (!sent.sentenceEnds) sent.sentenceEnds = common::sentenceEnds(utterance.text, utteranceLanguage(utterance));
    Boundaries all = boundariesFor(capture, utterance, sent.marks, *sent.sentenceEnds, capture.sentSamples + samples);
    auto after = [](IntTriples& triples, std::size_t from) {
      return IntTriples(triples.begin() + static_cast<std::ptrdiff_t>(std::min(from, triples.size())), triples.end());
    };
    part.set("words", after(all.words, sent.words)).set("sentences", after(all.sentences, sent.sentences));
    sent.words = std::max(sent.words, all.words.size());
    sent.sentences = std::max(sent.sentences, all.sentences.size());
  }
  if (hasMarks(capture)) {
    const std::span<const wire::SpeechMark> moved = std::span<const wire::SpeechMark>(sent.marks).last(marks.size());
    part.set("marks", marksOf(capture, moved, capture.sentSamples + samples));
  }
  std::optional<std::vector<std::string>> wav = capture.wav.finish(capture.sampleRate);
  if (!wav) {
    failCapture(capture, id, reply);
    return false;
  }
  part.set("wav", Base64Text(std::move(*wav)));
  if (!reply(part)) {
    part = Reply();
    failCapture(capture, id, reply);
    return false;
  }
  ++capture.parts;
  capture.sentSamples += samples;
  return true;
}

// The end of a streamed rendering: the audio since the last part (all of it
// when no part has gone yet: the first part may be the only one), then the
// reply that says it is done.
void finishStream(RenderCapture& capture, std::int64_t id, const SpeechUtterance& utterance,
                  std::span<const wire::SpeechMark> marks, const ReplySink& reply) {
  // The end buffer's marks are every part's: those after the parts sent
  // are this last part's.
  const std::size_t sentMarks = capture.streamed.marks.size();
  const std::span<const wire::SpeechMark> last = marks.subspan(std::min(sentMarks, marks.size()));
  if (capture.parts == 0 || capture.wav.sampleCount() > 0 || !last.empty()) {
    if (!sendPart(capture, id, utterance, last, reply)) return;
  }
  capture.done = true;
  capture.wav.clear();
  Reply done;
  done.set("id", id).set("ok", true).set("done", true).set("parts", static_cast<std::int64_t>(capture.parts));
  done.set("voice", utterance.voice != nullptr ? utterance.voice->identifier : std::string());
  done.set("ms", static_cast<std::int64_t>((elapsedClock() - capture.startTime) * 1000.0));
  reply(done);
}

// The end of a section that others follow: the audio since the last part
// goes as a part, and the next section's parts follow it.
void endSection(RenderCapture& capture, std::int64_t id, const SpeechUtterance& utterance,
                std::span<const wire::SpeechMark> marks, const ReplySink& reply) {
  const std::size_t sentMarks = capture.streamed.marks.size();
  const std::span<const wire::SpeechMark> last = marks.subspan(std::min(sentMarks, marks.size()));
  if (capture.wav.sampleCount() > 0 || !last.empty()) sendPart(capture, id, utterance, last, reply);
}

void captureOrFinish(RenderCapture& capture, std::int64_t id,
                     const SpeechUtterance& utterance,
                     const wire::AudioBuffer& buffer, const ReplySink& reply) {
  if (buffer.kind == wire::AudioBufferKind::kFailure) {
    failCapture(capture, id, reply);
    return;
  }
  if (buffer.kind == wire::AudioBufferKind::kPartEnd) {
    if (capture.stream) sendPart(capture, id, utterance, buffer.marks, reply);
    return;
  }
  if (buffer.kind != wire::AudioBufferKind::kPcm) return;
  std::uint32_t n = buffer.frameLength;
  if (n == 0) {
    if (capture.stream) {
      if (capture.moreSections) {
        endSection(capture, id, utterance, buffer.marks, reply);
      } else {
        finishStream(capture, id, utterance, buffer.marks, reply);
      }
      return;
    }
    if (utterance.boundaries || hasMarks(capture)) keepEndMarks(capture, buffer.marks);
    if (capture.moreSections) {
      closeSection(capture, utterance);
      return;
    }
    finish(capture, id, utterance, reply);
    return;
  }
  capture.sampleRate = truncateRate(buffer.sampleRate);
  // At volume 1 the samples go through untouched, as before there was a volume.
  const float volume = capture.volume;
  if (!buffer.floatChannelData.empty()) {
    const float* channel = buffer.floatChannelData[0];
    std::int16_t converted[kConvertedSamples];
    while (n > 0) {
      const std::uint32_t take = std::min<std::uint32_t>(n, kConvertedSamples);
      if (volume == 1.0f) {
        for (std::uint32_t i = 0; i < take; ++i) converted[i] = floatToSample(channel[i]);
      } else {
        for (std::uint32_t i = 0; i < take; ++i) converted[i] = floatToSample(channel[i] * volume);
      }
      capture.wav.append(std::span<const std::int16_t>(converted, take));
      channel += take;
      n -= take;
    }
  } else if (!buffer.int16ChannelData.empty()) {
    if (volume == 1.0f) {
      capture.wav.append(std::span<const std::int16_t>(buffer.int16ChannelData[0], n));
      return;
    }
    const std::int16_t* channel = buffer.int16ChannelData[0];
    std::int16_t scaled[kConvertedSamples];
    while (n > 0) {
      const std::uint32_t take = std::min<std::uint32_t>(n, kConvertedSamples);
      for (std::uint32_t i = 0; i < take; ++i) scaled[i] = scaleSample(channel[i], volume);
      capture.wav.append(std::span<const std::int16_t>(scaled, take));
      channel += take;
      n -= take;
    }
  }
}

}  // namespace

double elapsedClock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

float clampRate(float rate) {
  float t = rate < kMaximumSpeechRate ? rate : kMaximumSpeechRate;
  return t >= kMinimumSpeechRate ? t : kMinimumSpeechRate;
}

float clampPitch(float pitch) {
  float t = pitch < kMaximumPitch ? pitch : kMaximumPitch;
  return t > kMinimumPitch ? t : kMinimumPitch;
}

float clampVolume(float volume) {
  float t = volume < 1.0f ? volume : 1.0f;
  return t > 0.0f ? t : 0.0f;
}

std::int16_t scaleSample(std::int16_t sample, float volume) {
  // |sample * volume| <= 32768 for volume <= 1: the result fits.
  return static_cast<std::int16_t>(std::lrintf(static_cast<float>(sample) * volume));
}

std::int16_t floatToSample(float s) {
  float v;
  if (s < 1.0f) {
    float m = s > -1.0f ? s : -1.0f;
    v = m * 32767.0f;
  } else {
    v = 32767.0f;
  }
  return static_cast<std::int16_t>(v);
}

void captureBuffer(RenderCapture& capture, std::int64_t id, const SpeechUtterance& utterance,
                   const wire::AudioBuffer& buffer, const ReplySink& reply) {
  if (capture.done) return;
  // A long rendering holds its audio several times over (samples, WAV in
  // base64, the reply line); when that cannot be had, this request fails and
  // the service goes on.
  try {
    captureOrFinish(capture, id, utterance, buffer, reply);
  } catch (const std::bad_alloc&) {
    failCapture(capture, id, reply);
  }
}


}  // namespace zo::service
