// The engine worker, driven over its socket the way the service drives it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wire/engine_text.h"
#include "wire/speech_voice.h"
#include "wire/worker_protocol.h"
#include "service/render/pick_voice.h"
#include "audio_analysis.h"
#include "service_process.h"
#include "test_worker.h"
#include "thread_sanitizer.h"

namespace zo::testing {
using zo::testing::medianF0;
namespace {

// What a worker answered to one kSpeak.
struct Rendering {
  std::uint32_t endType = 0;  // kEnd or kFailed; 0 when the answer broke off
  std::vector<std::uint32_t> rates;
  std::vector<std::size_t> frameSizes;
  std::vector<std::int16_t> samples;

  double seconds() const { return rates.empty() ? 0.0 : double(samples.size()) / rates.front(); }

  // How long the audio is louder than near-silence (|sample| > 1000).
  double loudSeconds() const {
    if (rates.empty()) return 0.0;
    auto loud = std::count_if(samples.begin(), samples.end(), [](std::int16_t s) { return s > 1000 || s < -1000; });
    return double(loud) / rates.front();
  }
};

Rendering speak(TestWorker& worker, const std::string& identifier, const std::string& text,
                double speed = 1.0, double pitch = 1.0) {
  Rendering r;
  wire::protocol::SpeakJob job{identifier, text, speed, pitch};
  if (!worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job))) return r;
  while (std::optional<wire::protocol::Frame> frame = worker.receive()) {
    if (frame->type != wire::protocol::kAudio) {
      r.endType = frame->type;
      break;
    }
    std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame->payload);
    if (!chunk) break;
    r.rates.push_back(chunk->sampleRate);
    r.frameSizes.push_back(chunk->sampleBytes.size() / 2);
    appendSamples(chunk->sampleBytes, r.samples);
  }
  return r;
}

bool allOf(const std::string& s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool lowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool upperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lowerAlnum(char c) { return lowerLetter(c) || digit(c); }

// Whether `tag` is a well-formed BCP 47 tag in canonical case: language
// [-extlang]* [-Script] [-REGION] [-variant]* [-x-private]*.
bool isCanonicalTag(const std::string& tag) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = tag.find('-', start);
    parts.push_back(tag.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::size_t i = 0;
  const std::string& language = parts[i++];
  if (language.size() < 2 || language.size() > 8 || language.size() == 4 || !allOf(language, lowerLetter)) {
    return false;
  }
  while (i < parts.size() && parts[i].size() == 3 && allOf(parts[i], lowerLetter)) ++i;
  if (i < parts.size() && parts[i].size() == 4 && upperLetter(parts[i][0]) &&
      allOf(parts[i].substr(1), lowerLetter)) {
    ++i;
  }
  if (i < parts.size() && ((parts[i].size() == 2 && allOf(parts[i], upperLetter)) ||
                           (parts[i].size() == 3 && allOf(parts[i], digit)))) {
    ++i;
  }
  while (i < parts.size() && parts[i].size() >= 5 && parts[i].size() <= 8 && allOf(parts[i], lowerAlnum)) ++i;
  if (i == parts.size()) return true;
  if (parts[i] != "x" || i + 1 == parts.size()) return false;
  for (++i; i < parts.size(); ++i) {
    if (parts[i].size() > 8 || !allOf(parts[i], lowerAlnum)) return false;
  }
  return true;
}

std::vector<wire::SpeechVoice> fetchCatalogue() {
  TestWorker worker;
  if (!worker.started() || !worker.send(wire::protocol::kListVoices)) return {};
  std::optional<wire::protocol::Frame> frame = worker.receive();
  if (!frame || frame->type != wire::protocol::kVoices) return {};
  return wire::protocol::decodeVoices(frame->payload).value_or(std::vector<wire::SpeechVoice>{});
}

class WorkerCatalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { catalogue_ = new wire::VoiceCatalogue(fetchCatalogue()); }
  static void TearDownTestSuite() {
    delete catalogue_;
    catalogue_ = nullptr;
  }
  static const std::vector<wire::SpeechVoice>& voices() { return catalogue_->voices(); }
  static wire::VoiceCatalogue* catalogue_;
};
wire::VoiceCatalogue* WorkerCatalogue::catalogue_ = nullptr;

