#include "service/render/render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <mutex>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "service/render/boundaries.h"
#include "common/utterance_split.h"
#include "service/render/pick_voice.h"
#include "service/render/rendering_stop.h"
#include "service/render/ssml_plan.h"
#include "service/render/stream_sections.h"
#include "common/text_rules.h"
#include "service/reply/wav_data.h"

namespace zo::service {

namespace {

struct Rendering;

// The renderings not yet destroyed, by request id, for cancel requests.
class Renderings {
 public:
  using Entry = std::multimap<std::int64_t, std::weak_ptr<Rendering>>::iterator;
  Entry add(std::int64_t id, const std::shared_ptr<Rendering>& rendering) {
    std::lock_guard lock(mutex_);
    return renderings_.emplace(id, rendering);
  }
  void remove(Entry entry) {
    std::lock_guard lock(mutex_);
    renderings_.erase(entry);
  }
  // Those with `id`, or all.
  std::vector<std::shared_ptr<Rendering>> find(std::optional<std::int64_t> id) {
    std::vector<std::shared_ptr<Rendering>> found;
    std::lock_guard lock(mutex_);
    auto [from, to] = id ? renderings_.equal_range(*id) : std::pair(renderings_.begin(), renderings_.end());
    for (auto it = from; it != to; ++it)
      if (std::shared_ptr<Rendering> rendering = it->second.lock()) found.push_back(std::move(rendering));
    return found;
  }

 private:
  std::mutex mutex_;
  std::multimap<std::int64_t, std::weak_ptr<Rendering>> renderings_;
};

Renderings& renderings() {
  static Renderings* all = new Renderings;  // used by pool threads to the end
  return *all;
}

// A buffer of the section after the one under way, kept until its turn.
struct HeldBuffer {
  wire::AudioBufferKind kind = wire::AudioBufferKind::kPcm;
  std::vector<std::int16_t> samples;
  double sampleRate = 0.0;
  std::vector<wire::SpeechMark> marks;
  bool voiceFailed = false;
};

// One section of a rendering (see Rendering): its utterance, made when it
// starts (its sample rate may wait for the first section's audio), and
// where its text lies in the host's.
struct Section {
  SpeechUtterance utterance;  // without hold and stop, which the rendering's carry
  std::uint32_t textOffset = 0;  // plain text: the UTF-16 units before it
  std::shared_ptr<const std::vector<ssml::SourceRange>> sources;  // a document's
};

// One request's rendering with its fallback: the voices of its language that
// may speak the text in turn, should the voice speaking it fail on it.
struct Rendering {
  Rendering(SpeechSynthesizer& s, std::int64_t i, ReplySink r) : synth(s), id(i), reply(std::move(r)) {}
  ~Rendering() {
    if (listed) renderings().remove(*listed);
  }

