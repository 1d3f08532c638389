#include "worker/flite/flite_engine.h"

#include <dlfcn.h>

extern "C" {
#include <flite/flite.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/audio/piece_shape.h"
#include "worker/flite/flite_text.h"
#include "worker/range_cursor.h"
#include "worker/audio/sample_output.h"
#include "worker/text/word_marks.h"

namespace zo::worker {

namespace {

// How a voice reaches the requested pitch: flite's own f0_shift where it
// spans 0.5x to 2x (slt, awb), else a pitch shift of the samples: rms
// ignores F0 targets, and the kal diphone voices stop near 50 Hz, short of
// half their normal 88 Hz.
enum class PitchControl { kF0Shift, kSampleShift };

// A voice is a library of its own, loaded only when first spoken: linked
// in, the five would take 5 MB of every worker's memory (their data is
// pointers the loader must fix up) and a third of its start-up, also in the
// workers that never speak with flite.
struct FliteVoice {
  const char* key;  // the voice's library is libflite_<key>.so.1, its entry register_<key>
  PitchControl pitchControl;
  wire::SpeechVoice record;
};

// The major version of the voice libraries' ABI, as flite 2.x ships them.
constexpr std::string_view kVoiceLibrarySuffix = ".so.1";

std::array<FliteVoice, 5> makeVoices() {
  // All five use flite's US English lexicon and text analysis, hence en-US.
  // kal and kal16 are one speaker at two sample rates: the same name but for
  // the 8 kHz suffix marks them as variants of one voice.
  return {{
      {"cmu_us_slt", PitchControl::kF0Shift,
       {"flite:cmu_us_slt", "Slt, US English female", "en-US", wire::kQualityEnhanced, wire::kGenderFemale, {}}},
      {"cmu_us_awb", PitchControl::kF0Shift,
       {"flite:cmu_us_awb", "Awb, Scottish English male", "en-US", wire::kQualityEnhanced, wire::kGenderMale, {}}},
      {"cmu_us_rms", PitchControl::kSampleShift,
       {"flite:cmu_us_rms", "Rms, US English male", "en-US", wire::kQualityEnhanced, wire::kGenderMale, {}}},
      {"cmu_us_kal16", PitchControl::kSampleShift,
       {"flite:cmu_us_kal16", "Kal, US English male", "en-US", wire::kQualityEnhanced, wire::kGenderMale, {}}},
      {"cmu_us_kal", PitchControl::kSampleShift,
       {"flite:cmu_us_kal", "Kal, US English male (8 kHz)", "en-US", wire::kQualityBasic, wire::kGenderMale, {}}},
  }};
}

// Flite's own bound on the tokens of one utterance.
constexpr int kMaxUtteranceTokens = 500;

// How many samples of an utterance's wave come before its first word: the
// end of the segment before the word's first one. nullopt when the
// utterance has no word.
std::optional<std::size_t> leadingPause(cst_utterance* utt, std::uint32_t rate) {
  cst_item* word = relation_head(utt_relation(utt, "Word"));
  cst_item* structure = word ? item_as(word, "SylStructure") : nullptr;
  cst_item* firstSegment = structure ? item_daughter(item_daughter(structure)) : nullptr;
  if (firstSegment == nullptr) return std::nullopt;
  cst_item* before = item_prev(item_as(firstSegment, "Segment"));
  const float seconds = before ? item_feat_float(before, "end") : 0.0f;
  return static_cast<std::size_t>(std::max(0.0f, seconds) * static_cast<float>(rate));
}

// Token features that name the token's bytes in the text, for word marks.
constexpr const char* kTextBegin = "zo_text_begin";
constexpr const char* kTextEnd = "zo_text_end";

// Records where the token just read lies in the original text: its
// prepunctuation, the token and its postpunctuation.
void markTokenText(cst_item* token, const cst_tokenstream* ts, const FliteText& shaped) {
  const std::size_t length = std::strlen(ts->prepunctuation) + std::strlen(ts->token) + std::strlen(ts->postpunctuation);
  const auto at = static_cast<std::size_t>(ts->token_pos);
  item_set_int(token, kTextBegin, static_cast<int>(shaped.origin(at)));
  item_set_int(token, kTextEnd, static_cast<int>(shaped.origin(at + length)));
}

// flite's part of the word marks: each Word item of an utterance sounds
// from the end of the segment before its first segment to the end of its
// last, and speaks its Token's text.
std::vector<SpokenWord> spokenWords(cst_utterance* utt) {
  std::vector<SpokenWord> words;
  for (cst_item* word = relation_head(utt_relation(utt, "Word")); word != nullptr; word = item_next(word)) {
    cst_item* token = item_parent(item_as(word, "Token"));
    cst_item* structure = item_as(word, "SylStructure");
    cst_item* firstSegment = structure ? item_daughter(item_daughter(structure)) : nullptr;
    cst_item* lastSegment = structure ? item_last_daughter(item_last_daughter(structure)) : nullptr;
    if (token == nullptr || firstSegment == nullptr || lastSegment == nullptr) continue;
    cst_item* before = item_prev(item_as(firstSegment, "Segment"));
    words.push_back({static_cast<std::uint32_t>(item_feat_int(token, kTextBegin)),
                     static_cast<std::uint32_t>(item_feat_int(token, kTextEnd)),
                     before ? item_feat_float(before, "end") : 0.0f, item_feat_float(lastSegment, "end")});
  }
  return words;
}

class FliteEngine final : public SpeechEngine {
 public:
  FliteEngine() : voices_(makeVoices()) {
    for (const FliteVoice& v : voices_) records_.push_back(v.record);
  }

  const char* name() const override { return "flite"; }

  // The slowest accepted texts (2,000 characters of numbers, money or symbols
  // read at half speed by slt, awb or rms) took up to 49 ms per code point.
  double cpuSecondsPerCodePoint() const override { return 0.2; }

  const std::vector<wire::SpeechVoice>& voices() override { return records_; }

  bool speakRange(const std::string& key, const std::string& text, const SpeakSettings& settings,
                  AudioSink& sink, SpeakRange& range) override {
    FliteVoice* entry = voiceOf(key);
    if (entry == nullptr) return false;
    cst_voice* voice = registered(*entry);
    if (voice == nullptr) return false;

    // Flite's text analysis keeps a whole utterance's structures until its
    // wave is done: for a long text, many times the audio. So the text is
    // cut into utterances where flite's own tokenizer and break rule (the
    // ones its command-line tool reads files with) end one, or where one
    // would grow too large (FliteUtteranceBound), and each is synthesised and
    // handed on before the next. flite gets the text as it can speak it
    // (fliteText); what it reports is told in the offsets of `text`.
    const FliteText shaped = fliteShaped(text);
    const std::string& spoken = shaped.bytes;
    cst_tokenstream* ts = ts_open_string(
        spoken.c_str(), flite_get_param_string(voice->features, "text_whitespace", nullptr),
        flite_get_param_string(voice->features, "text_singlecharsymbols", nullptr),
        flite_get_param_string(voice->features, "text_prepunctuation", nullptr),
        flite_get_param_string(voice->features, "text_postpunctuation", nullptr));
    if (ts == nullptr) return false;
    cst_breakfunc breakfunc = default_utt_break;
    if (feat_present(voice->features, "utt_break"))
      breakfunc = val_breakfunc(feat_val(voice->features, "utt_break"));

    SampleOutput output(sink, entry->pitchControl == PitchControl::kSampleShift
                                  ? static_cast<float>(settings.pitchMultiplier)
                                  : 1.0f);
    bool ok = true, first = true;
    cst_utterance* utt = nullptr;
    cst_relation* tokens = nullptr;
    int count = 0;
    FliteUtteranceBound bound;
    // Every utterance is read, but only those of the range are synthesised;
    // the range's bounds are utterance starts that the break rule made.
    RangeCursor cursor(range, text.size());
    std::optional<WordMarks> wordMarks;
    if (range.marks != nullptr) wordMarks.emplace(*range.marks);
    WordMarks* marks = wordMarks ? &*wordMarks : nullptr;
    while (ok && !ts_eof(ts)) {
      const char* token = ts_get(ts);
      // White space at the end reads as one empty token.
      if (token[0] == '\0' && ts->prepunctuation[0] == '\0' && ts->postpunctuation[0] == '\0')
        continue;
      bool sentence = utt != nullptr && breakfunc(ts, token, tokens);
      if (utt != nullptr && (count >= kMaxUtteranceTokens || bound.endsBefore(token) || sentence)) {
        if (cursor.speaking()) ok = synthesizeUtterance(utt, voice, *entry, settings, first, output, marks);
        else delete_utterance(utt);
        utt = nullptr;
        first = false;
        if (sentence && cursor.sentenceStarts(shaped.origin(static_cast<std::size_t>(ts->token_pos)))) break;
      }
      if (utt == nullptr) {
        utt = new_utterance();
        tokens = utt_relation_create(utt, "Token");
        count = 0;
        bound.clear();
      }
      cst_item* t = relation_append(tokens, nullptr);
      item_set_string(t, "name", token);
      item_set_string(t, "whitespace", ts->whitespace);
      item_set_string(t, "prepunctuation", ts->prepunctuation);
      item_set_string(t, "punc", ts->postpunctuation);
      if (marks != nullptr) markTokenText(t, ts, shaped);
      ++count;
      bound.add(token, ts->postpunctuation);
    }
    if (utt != nullptr) {
      if (ok && cursor.speaking()) ok = synthesizeUtterance(utt, voice, *entry, settings, first, output, marks);
      else delete_utterance(utt);
    }
    cursor.finish();
    ts_close(ts);
    output.finish();
    return ok;
  }

 private:
  // Synthesises one utterance of tokens, which it deletes, and hands its
  // samples on. Every utterance but the first loses its leading pause: the
  // one before already ends in flite's pause between sentences. The pause
  // ends where flite's segments say the first word begins; a level of sound
  // cannot tell, since a word may begin with a sound as quiet as silence
  // ("f", "h", "th").
  static bool synthesizeUtterance(cst_utterance* utt, cst_voice* voice, const FliteVoice& entry,
                                  const SpeakSettings& settings, bool first,
                                  SampleOutput& output, WordMarks* marks = nullptr) {
    // utt_init links the voice's features under the utterance's, so what is
    // set on the utterance overrides the voice for this rendering only.
    utt_init(utt, voice);
    float stretch = flite_get_param_float(voice->features, "duration_stretch", 1.0f);
    flite_feat_set_float(utt->features, "duration_stretch",
                         static_cast<float>(stretch / settings.speedFactor));
    if (settings.pitchMultiplier != 1.0 && entry.pitchControl == PitchControl::kF0Shift)
      flite_feat_set_float(utt->features, "f0_shift", static_cast<float>(settings.pitchMultiplier));
    bool ok = utt_synth_tokens(utt) != nullptr;
    if (ok) {
      const cst_wave* w = utt_wave(utt);
      if (w != nullptr && w->num_samples > 0) {
        std::vector<std::int16_t> samples(w->samples, w->samples + w->num_samples);
        auto rate = static_cast<std::uint32_t>(w->sample_rate);
        std::size_t trimmed = 0;
        if (!first) {
          std::optional<std::size_t> lead = leadingPause(utt, rate);
          trimmed = lead ? cutLead(samples, rate, *lead) : trimLeadingSilence(samples, rate);
        }
        if (marks != nullptr) marks->add(spokenWords(utt), rate, trimmed, samples.size());
        output.append(samples, rate);
      }
    }
    delete_utterance(utt);
    return ok;
  }

  FliteVoice* voiceOf(const std::string& key) {
    for (FliteVoice& v : voices_) {
      if (key == v.key) return &v;
    }
    return nullptr;
  }

  // The voice, loaded and registered at its first use; null when its
  // library cannot be loaded.
  cst_voice* registered(FliteVoice& entry) {
    if (!initialised_) {
      flite_init();
      initialised_ = true;
    }
    std::size_t index = static_cast<std::size_t>(&entry - voices_.data());
    if (registered_[index] != nullptr) return registered_[index];
    const std::string library = "libflite_" + std::string(entry.key) + std::string(kVoiceLibrarySuffix);
    // Kept loaded for the life of the worker: the voice points into it.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    using RegisterVoice = cst_voice* (*)(const char*);
    auto registerVoice =
        reinterpret_cast<RegisterVoice>(::dlsym(handle, ("register_" + std::string(entry.key)).c_str()));
    if (registerVoice != nullptr) registered_[index] = registerVoice(nullptr);
    return registered_[index];
  }

  std::array<FliteVoice, 5> voices_;
  std::array<cst_voice*, 5> registered_{};
  std::vector<wire::SpeechVoice> records_;
  bool initialised_ = false;
};

}  // namespace

std::unique_ptr<SpeechEngine> makeFliteEngine() { return std::make_unique<FliteEngine>(); }

}  // namespace zo::worker