TEST_F(WorkerCatalogue, FliteVoicesComeFirstThenFestivalThenEspeak) {
  ASSERT_GT(voices().size(), 100u);
  static const struct {
    const char* identifier;
    const char* language;
    std::int64_t quality;
    std::int64_t gender;
  } kFirst[] = {
      {"flite:cmu_us_slt", "en-US", wire::kQualityEnhanced, wire::kGenderFemale},
      {"flite:cmu_us_awb", "en-US", wire::kQualityEnhanced, wire::kGenderMale},
      {"flite:cmu_us_rms", "en-US", wire::kQualityEnhanced, wire::kGenderMale},
      {"flite:cmu_us_kal16", "en-US", wire::kQualityEnhanced, wire::kGenderMale},
      {"flite:cmu_us_kal", "en-US", wire::kQualityBasic, wire::kGenderMale},
      // Festival's, English first, then by language; kal_diphone is flite's
      // kal16 and not listed again. The Finnish voices declare no gender.
      {"festival:cmu_us_slt_arctic_hts", "en-US", wire::kQualityPremium, wire::kGenderFemale},
      {"festival:ked_diphone", "en-US", wire::kQualityEnhanced, wire::kGenderMale},
      {"festival:upc_ca_ona_hts", "ca", wire::kQualityPremium, wire::kGenderFemale},
      {"festival:czech_dita", "cs", wire::kQualityEnhanced, wire::kGenderFemale},
      {"festival:czech_krb", "cs", wire::kQualityEnhanced, wire::kGenderMale},
      {"festival:czech_machac", "cs", wire::kQualityEnhanced, wire::kGenderMale},
      {"festival:czech_ph", "cs", wire::kQualityEnhanced, wire::kGenderMale},
      {"festival:suo_fi_lj_diphone", "fi", wire::kQualityEnhanced, wire::kGenderUnspecified},
      {"festival:hy_fi_mv_diphone", "fi", wire::kQualityEnhanced, wire::kGenderUnspecified},
      {"festival:hindi_NSK_diphone", "hi", wire::kQualityEnhanced, wire::kGenderMale},
      {"festival:pc_diphone", "it", wire::kQualityEnhanced, wire::kGenderMale},
      {"festival:lp_diphone", "it", wire::kQualityEnhanced, wire::kGenderFemale},
      {"festival:marathi_NSK_diphone", "mr", wire::kQualityEnhanced, wire::kGenderMale},
      {"festival:msu_ru_nsh_clunits", "ru", wire::kQualityEnhanced, wire::kGenderMale},
      {"festival:telugu_NSK_diphone", "te", wire::kQualityEnhanced, wire::kGenderMale},
  };
  for (std::size_t i = 0; i < std::size(kFirst); ++i) {
    const wire::SpeechVoice& v = voices()[i];
    EXPECT_EQ(v.identifier, kFirst[i].identifier) << i;
    EXPECT_EQ(v.language, kFirst[i].language) << v.identifier;
    EXPECT_EQ(v.quality, kFirst[i].quality) << v.identifier;
    EXPECT_EQ(v.gender, kFirst[i].gender) << v.identifier;
  }
  for (std::size_t i = std::size(kFirst); i < voices().size(); ++i) {
    const wire::SpeechVoice& v = voices()[i];
    EXPECT_EQ(v.identifier.rfind("espeak-ng:", 0), 0u) << v.identifier;
    EXPECT_EQ(v.quality, wire::kQualityBasic) << v.identifier;
  }
  EXPECT_EQ(catalogue_->voiceWithIdentifier("flite:cmu_time_awb"), nullptr);
  EXPECT_EQ(catalogue_->voiceWithIdentifier("festival:kal_diphone"), nullptr);
  EXPECT_EQ(catalogue_->voiceWithIdentifier("espeak-ng:gmw/en-US")->name, "English (America)");
  EXPECT_EQ(catalogue_->voiceWithIdentifier("festival:cmu_us_slt_arctic_hts")->name,
            "Slt, US English female (HTS)");
}

TEST_F(WorkerCatalogue, RecordsAreUniqueCanonicalAndReadable) {
  ASSERT_FALSE(voices().empty());
  std::set<std::string> identifiers;
  for (const wire::SpeechVoice& v : voices()) {
    EXPECT_TRUE(identifiers.insert(v.identifier).second) << v.identifier;
    EXPECT_TRUE(isCanonicalTag(v.language)) << v.identifier << " " << v.language;
    for (const std::string& tag : v.otherLanguages) {
      EXPECT_TRUE(isCanonicalTag(tag)) << v.identifier << " " << tag;
      EXPECT_NE(tag, v.language) << v.identifier;
    }
    EXPECT_FALSE(v.name.empty()) << v.identifier;
    EXPECT_EQ(v.name.find('_'), std::string::npos) << v.name;
    EXPECT_EQ(v.name, v.name.substr(v.name.find_first_not_of(' '))) << v.name;
    EXPECT_TRUE(v.gender >= wire::kGenderUnspecified && v.gender <= wire::kGenderFemale) << v.identifier;
  }
  // Voices of one language that share a base name count as variants of one
  // voice: among the flite voices that is the kal pair alone.
  std::set<std::string> fliteBases;
  for (std::size_t i = 0; i < 4; ++i) fliteBases.insert(service::baseName(voices()[i]));
  EXPECT_EQ(fliteBases.size(), 4u);
  EXPECT_EQ(service::baseName(voices()[3]), service::baseName(voices()[4]));
}