  SpeechSynthesizer& synth;
  const std::int64_t id;
  const ReplySink reply;
  // Held while a buffer is taken or the rendering is cancelled: the two
  // come from different threads. Recursive: a buffer taken may start the
  // next voice's rendering, or the next section's, whose first buffer (a
  // failure to queue it) may come at once.
  std::recursive_mutex mutex;
  RenderCapture capture;
  std::shared_ptr<RenderingStop> stop = std::make_shared<RenderingStop>();
  std::optional<Renderings::Entry> listed;
  // The request's utterance, with the voice that speaks first.
  std::shared_ptr<const SpeechUtterance> utterance;
  // The tag whose voices take over, and the first voice, which spoke first;
  // `next` counts the voices of `fallback` already passed.
  std::string tag;
  const wire::SpeechVoice* first = nullptr;
  std::optional<std::vector<const wire::SpeechVoice*>> fallback;  // read at the first failure
  std::size_t next = 0;
  std::uint32_t sampleRate = 0;  // asked for; 0: the voice's own
  // A text of more than one section (a streamed chapter, cut as
  // stream_sections.h says; a document of several voices, one section per
  // passage) renders them in turn, two at a time: the one under way
  // (`current`), whose audio goes on as it comes, and the next, whose
  // buffers are held until the one before it has ended. Sections of other
  // voices than the first take the first's sample rate (`sameRate`), known
  // from its audio when the request asks for none: the next section then
  // starts at the first's first audio. `started` counts the sections
  // started. Buffers of an earlier voice's renderings (an older
  // `generation`) are dropped.
  std::vector<Section> sections;
  bool sameRate = false;
  std::size_t current = 0;
  std::size_t started = 0;
  std::vector<HeldBuffer> held;
  std::shared_ptr<const SpeechUtterance> heldUtterance;  // the next section's
  std::uint32_t generation = 0;
};

void speak(const std::shared_ptr<Rendering>& rendering, std::shared_ptr<const SpeechUtterance> utterance);

// The voice to speak with after the one that failed, or nullptr.
const wire::SpeechVoice* nextVoice(Rendering& rendering) {
  if (!rendering.fallback) rendering.fallback = voicesOfLanguage(rendering.synth.catalogue(), rendering.tag);
  const std::vector<const wire::SpeechVoice*>& voices = *rendering.fallback;
  while (rendering.next < voices.size()) {
    const wire::SpeechVoice* voice = voices[rendering.next++];
    if (voice != rendering.first) return voice;
  }
  return nullptr;
}

// Starts the rendering over with the next voice; false when no voice is left
// (or the text is a document of several voices, which one voice does not
// take over).
bool speakWithNextVoice(const std::shared_ptr<Rendering>& rendering) {
  if (rendering->sameRate) return false;
  const wire::SpeechVoice* voice = nextVoice(*rendering);
  if (voice == nullptr) return false;
  auto utterance = std::make_shared<SpeechUtterance>(*rendering->utterance);
  utterance->voice = voice;
  for (Section& section : rendering->sections) section.utterance.voice = voice;
  RenderCapture& capture = rendering->capture;
  capture.wav.clear();
  std::vector<wire::SpeechMark>().swap(capture.marks);
  capture.sampleRate = rendering->sampleRate != 0 ? rendering->sampleRate : kInitialSampleRate;
  capture.streamed = StreamedBoundaries();
  capture.joined = Boundaries();
  capture.joinedMarks.clear();
  capture.sentSamples = capture.sectionStart = 0;
  speak(rendering, std::move(utterance));
  return true;
}

void take(const std::shared_ptr<Rendering>& rendering, std::uint32_t generation, std::size_t section,
          const std::shared_ptr<const SpeechUtterance>& utterance, const wire::AudioBuffer& buffer);

// Queues section `index` of the rendering, as an utterance of its own.
void speakSection(const std::shared_ptr<Rendering>& rendering, std::size_t index) {
  auto part = std::make_shared<SpeechUtterance>(rendering->sections[index].utterance);
  if (rendering->sameRate && index > 0 && part->sampleRate == 0)
    part->sampleRate = static_cast<std::uint32_t>(rendering->capture.sampleRate);
  part->hold = rendering->utterance->hold;
  part->stop = rendering->utterance->stop;
  std::shared_ptr<const SpeechUtterance> spoken = std::move(part);
  rendering->started = std::max(rendering->started, index + 1);
  rendering->synth.writeUtterance(
      spoken, [rendering, spoken, generation = rendering->generation, index](const wire::AudioBuffer& buffer) {
        take(rendering, generation, index, spoken, buffer);
      });
}

// Starts the section after the one under way unless it has started, or
// must wait for the first section's rate.
void startNext(const std::shared_ptr<Rendering>& rendering, bool rateKnown) {
  const std::size_t next = rendering->current + 1;
  if (next >= rendering->sections.size() || rendering->started > next) return;
  if (rendering->sameRate && rendering->sampleRate == 0 && !rateKnown) return;
  speakSection(rendering, next);
}

// Makes section `index` the one under way.
void enterSection(Rendering& rendering, std::size_t index) {
  RenderCapture& capture = rendering.capture;
  const Section& section = rendering.sections[index];
  rendering.current = index;
  capture.moreSections = index + 1 < rendering.sections.size();
  capture.textOffset = section.textOffset;
  capture.sources = section.sources;
  capture.sectionStart = capture.sentSamples + capture.wav.sampleCount();
  capture.streamed = StreamedBoundaries();
}

// Keeps a buffer of the next section until its turn.
void hold(Rendering& rendering, const wire::AudioBuffer& buffer) {
  HeldBuffer& held = rendering.held.emplace_back();
  held.kind = buffer.kind;
  held.sampleRate = buffer.sampleRate;
  held.marks.assign(buffer.marks.begin(), buffer.marks.end());
  held.voiceFailed = buffer.voiceFailed;
  if (buffer.kind != wire::AudioBufferKind::kPcm) return;
  if (!buffer.floatChannelData.empty()) {
    const float* channel = buffer.floatChannelData[0];
    held.samples.resize(buffer.frameLength);
    for (std::uint32_t i = 0; i < buffer.frameLength; ++i) held.samples[i] = floatToSample(channel[i]);
  } else if (!buffer.int16ChannelData.empty()) {
    held.samples.assign(buffer.int16ChannelData[0], buffer.int16ChannelData[0] + buffer.frameLength);
  }
  // An end buffer is told from audio by its length.
  held.samples.shrink_to_fit();
}

// Takes a buffer of the utterance (or of the section) under way.
void takeCurrent(const std::shared_ptr<Rendering>& rendering, const SpeechUtterance& utterance,
                 const wire::AudioBuffer& buffer) {
  RenderCapture& capture = rendering->capture;
  if (buffer.kind == wire::AudioBufferKind::kFailure && buffer.voiceFailed && !capture.done &&
      capture.parts == 0 && rendering->current == 0) {
    try {
      if (speakWithNextVoice(rendering)) return;
    } catch (const std::bad_alloc&) {
      // Not even the next rendering could be queued: this one fails.
    }
  }
  captureBuffer(capture, rendering->id, utterance, buffer, rendering->reply);
  if (capture.done || rendering->sections.empty()) return;
  const bool audio = buffer.kind == wire::AudioBufferKind::kPcm && buffer.frameLength > 0;
  try {
    // The first section's first audio gives the rate the others take.
    if (audio && rendering->current == 0) startNext(rendering, true);
  } catch (const std::bad_alloc&) {
    failCapture(capture, rendering->id, rendering->reply);
    return;
  }
  const bool sectionEnded = buffer.kind == wire::AudioBufferKind::kPcm && buffer.frameLength == 0;
  if (!sectionEnded || !capture.moreSections) return;
  // The next section is under way now: the one after it starts (unless the
  // next has failed already), and what the next has rendered goes out.
  try {
    startNext(rendering, true);  // a first section without audio: its rate is the one there is
    enterSection(*rendering, rendering->current + 1);
    const bool failed = std::any_of(rendering->held.begin(), rendering->held.end(), [](const HeldBuffer& h) {
      return h.kind == wire::AudioBufferKind::kFailure;
    });
    if (!failed) startNext(rendering, true);
  } catch (const std::bad_alloc&) {
    failCapture(capture, rendering->id, rendering->reply);
    return;
  }
  std::vector<HeldBuffer> held = std::move(rendering->held);
  rendering->held.clear();
  const std::shared_ptr<const SpeechUtterance> next = std::move(rendering->heldUtterance);
  rendering->heldUtterance.reset();
  const std::size_t section = rendering->current;
  for (const HeldBuffer& h : held) {
    if (capture.done || rendering->current != section) break;
    const std::int16_t* channels[] = {h.samples.data()};
    wire::AudioBuffer out;
    out.kind = h.kind;
    out.sampleRate = h.sampleRate;
    out.marks = h.marks;
    out.voiceFailed = h.voiceFailed;
    if (h.kind == wire::AudioBufferKind::kPcm && !h.samples.empty()) {
      out.frameLength = static_cast<std::uint32_t>(h.samples.size());
      out.int16ChannelData = channels;
    }
    takeCurrent(rendering, *next, out);
  }
}

void take(const std::shared_ptr<Rendering>& rendering, std::uint32_t generation, std::size_t section,
          const std::shared_ptr<const SpeechUtterance>& utterance, const wire::AudioBuffer& buffer) {
  std::lock_guard lock(rendering->mutex);
  if (generation != rendering->generation || rendering->capture.done) return;
  if (section == rendering->current) {
    takeCurrent(rendering, *utterance, buffer);
    return;
  }
  if (section != rendering->current + 1) return;
  try {
    rendering->heldUtterance = utterance;
    hold(*rendering, buffer);
  } catch (const std::bad_alloc&) {
    failCapture(rendering->capture, rendering->id, rendering->reply);
  }
}

void speak(const std::shared_ptr<Rendering>& rendering, std::shared_ptr<const SpeechUtterance> utterance) {
  ++rendering->generation;
  rendering->utterance = std::move(utterance);
  rendering->held.clear();
  rendering->heldUtterance.reset();
  rendering->started = 0;
  if (!rendering->sections.empty()) {
    enterSection(*rendering, 0);
    speakSection(rendering, 0);
    startNext(rendering, false);
    return;
  }
  std::shared_ptr<const SpeechUtterance> spoken = rendering->utterance;
  rendering->synth.writeUtterance(
      spoken, [rendering, spoken, generation = rendering->generation](const wire::AudioBuffer& buffer) {
        take(rendering, generation, 0, spoken, buffer);
      });
}

// The utterance of `whole` with another text and voice.
SpeechUtterance sectionOf(const SpeechUtterance& whole, std::string text, const wire::SpeechVoice* voice) {
  SpeechUtterance part;
  part.text = std::move(text);
  part.voice = voice;
  part.rate = whole.rate;
  part.pitchMultiplier = whole.pitchMultiplier;
  part.boundaries = whole.boundaries;
  part.sampleRate = whole.sampleRate;
  return part;
}

// A streamed text that a request without "stream" could not carry goes in
// sections (stream_sections.h); any other, whole.
void cutIntoSections(Rendering& rendering, const SpeechUtterance& utterance, std::uint32_t textOffset) {
  if (!rendering.capture.stream || common::isUsableText(utterance.text)) return;
  const std::vector<TextSection> cuts = streamSections(utterance.text, utteranceLanguage(utterance));
  const std::vector<std::uint32_t> units = utf16Offsets(utterance.text);
  rendering.sections.reserve(cuts.size());
  for (const TextSection& cut : cuts) {
    Section& section = rendering.sections.emplace_back();
    section.utterance = sectionOf(utterance, utterance.text.substr(cut.begin, cut.end - cut.begin), utterance.voice);
    section.textOffset = textOffset + units[cut.begin];
  }
}

std::int64_t genderCode(std::string_view gender) {
  if (gender == "female") return wire::kGenderFemale;
  if (gender == "male") return wire::kGenderMale;
  return wire::kGenderUnspecified;
}

// The voice of a document's passage: the one it names, else the best of its
// language (or of the request's) of the gender it asks for, else the
// request's own.
const wire::SpeechVoice* passageVoice(const wire::VoiceCatalogue& catalogue, const SsmlPassage& passage,
                                      const wire::SpeechVoice* requested, std::string_view requestTag) {
  if (!passage.voiceName.empty())
    if (const wire::SpeechVoice* named = catalogue.voiceWithIdentifier(passage.voiceName)) return named;
  if (passage.language.empty() && passage.voiceGender.empty()) return requested;
  const std::string_view tag = !passage.language.empty() ? std::string_view(passage.language) : requestTag;
  const std::vector<const wire::SpeechVoice*> voices = voicesOfLanguage(catalogue, std::string(tag));
  const std::int64_t gender = genderCode(passage.voiceGender);
  if (gender != wire::kGenderUnspecified && requested != nullptr && requested->gender == gender &&
      passage.language.empty())
    return requested;
  for (const wire::SpeechVoice* voice : voices)
    if (gender == wire::kGenderUnspecified || voice->gender == gender) return voice;
  return voices.empty() ? requested : voices.front();
}

// A document's passages, each spoken by its voice: neighbours of one voice
// make one text, so that their sentence stays one. One voice in all: the
// utterance speaks the whole; several: a section each (the first's text in
// the utterance too, for its language and voice).
void planSections(Rendering& rendering, SpeechUtterance& utterance, const SsmlPlan& plan,
                  const wire::VoiceCatalogue& catalogue, std::string_view requestTag) {
  struct Voiced {
    const wire::SpeechVoice* voice = nullptr;
    std::string text;
    std::shared_ptr<std::vector<ssml::SourceRange>> sources = std::make_shared<std::vector<ssml::SourceRange>>();
    wire::SpeechControls controls;
  };
  std::vector<Voiced> voiced;
  for (const SsmlPassage& passage : plan.passages) {
    const wire::SpeechVoice* voice = passageVoice(catalogue, passage, utterance.voice, requestTag);
    if (voiced.empty() || voiced.back().voice != voice) voiced.emplace_back().voice = voice;
    Voiced& v = voiced.back();
    if (!v.text.empty() && v.text.back() != ' ' && !passage.text.empty() && passage.text.front() != ' ') {
      v.text += ' ';
      v.sources->push_back({passage.sources.front().begin, passage.sources.front().begin});
    }
    const auto shift = static_cast<std::uint32_t>(v.text.size());
    v.text += passage.text;
    v.sources->insert(v.sources->end(), passage.sources.begin(), passage.sources.end());
    for (wire::SpeechBreak b : passage.controls.breaks) v.controls.breaks.push_back({b.at + shift, b.ms});
    for (wire::ProsodySpan span : passage.controls.spans) {
      span.begin += shift;
      span.end += shift;
      v.controls.spans.push_back(span);
    }
    for (wire::SpeechPoint point : passage.controls.points) v.controls.points.push_back({point.at + shift, point.index});
    for (wire::PhonemeSpan phonemes : passage.controls.phonemes) {
      phonemes.begin += shift;
      phonemes.end += shift;
      v.controls.phonemes.push_back(std::move(phonemes));
    }
  }
  utterance.voice = voiced.front().voice;
  utterance.text = voiced.front().text;
  utterance.controls = voiced.front().controls;
  rendering.capture.sources = voiced.front().sources;
  if (voiced.size() == 1) return;
  rendering.sameRate = true;
  for (Voiced& v : voiced) {
    Section& section = rendering.sections.emplace_back();
    section.utterance = sectionOf(utterance, std::move(v.text), v.voice);
    section.utterance.controls = std::move(v.controls);
    section.sources = std::move(v.sources);
  }
}

}  // namespace

void render(SpeechSynthesizer& synth, SpeakRequest request,
            const ReplySink& reply) {
  const std::int64_t id = request.id;
  std::shared_ptr<Rendering> rendering;
  try {
    auto utterance = std::make_shared<SpeechUtterance>();
    rendering = std::make_shared<Rendering>(synth, id, reply);
    RenderCapture& capture = rendering->capture;
    std::optional<SsmlPlan> plan;
    if (request.ssml && request.document) {
      plan = planSsml(*request.document);
      // The document's offsets count in the trimmed text.
      for (SsmlPassage& passage : plan->passages)
        for (ssml::SourceRange& source : passage.sources) {
          source.begin += request.textOffset;
          source.end += request.textOffset;
        }
      capture.markNames = std::make_shared<const std::vector<std::string>>(std::move(plan->markNames));
    } else {
      utterance->text = std::move(request.text);
    }
    utterance->voice = pickVoice(synth.catalogue(), request.voice, request.lang);
    utterance->rate = clampRate(request.rate);
    utterance->pitchMultiplier = clampPitch(request.pitch);
    utterance->boundaries = request.boundaries;
    utterance->sampleRate = request.sampleRate;
    utterance->hold = std::move(request.hold);
    utterance->stop = rendering->stop;
    // The language of the request: what its voices fall back to, and what a
    // document's passage of another gender is chosen in.
    const wire::SpeechVoice* requested = utterance->voice;
    if (requested == nullptr) {
      rendering->tag = kDefaultVoiceLanguage;
      requested = synth.catalogue().voiceWithLanguage(kDefaultVoiceLanguage);
    } else if (request.lang && !request.lang->empty()) {
      rendering->tag = *request.lang;
    } else {
      rendering->tag = utterance->voice->language;
    }
    if (plan) planSections(*rendering, *utterance, *plan, synth.catalogue(), rendering->tag);
    // The voices that take over are those of the language asked for, or of
    // the voice that speaks first (named, or the default voice).
    rendering->first = utterance->voice != nullptr ? utterance->voice : requested;
    rendering->sampleRate = request.sampleRate;
    // Audio without a sample has no rate of its own to give the WAV header.
    if (request.sampleRate != 0) capture.sampleRate = request.sampleRate;
    capture.startTime = elapsedClock();
    capture.textOffset = request.textOffset;
    capture.stream = request.stream;
    capture.volume = clampVolume(request.volume);
    if (!plan) cutIntoSections(*rendering, *utterance, request.textOffset);
    rendering->listed = renderings().add(id, rendering);
    std::lock_guard lock(rendering->mutex);
    speak(rendering, std::move(utterance));
  } catch (const std::bad_alloc&) {
    // The rendering could not be queued; should a piece of it have been, its
    // buffers find the capture done.
    RenderCapture none;
    failCapture(rendering ? rendering->capture : none, id, reply);
  }
}

void cancelRenderings(std::optional<std::int64_t> id) {
  for (const std::shared_ptr<Rendering>& rendering : renderings().find(id)) {
    // Done before its workers are killed, so that the failure their deaths
    // bring is not its reply; the reply goes once they are gone.
    bool answer = false;
    {
      std::lock_guard lock(rendering->mutex);
      RenderCapture& capture = rendering->capture;
      answer = !capture.done;
      capture.done = true;
      capture.wav.clear();
    }
    rendering->stop->stop();
    if (!answer) continue;
    Reply cancelled;
    cancelled.set("id", rendering->id).set("ok", false).set("error", std::string("cancelled"));
    try {
      rendering->reply(cancelled);
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace zo::service