TEST_F(WorkerCatalogue, HostTagsFindVoicesOfTheirLanguage) {
  // `expected` is the identifier the lookup must give, both for the
  // catalogue's own lookup and for the service's voice choice.
  static const struct {
    const char* tag;
    const char* expected;
  } kCases[] = {
      {"en-US", "festival:cmu_us_slt_arctic_hts"},
      {"en", "festival:cmu_us_slt_arctic_hts"},
      {"EN_us", "festival:cmu_us_slt_arctic_hts"},
      {"en-GB", "espeak-ng:gmw/en"},
      {"en-GB-x-rp", "espeak-ng:gmw/en-GB-x-rp"},
      {"zh", "espeak-ng:sit/cmn"},
      {"zh-CN", "espeak-ng:sit/cmn"},
      {"zh-Hans-CN", "espeak-ng:sit/cmn"},
      {"zh-TW", "espeak-ng:sit/cmn"},
      {"zh-HK", "espeak-ng:sit/yue"},
      {"zh-Hant-HK", "espeak-ng:sit/yue"},
      {"es", "espeak-ng:roa/es"},
      {"es-ES", "espeak-ng:roa/es"},
      {"es-MX", "espeak-ng:roa/es-419"},
      {"es-AR", "espeak-ng:roa/es-419"},
      {"es-419", "espeak-ng:roa/es-419"},
      {"pt-BR", "espeak-ng:roa/pt-BR"},
      {"pt-PT", "espeak-ng:roa/pt"},
      {"nb-NO", "espeak-ng:gmq/nb"},
      {"nb", "espeak-ng:gmq/nb"},
      {"fr-FR", "espeak-ng:roa/fr"},
      {"fr-CA", "espeak-ng:roa/fr"},
      {"fr-CH", "espeak-ng:roa/fr-CH"},
      {"de-DE", "espeak-ng:gmw/de"},
      {"vi-VN", "espeak-ng:aav/vi"},
      {"hy", "espeak-ng:ine/hy"},
      {"ja-JP", "espeak-ng:jpx/ja"},
      // Codes read as the language they stand for, and bare tags as their
      // likely region.
      {"no", "espeak-ng:gmq/nb"},
      {"no-NO", "espeak-ng:gmq/nb"},
      {"iw", "espeak-ng:sem/he"},
      {"in", "espeak-ng:poz/id"},
      {"cmn", "espeak-ng:sit/cmn"},
      {"fr", "espeak-ng:roa/fr"},
      {"pt", "espeak-ng:roa/pt-BR"},
      // Festival's recorded voices outrank espeak-ng's of their language.
      {"it-IT", "festival:pc_diphone"},
      {"ca-ES", "festival:upc_ca_ona_hts"},
      {"cs-CZ", "festival:czech_dita"},
      {"fi-FI", "festival:suo_fi_lj_diphone"},
      {"ru-RU", "festival:msu_ru_nsh_clunits"},
      {"hi-IN", "festival:hindi_NSK_diphone"},
  };
  ASSERT_FALSE(voices().empty());
  for (const auto& c : kCases) {
    const wire::SpeechVoice* found = catalogue_->voiceWithLanguage(c.tag);
    ASSERT_NE(found, nullptr) << c.tag;
    EXPECT_EQ(found->identifier, c.expected) << c.tag;
    const wire::SpeechVoice* picked = service::pickVoice(*catalogue_, std::nullopt, std::string(c.tag));
    ASSERT_NE(picked, nullptr) << c.tag;
    EXPECT_EQ(picked->identifier, c.expected) << c.tag;
  }
  // No voice of the language: none (the default voice), although engine
  // codes start with the same letters (tlh, hak, haw, chr, smj, nog, shn, fi).
  for (const char* tag : {"xx-YY", "tl", "ha", "ch", "sm", "nn", "sh", "fil"}) {
    const wire::SpeechVoice* picked = service::pickVoice(*catalogue_, std::nullopt, std::string(tag));
    EXPECT_EQ(picked, nullptr) << tag << " gave " << picked->identifier;
  }
  EXPECT_EQ(catalogue_->voiceWithLanguage("xx-YY"), nullptr);
}

class WorkerSpeech : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(worker_.started()); }
  TestWorker worker_;
};

constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog, and we were away a year ago.";

TEST_F(WorkerSpeech, EachEngineStreamsFramesAtItsRateThenEnds) {
  static const struct {
    const char* identifier;
    std::uint32_t rate;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", 22050}, {"espeak-ng:sit/cmn", 22050},  {"flite:cmu_us_slt", 16000},
      {"flite:cmu_us_awb", 16000},    {"flite:cmu_us_rms", 16000},   {"flite:cmu_us_kal16", 16000},
      {"flite:cmu_us_kal", 8000},
  };
  for (const auto& c : kCases) {
    Rendering r = speak(worker_, c.identifier, kSentence);
    EXPECT_EQ(r.endType, wire::protocol::kEnd) << c.identifier;
    EXPECT_GT(r.seconds(), 2.0) << c.identifier;
    EXPECT_LT(r.seconds(), 10.0) << c.identifier;
    // A sentence of 3 s and more takes several frames: the audio streams.
    EXPECT_GT(r.frameSizes.size(), 1u) << c.identifier;
    for (std::size_t i = 0; i < r.rates.size(); ++i) {
      EXPECT_EQ(r.rates[i], c.rate) << c.identifier;
      EXPECT_GT(r.frameSizes[i], 0u) << c.identifier;
      EXPECT_LE(r.frameSizes[i], 32768u) << c.identifier;
    }
  }
}

TEST_F(WorkerSpeech, UnknownVoicesAndBrokenRequestsFailAndTheWorkerGoesOn) {
  static const char* kIdentifiers[] = {
      "flite:cmu_time_awb", "flite:", "espeak-ng:", "espeak-ng:gmw/xx", "espeak-ng:../lang/gmw/en",
      "espeak-ng:!v/m1",    "mbrola:x", "",         "cmu_us_slt",       "flite:cmu_us_slt ",
  };
  for (const char* identifier : kIdentifiers) {
    Rendering r = speak(worker_, identifier, "Hello.");
    EXPECT_EQ(r.endType, wire::protocol::kFailed) << identifier;
    EXPECT_TRUE(r.samples.empty()) << identifier;
  }
  // The service sends engine text alone: a control character comes only
  // from a broken peer, and reaches no engine.
  for (const std::string& text : {std::string("one\0two", 7), std::string("one\ntwo"), std::string("one\x7ftwo")}) {
    Rendering r = speak(worker_, "espeak-ng:gmw/en-US", text);
    EXPECT_EQ(r.endType, wire::protocol::kFailed) << text;
    EXPECT_TRUE(r.samples.empty()) << text;
  }
  ASSERT_TRUE(worker_.send(wire::protocol::kSpeak, "\x05garbage"));
  std::optional<wire::protocol::Frame> frame = worker_.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, wire::protocol::kFailed);

  Rendering after = speak(worker_, "espeak-ng:gmw/en-US", "Still here.");
  EXPECT_EQ(after.endType, wire::protocol::kEnd);
  EXPECT_FALSE(after.samples.empty());
}

TEST_F(WorkerSpeech, TextIsReadAsPlainCharacters) {
  // Read as markup, a lone tag would be silent; read as text, its brackets
  // and letters are spoken. A text of nothing but spaces says nothing.
  static const struct {
    const char* identifier;
    std::string text;
    bool audible;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", "<", true},
      {"espeak-ng:gmw/en-US", "&", true},
      {"espeak-ng:gmw/en-US", "<p/>", true},
      {"espeak-ng:gmw/en-US", "   ", false},
      {"espeak-ng:gmw/en-US", "", false},
      // NUL as the service sends it on.
      {"espeak-ng:gmw/en-US", wire::engineText(std::string("one\0two", 7)), true},
      {"flite:cmu_us_slt", "", false},
      {"flite:cmu_us_kal", "&", true},
  };
  for (const auto& c : kCases) {
    Rendering r = speak(worker_, c.identifier, c.text);
    EXPECT_EQ(r.endType, wire::protocol::kEnd) << c.identifier << " '" << c.text << "'";
    double seconds = r.loudSeconds();
    if (c.audible) {
      EXPECT_GT(seconds, 0.1) << c.identifier << " '" << c.text << "'";
    } else {
      EXPECT_LT(seconds, 0.02) << c.identifier << " '" << c.text << "'";
    }
  }
}

// Silent runs (samples within +-300) of at least 100 ms, in milliseconds:
// `edges` says whether the runs at the start and end of the audio count.
std::vector<double> silentRuns(const Rendering& r, bool edges) {
  std::vector<double> out;
  if (r.rates.empty()) return out;
  const double rate = r.rates.front();
  std::size_t run = 0, start = 0;
  for (std::size_t i = 0; i <= r.samples.size(); ++i) {
    if (i < r.samples.size() && std::abs(r.samples[i]) <= 300) {
      if (run++ == 0) start = i;
      continue;
    }
    bool atEdge = start == 0 || i == r.samples.size();
    if (run >= rate / 10 && (edges || !atEdge)) out.push_back(1000.0 * run / rate);
    run = 0;
  }
  return out;
}

TEST_F(WorkerSpeech, FliteSentencesJoinWithOnePauseAndNoWordLost) {
  // flite renders a text one utterance at a time, cut where its own rules
  // end one (after "?", "!", ":", a blank line, a full stop before a capital
  // letter...). Each sentence alone ends in flite's pause between sentences;
  // joined, no pause may be much longer than that (two pauses back to back
  // would be), and the word after the last break must be spoken.
  static const struct {
    std::vector<const char*> sentences;
    const char* separator;
  } kCases[] = {
      {{"Is the kettle on?", "Yes!", "Then we can have tea."}, " "},
      {{"The first paragraph ends here.", "The second one starts here."}, "\n\n"},
      {{"Note:", "this comes after a colon."}, " "},
      {{"Stop!", "Now"}, " "},
  };
  for (const char* voice : {"flite:cmu_us_slt", "flite:cmu_us_kal16"}) {
    for (const auto& c : kCases) {
      std::string text;
      double alonePause = 0, aloneSeconds = 0;
      for (const char* sentence : c.sentences) {
        text += (text.empty() ? "" : c.separator) + std::string(sentence);
        Rendering alone = speak(worker_, voice, sentence);
        std::vector<double> runs = silentRuns(alone, true);
        ASSERT_FALSE(runs.empty()) << voice << " " << sentence;
        alonePause = std::max(alonePause, runs.back());
        aloneSeconds += alone.loudSeconds();
      }
      // Line breaks as the service sends them on.
      Rendering joined = speak(worker_, voice, wire::engineText(text));
      ASSERT_EQ(joined.endType, wire::protocol::kEnd) << voice << " " << text;
      for (double pause : silentRuns(joined, false))
        EXPECT_LT(pause, 1.3 * alonePause) << voice << " " << text << ": a doubled pause";
      EXPECT_NEAR(joined.loudSeconds() / aloneSeconds, 1.0, 0.15) << voice << " " << text;
    }
  }
}

// What a worker answered to one kSpeak with a range, frame by frame.
struct RangeAnswer {
  std::vector<std::uint32_t> types;  // every frame's type, in order
  std::size_t samples = 0;
  std::optional<wire::TextRange> spoken;
  std::optional<std::vector<wire::protocol::Mark>> marks;
};

RangeAnswer speakRange(TestWorker& worker, const std::string& identifier, const std::string& text,
                       std::uint32_t begin, std::uint32_t end, std::uint32_t options = 0) {
  RangeAnswer a;
  wire::protocol::SpeakJob job{identifier, text, 1.0, 1.0, 0, wire::protocol::JobRange{begin, end, options}};
  if (!worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job))) return a;
  while (std::optional<wire::protocol::Frame> frame = worker.receive()) {
    a.types.push_back(frame->type);
    if (frame->type == wire::protocol::kAudio) {
      std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame->payload);
      if (chunk) a.samples += chunk->sampleBytes.size() / 2;
    } else if (frame->type == wire::protocol::kSpoken) {
      a.spoken = wire::protocol::decodeSpoken(frame->payload);
    } else if (frame->type == wire::protocol::kMarks) {
      a.marks = wire::protocol::decodeMarks(frame->payload);
    } else {
      break;
    }
  }
  return a;
}

using wire::protocol::kToTheEnd;

TEST_F(WorkerSpeech, RangesSpeakTheEnginesOwnSentences) {
  // Sentences start, for espeak-ng, at bytes 0, 7, 12, 19 ("Dr." ends one
  // with a short pause) and 23; for flite at 0, 7, 12 and 19 (no utterance
  // break after a title).
  const std::string text = "Is it? Yes! It is. Dr. Smith came.";
  static const struct {
    const char* identifier;
    std::uint32_t begin, end;
    wire::TextRange spoken;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", 0, kToTheEnd, {0, 34}}, {"espeak-ng:gmw/en-US", 0, 8, {0, 12}},
      {"espeak-ng:gmw/en-US", 8, 20, {12, 23}},       {"espeak-ng:gmw/en-US", 12, 12, {12, 12}},
      {"espeak-ng:gmw/en-US", 30, kToTheEnd, {34, 34}}, {"espeak-ng:gmw/en-US", 0, 0, {0, 0}},
      {"flite:cmu_us_kal16", 0, kToTheEnd, {0, 34}},  {"flite:cmu_us_kal16", 0, 8, {0, 12}},
      {"flite:cmu_us_kal16", 8, 20, {12, 34}},        {"flite:cmu_us_kal16", 12, 12, {12, 12}},
      {"flite:cmu_us_kal16", 30, kToTheEnd, {34, 34}}, {"flite:cmu_us_kal16", 0, 0, {0, 0}},
  };
  for (const auto& c : kCases) {
    const std::string what = std::string(c.identifier) + " [" + std::to_string(c.begin) + ", " +
                             std::to_string(c.end) + ")";
    RangeAnswer a = speakRange(worker_, c.identifier, text, c.begin, c.end, wire::protocol::kWantMarks);
    ASSERT_FALSE(a.types.empty()) << what;
    EXPECT_EQ(a.types.back(), wire::protocol::kEnd) << what;
    EXPECT_EQ(a.spoken, c.spoken) << what;
    EXPECT_EQ(a.samples > 0, c.spoken.end > c.spoken.begin) << what << ": audio only for a part with sentences";
    ASSERT_TRUE(a.marks) << what;
    std::vector<std::uint32_t> sentences;
    for (const wire::protocol::Mark& m : *a.marks)
      if (m.kind == wire::protocol::kSentenceMark) sentences.push_back(m.textBegin);
    if (c.spoken.end > c.spoken.begin) {
      ASSERT_FALSE(sentences.empty()) << what;
      EXPECT_EQ(sentences.front(), c.spoken.begin) << what << ": the part starts with a sentence";
      EXPECT_LT(sentences.back(), c.spoken.end) << what;
    } else {
      EXPECT_TRUE(sentences.empty()) << what;
    }
  }
}

TEST(WorkerRanges, TheWholeTextAsARangeSoundsAsSpeakingIt) {
  // Replies to the host must not change: a kSpeak answer carries audio and
  // its end and nothing else, and a range of the whole text (asked of a
  // worker in the same state) the same audio, then only what it spoke.
  const std::string text = "Dr. Smith met Mr. Jones today. Then they left, at 3.14 p.m.";
  for (const char* identifier : {"espeak-ng:gmw/en-US", "flite:cmu_us_kal16"}) {
    TestWorker first, second;
    ASSERT_TRUE(first.started() && second.started());
    Rendering spoken = speak(first, identifier, text);
    ASSERT_EQ(spoken.endType, wire::protocol::kEnd) << identifier;
    wire::protocol::SpeakJob job{identifier, text, 1.0, 1.0, 0, wire::protocol::JobRange{0, kToTheEnd, 0}};
    ASSERT_TRUE(second.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job)));
    std::vector<std::int16_t> samples;
    std::vector<std::uint32_t> after;
    while (std::optional<wire::protocol::Frame> frame = second.receive()) {
      if (frame->type == wire::protocol::kAudio && after.empty()) {
        std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame->payload);
        ASSERT_TRUE(chunk) << identifier;
        for (std::size_t i = 0; i + 1 < chunk->sampleBytes.size(); i += 2)
          samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(chunk->sampleBytes[i]) |
                                                      (static_cast<unsigned char>(chunk->sampleBytes[i + 1]) << 8)));
        continue;
      }
      after.push_back(frame->type);
      if (frame->type == wire::protocol::kEnd || frame->type == wire::protocol::kFailed) break;
    }
    EXPECT_TRUE(samples == spoken.samples) << identifier;
    EXPECT_EQ(after, (std::vector<std::uint32_t>{wire::protocol::kSpoken, wire::protocol::kEnd}))
        << identifier << ": no marks unless asked";
  }
}

TEST_F(WorkerSpeech, RangesThatCannotBeSpokenFailAndTheWorkerGoesOn) {
  RangeAnswer unknown = speakRange(worker_, "espeak-ng:gmw/xx", "Hello.", 0, kToTheEnd);
  EXPECT_EQ(unknown.types, (std::vector<std::uint32_t>{wire::protocol::kFailed}));
  // A range cut short.
  const wire::protocol::SpeakJob job{"flite:cmu_us_kal16", "Hello.", 1.0, 1.0, 0,
                                     wire::protocol::JobRange{0, kToTheEnd, 0}};
  const std::string payload = wire::protocol::encodeSpeak(job);
  ASSERT_TRUE(worker_.send(wire::protocol::kSpeak, payload.substr(0, payload.size() - 4)));
  std::optional<wire::protocol::Frame> frame = worker_.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, wire::protocol::kFailed);
  RangeAnswer after = speakRange(worker_, "flite:cmu_us_kal16", "Still here.", 0, kToTheEnd);
  ASSERT_FALSE(after.types.empty());
  EXPECT_EQ(after.types.back(), wire::protocol::kEnd);
  EXPECT_GT(after.samples, 0u);
}

TEST_F(WorkerSpeech, SpeedFactorScalesDuration) {
  static const struct {
    const char* identifier;
    double speed;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", 2.0}, {"espeak-ng:gmw/en-US", 0.5}, {"flite:cmu_us_slt", 2.0},
      {"flite:cmu_us_slt", 0.5},    {"flite:cmu_us_kal16", 2.0},
  };
  for (const auto& c : kCases) {
    double normal = speak(worker_, c.identifier, kSentence).seconds();
    double changed = speak(worker_, c.identifier, kSentence, c.speed).seconds();
    ASSERT_GT(normal, 1.0) << c.identifier;
    // The pauses at the ends of the text do not scale, hence the margin.
    EXPECT_NEAR(changed / normal, 1.0 / c.speed, 0.2 / c.speed) << c.identifier << " x" << c.speed;
  }
}

TEST_F(WorkerSpeech, PitchMultiplierScalesMedianF0) {
  static const struct {
    const char* identifier;
    double pitch;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", 2.0}, {"espeak-ng:gmw/en-US", 0.5}, {"espeak-ng:iro/chr", 2.0},
      {"flite:cmu_us_slt", 2.0},    {"flite:cmu_us_slt", 0.5},    {"flite:cmu_us_rms", 2.0},
      {"flite:cmu_us_rms", 0.5},    {"flite:cmu_us_kal16", 0.5},  {"flite:cmu_us_kal", 2.0},
  };
  for (const auto& c : kCases) {
    Rendering normal = speak(worker_, c.identifier, kSentence);
    Rendering changed = speak(worker_, c.identifier, kSentence, 1.0, c.pitch);
    ASSERT_FALSE(normal.rates.empty()) << c.identifier;
    ASSERT_FALSE(changed.rates.empty()) << c.identifier;
    double f0 = medianF0(normal.samples, normal.rates.front());
    ASSERT_GT(f0, 0) << c.identifier;
    double ratio = medianF0(changed.samples, changed.rates.front()) / f0;
    EXPECT_NEAR(ratio, c.pitch, 0.12 * c.pitch) << c.identifier << " x" << c.pitch;
    // The pitch changes the voice, not its speed.
    EXPECT_NEAR(changed.seconds() / normal.seconds(), 1.0, 0.1) << c.identifier;
  }
}

TEST_F(WorkerSpeech, PitchReturnsToNormalAfterAShiftedRendering) {
  const char* voice = "espeak-ng:gmw/en-US";
  double before = medianF0(speak(worker_, voice, kSentence).samples, 22050);
  ASSERT_GT(before, 0);
  speak(worker_, voice, kSentence, 1.0, 2.0);
  speak(worker_, "espeak-ng:gmw/de", kSentence, 1.0, 0.5);
  double after = medianF0(speak(worker_, voice, kSentence).samples, 22050);
  EXPECT_NEAR(after / before, 1.0, 0.05);
}

// The worker bounds itself: while it renders, a whole text or a piece of
// one, its CPU time has a deadline of a second plus the engine's cost per
// code point of the text (espeak-ng: 10 ms), lifted again when the rendering
// ends; its address space is limited to 1 GiB; and it writes no core files.

TEST(WorkerLimits, EachRenderingRunsUnderACpuDeadline) {
  for (const std::string voice : {"espeak-ng:gmw/en-US", "flite:cmu_us_kal16"}) {
    SCOPED_TRACE(voice);
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    ASSERT_EQ(speak(worker, voice, "Hello.").endType, wire::protocol::kEnd);
    EXPECT_EQ(limitOf(worker.pid(), "Max cpu time").first, "unlimited");

    std::string text;
    while (text.size() < 1500) text += std::string(kSentence) + " ";
    const wire::protocol::SpeakJob job{voice, text, 1.0, 1.0};
    // A whole text, and its first half as a piece of it.
    for (const bool piece : {false, true}) {
      SCOPED_TRACE(piece ? "a piece" : "a whole text");
      if (piece) {
        wire::protocol::SpeakJob range = job;
        range.range = wire::protocol::JobRange{0, static_cast<std::uint32_t>(text.size() / 2), 0};
        ASSERT_TRUE(worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(range)));
      } else {
        ASSERT_TRUE(worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job)));
      }
      std::optional<wire::protocol::Frame> first = worker.receive();
      ASSERT_TRUE(first);
      ASSERT_EQ(first->type, wire::protocol::kAudio);
      const pid_t renderer = worker.pid();
      const std::string during = limitOf(renderer, "Max cpu time").first;
      const double used = cpuSecondsOf(renderer);
      while (std::optional<wire::protocol::Frame> frame = worker.receive()) {
        if (frame->type == wire::protocol::kAudio || frame->type == wire::protocol::kSpoken) continue;
        EXPECT_EQ(frame->type, wire::protocol::kEnd);
        break;
      }
      ASSERT_NE(during, "unlimited");
#ifdef ZO_SANITIZER_BUILD
      const double slowdown = 10.0;  // the deadline allows for the sanitizer
#else
      const double slowdown = 1.0;
#endif
      const double perCodePoint = voice.rfind("flite:", 0) == 0 ? 0.2 : 0.01;
      const double budget = slowdown * (1.0 + perCodePoint * static_cast<double>(text.size()));
      EXPECT_GE(std::stod(during), budget);
      EXPECT_LE(std::stod(during), std::ceil(used + budget) + 1.0);
      EXPECT_EQ(limitOf(worker.pid(), "Max cpu time").first, "unlimited");
    }

    EXPECT_EQ(limitOf(worker.pid(), "Max core file size"), (std::pair<std::string, std::string>{"0", "0"}));
#ifndef ZO_SANITIZER_BUILD
    EXPECT_EQ(limitOf(worker.pid(), "Max address space"),
              (std::pair<std::string, std::string>{"1073741824", "1073741824"}));
#endif
  }
}

// The worker runs one step nicer than the process that started it, so that
// the service's threads, which carry every reply, come first when every
// processor renders.
TEST(WorkerLimits, RunsOneStepNicerThanItsParent) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  // Once it answers, it has set its limits.
  ASSERT_EQ(speak(worker, "espeak-ng:gmw/en-US", "Hi.").endType, wire::protocol::kEnd);
  auto niceOf = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The fields after the name: state is the first, nice the 17th.
    for (int i = 0; i < 17; ++i) fields >> field;
    return std::stoi(field);
  };
  EXPECT_EQ(niceOf(worker.pid()), niceOf(::getpid()) + 1);
}

// At its deadline the kernel sends the worker SIGXCPU, which ends it at
// once with status 3 (and no core file); the service then answers the
// failure and starts another worker. Here the signal comes from the test,
// mid-rendering.
TEST(WorkerLimits, TheDeadlineEndsTheWorker) {
  for (const std::string voice : {"flite:cmu_us_slt", "espeak-ng:gmw/en-US"}) {
    SCOPED_TRACE(voice);
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    std::string text;
    while (text.size() < 1500) text += std::string(kSentence) + " ";
    wire::protocol::SpeakJob job{voice, text, 1.0, 1.0};
    ASSERT_TRUE(worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job)));
    std::optional<wire::protocol::Frame> first = worker.receive();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type, wire::protocol::kAudio);
    ASSERT_EQ(::kill(worker.pid(), SIGXCPU), 0);
    EXPECT_EQ(worker.waitExit(), 3);
  }
}

// The worker renders espeak-ng and flite itself; only a Festival voice is
// held by a child, one at most. However the requests follow each other, no
// child is left behind, and none unreaped.
TEST(WorkerLifecycle, LeavesNoRenderingChildBehind) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  static const struct {
    const char* voice;
    double speed, pitch;
    std::size_t children;  // the most the worker may have after it
  } kSteps[] = {
      {"espeak-ng:gmw/en-US", 1.0, 1.0, 0}, {"espeak-ng:gmw/en-US", 1.0, 1.0, 0},
      {"espeak-ng:gmw/en-US", 1.5, 1.0, 0}, {"espeak-ng:gmw/en-US", 1.5, 0.7, 0},
      {"espeak-ng:roa/fr", 1.5, 0.7, 0},    {"flite:cmu_us_slt", 1.0, 1.0, 0},
      {"espeak-ng:roa/fr", 1.5, 0.7, 0},
      // Festival's voice is held by a child of its own.
      {"festival:ked_diphone", 1.0, 1.0, 1}, {"espeak-ng:gmw/en-US", 1.0, 1.0, 1},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(std::string(step.voice) + " at " + std::to_string(step.speed) + ", " + std::to_string(step.pitch));
    ASSERT_EQ(speak(worker, step.voice, kSentence, step.speed, step.pitch).endType, wire::protocol::kEnd);
    std::set<pid_t> children, unreaped;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
      children = zo::testing::childrenOf(worker.pid());
      unreaped = zo::testing::zombieChildrenOf(worker.pid());
      if (unreaped.empty() && children.size() <= step.children) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(unreaped.empty()) << unreaped.size() << " child(ren) left unreaped";
    EXPECT_LE(children.size(), step.children);
  }
}

// Reads all of a /proc file as text; empty when it cannot be read.
std::string procText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream status(procText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return {};
}

// The sockets and pipes among the open descriptors of `pid`.
std::size_t channelsOf(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0) ++n;
  }
  return n;
}

// A signal mask of /proc/<pid>/status without the two signals the C
// library keeps for itself (32 and 33), which no program can unblock.
std::uint64_t maskOf(pid_t pid, const std::string& field) {
  return std::stoull(statusField(pid, field), nullptr, 16) & ~(std::uint64_t{3} << 31);
}

std::size_t entriesOf(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The child the worker starts for a Festival voice (its holder) starts with
// one thread, the standard streams and a socket of its own (Festival opens
// its own files), no signal blocked or ignored, and an OOM score that makes
// the kernel take it before the worker. The worker forks it with
// espeak-ng's one thread beside its own, which only waits: it holds no lock
// a child could find held.
TEST(WorkerLifecycle, EveryChildStartsTheSameWay) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  // The children a moment after the answer: `count` of them, the same ones
  // for a fifth of a second.
  auto settled = [&worker](std::size_t count) {
    std::set<pid_t> children;
    int same = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      std::set<pid_t> now = zo::testing::childrenOf(worker.pid());
      same = now == children && now.size() == count && zo::testing::zombieChildrenOf(worker.pid()).empty()
                 ? same + 1
                 : 0;
      children = now;
      if (same == 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return children;
  };
  // espeak-ng's thread starts with its first rendering.
  ASSERT_EQ(speak(worker, "espeak-ng:gmw/en-US", kSentence, 1.0, 1.0).endType, wire::protocol::kEnd);
  ASSERT_EQ(speak(worker, "festival:ked_diphone", kSentence, 1.0, 1.0).endType, wire::protocol::kEnd);
  std::set<pid_t> holders = settled(1);
  ASSERT_EQ(holders.size(), 1u);
  const pid_t holder = *holders.begin();
  const struct {
    const char* name;
    pid_t pid;
    std::size_t channels;  // sockets and pipes
  } kChildren[] = {{"Festival's holder", holder, 1}};
  for (const auto& c : kChildren) {
    SCOPED_TRACE(c.name);
    const std::string proc = "/proc/" + std::to_string(c.pid);
    EXPECT_EQ(procText(proc + "/oom_score_adj"), "1000\n");
    EXPECT_EQ(channelsOf(c.pid), c.channels);
    EXPECT_EQ(maskOf(c.pid, "SigBlk"), 0u);
    EXPECT_EQ(maskOf(c.pid, "SigIgn"), 0u);
    EXPECT_EQ(entriesOf(proc + "/task"), 1u);
  }
#ifndef ZO_THREAD_SANITIZER
  const std::string tasks = "/proc/" + std::to_string(worker.pid()) + "/task";
  EXPECT_LE(entriesOf(tasks), 2u) << "a thread besides espeak-ng's";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    const std::string tid = entry.path().filename();
    if (tid == std::to_string(worker.pid())) continue;
    const std::string stat = procText(entry.path().string() + "/stat");
    EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "S") << "espeak-ng's thread is not waiting";
  }
#endif
}

// flite keeps an utterance's structures until its wave is made. A text of
// numbers without a full stop was one utterance of 800 s: 75 MB for kal16 (and
// 1.7 GB for slt at rate 0). Now utterances end before some 400 words, and
// what the worker holds stays near what a sentence needs. ASan keeps freed
// memory in quarantine: plain build only.
TEST(WorkerLimits, FliteUtterancesStaySmall) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only";
#endif
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  ASSERT_EQ(speak(worker, "flite:cmu_us_kal16", kSentence).endType, wire::protocol::kEnd);
  const long before = zo::testing::peakResidentKb(worker.pid());
  std::string numbers;
  while (numbers.size() < 1990) numbers += "1234567890 ";
  Rendering r = speak(worker, "flite:cmu_us_kal16", numbers, 2.0);
  EXPECT_EQ(r.endType, wire::protocol::kEnd);
  EXPECT_GT(r.seconds(), 300.0);
  EXPECT_LT(zo::testing::peakResidentKb(worker.pid()) - before, 30L * 1024);
}

// espeak-ng's state is put back before each rendering, but not the
// translator of a second language that a text made it load: some 180 kB
// lost each time. A worker that has lost 16 MB so ends after an answer, and
// the service starts a fresh one. The C library's heap counts are those of
// the plain build only.
TEST(WorkerLifecycle, EndsAfterAnAnswerOnceRenderingsLostMuchOfItsHeap) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only";
#endif
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  // Each answer whole, until one is the last: the next request finds the
  // worker gone, and reads nothing.
  int answered = 0;
  for (; answered < 1000; ++answered) {
    const std::uint32_t end = speak(worker, "espeak-ng:zle/ru", "Привет, hello.").endType;
    if (end != wire::protocol::kEnd) {
      EXPECT_EQ(end, 0u) << "after " << answered << " answers";
      break;
    }
  }
  const std::optional<int> status = worker.waitExit(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "still there after " << answered << " answers";
  EXPECT_EQ(*status, 0);
  // 16 MB at 180 kB a rendering, with room either way.
  EXPECT_GT(answered, 30);
  EXPECT_LT(answered, 400);
}

TEST(WorkerLifecycle, ExitsAtEndOfInput) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  ASSERT_EQ(speak(worker, "espeak-ng:gmw/en-US", "Hello.").endType, wire::protocol::kEnd);
  worker.closeSocket();
  EXPECT_EQ(worker.waitExit(), 0);
}

TEST(WorkerLifecycle, ExitsAtOnceWhenItsParentIsNotTheOneNamed) {
  // Pid 1 is never our pid: the worker takes its parent to be gone already.
  TestWorker worker(1);
  ASSERT_TRUE(worker.started());
  EXPECT_EQ(worker.waitExit(), 0);
  worker.send(wire::protocol::kListVoices);
  EXPECT_FALSE(worker.receive(std::chrono::seconds(2)));
}

TEST(WorkerLifecycle, LeavesOnAFrameOutsideTheProtocol) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.send(wire::protocol::kVoices));  // a reply type, not a request
  EXPECT_FALSE(worker.receive(std::chrono::seconds(5)));
  EXPECT_EQ(worker.waitExit(), 1);
}

}  // namespace
}  // namespace zo::testing
