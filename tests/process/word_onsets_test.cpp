// Word boundaries through the service land where each word's sound begins,
// in languages other than English, with voices of every engine, at both
// ends of the rate and pitch scales, and for a long text that the service
// renders in pieces on several workers and joins. Each text is one word per
// sentence, so that every word follows a pause: its sound begins at the
// first loud frame after that pause, and its "ms" must lie within 50 ms of
// it (a mark in the pause, or in its word, finds the onset of the word
// before, or one inside its own, further away). The words begin with vowels or sonorants, whose onset the level of
// the sound shows (a plosive's closure is silent, a fricative quiet).
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "audio_analysis.h"
#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

constexpr double kToleranceMs = 50;
constexpr double kFrameMs = 5;
// A stretch this long below the level of sound is a pause. At twice the
// normal speed the engines' pauses between sentences are still longer.
constexpr double kPauseMs = 60;
// Sound: a frame within 20 dB of the rendering's loudest (breath and the
// noise of recorded voices lie below). Its onset: from there back over the
// frames within 30 dB, as a vowel after a pause rises over some 20 ms.
constexpr double kSoundLevel = 0.1;
constexpr double kOnsetLevel = 0.03;

// The ms where each sound that follows a pause (or opens the audio)
// begins.
std::vector<double> onsetsAfterPauses(const Wav& wav) {
  const std::vector<double> level = frameLevels(wav.samples, wav.sampleRate, kFrameMs);
  const double loud = level.empty() ? 0 : *std::max_element(level.begin(), level.end());
  std::vector<double> onsets;
  std::size_t quiet = static_cast<std::size_t>(kPauseMs / kFrameMs);  // the audio opens as after a pause
  for (std::size_t f = 0; f < level.size(); ++f) {
    if (level[f] < loud * kSoundLevel) {
      ++quiet;
      continue;
    }
    if (quiet * kFrameMs >= kPauseMs) {
      std::size_t onset = f;
      while (onset > 0 && level[onset - 1] >= loud * kOnsetLevel) --onset;
      onsets.push_back(double(onset) * kFrameMs);
    }
    quiet = 0;
  }
  return onsets;
}

struct Case {
  const char* voice;
  std::vector<const char*> words;
  double rate = 0.5;
  double pitch = 1.0;
  const char* stop = ". ";  // what ends each one-word sentence
  std::size_t atLeast = 0;  // bytes: repeated to this length, the service splits it
};

class WordOnsets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override { ASSERT_EQ(service_.readBytes(25), "__ZO_TTS__{\"ready\":true}\n"); }
  void TearDown() override { expectEndsQuietly(service_); }
  ServiceProcess service_;
};

TEST_F(WordOnsets, EachWordMarkIsWhereItsSoundBeginsAfterItsPause) {
  static const Case kCases[] = {
      // espeak-ng: its own rate (words per minute) and pitch (a scaled voice).
      {"espeak-ng:roa/es", {"Agua", "Uno", "Ocho", "Isla", "Oro"}},
      {"espeak-ng:gmw/de", {"Abend", "Insel", "Oma", "Nase", "Ufer"}, 0.0},
      {"espeak-ng:zle/ru", {"\xd0\x9c\xd0\xb0\xd0\xbc\xd0\xb0", "\xd0\x9b\xd1\x83\xd0\xbd\xd0\xb0",
                            "\xd0\x9e\xd0\xba\xd0\xbd\xd0\xbe", "\xd0\xa3\xd1\x82\xd1\x80\xd0\xbe"},
       0.5, 2.0},
      {"espeak-ng:sit/cmn", {"\xe7\x88\xb1", "\xe9\xb1\xbc", "\xe6\x9c\x88", "\xe7\x89\x9b"}, 0.5, 0.5,
       "\xe3\x80\x82"},
      {"espeak-ng:roa/it", {"Amore", "Uva", "Isola", "Mare", "Neve", "Luna"}, 0.5, 1.0, ". ", 240},
      // Festival: HTS (its engine's speed), diphones (Duration_Stretch and
      // F0 targets), unit selection (libsonic for both).
      {"festival:upc_ca_ona_hts", {"Aigua", "Ona", "Mare", "Illa"}, 1.0},
      {"festival:czech_dita", {"Ano", "Mapa", "Okno", "Les"}, 0.5, 2.0},
      {"festival:suo_fi_lj_diphone", {"Auto", "Ilma", "Omena", "Maa"}, 0.0},
      {"festival:lp_diphone", {"Amore", "Uva", "Isola", "Mare"}, 0.5, 0.5},
      {"festival:hindi_NSK_diphone",
       {"\xe0\xa4\x86\xe0\xa4\xae", "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\x95", "\xe0\xa4\x86\xe0\xa4\x97"}},
      {"festival:msu_ru_nsh_clunits", {"\xd0\x9c\xd0\xb0\xd0\xbc\xd0\xb0", "\xd0\x9b\xd1\x83\xd0\xbd\xd0\xb0",
                                       "\xd0\x9e\xd0\xba\xd0\xbd\xd0\xbe", "\xd0\xa3\xd1\x82\xd1\x80\xd0\xbe"},
       1.0},
      {"festival:suo_fi_lj_diphone", {"Auto", "Ilma", "Omena", "Maa", "Uni", "Lumi"}, 0.5, 1.0, ". ", 240},
      // flite speaks English only: its own duration and F0 controls, and
      // libsonic's pitch shift for rms and kal.
      {"flite:cmu_us_slt", {"Apple", "Orange", "Uncle", "Evening"}, 0.0},
      {"flite:cmu_us_rms", {"Apple", "Orange", "Uncle", "Evening"}, 1.0, 2.0},
      {"flite:cmu_us_kal16", {"Apple", "Orange", "Uncle", "Evening", "Island", "Oven"}, 0.5, 1.0, ". ",
       240},
  };
  int id = 0;
  for (const Case& c : kCases) {
    std::string sentences;
    for (const char* w : c.words) sentences += std::string(w) + c.stop;
    std::string text = sentences;
    std::vector<std::string> expected(c.words.begin(), c.words.end());
    while (text.size() < c.atLeast) {
      text += sentences;
      expected.insert(expected.end(), c.words.begin(), c.words.end());
    }
    const std::string what = std::string(c.voice) + " rate " + std::to_string(c.rate) + " pitch " +
                             std::to_string(c.pitch) + (c.atLeast ? " split" : "");
    service_.sendLine("{\"id\":" + std::to_string(++id) + ",\"voice\":\"" + c.voice + "\",\"text\":" +
                      jsonString(text) + ",\"rate\":" + std::to_string(c.rate) + ",\"pitch\":" +
                      std::to_string(c.pitch) + ",\"boundaries\":true}");
    std::optional<std::string> line = service_.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << what;
    JsonDocument doc = parseReplyLine(*line);
    ASSERT_TRUE(doc.IsObject() && doc["ok"].GetBool()) << what << ": " << line->substr(0, 200);
    ASSERT_TRUE(doc.HasMember("words") && doc["words"].IsArray()) << what;
    std::optional<std::string> bytes = decodeBase64(doc["wav"].GetString());
    ASSERT_TRUE(bytes) << what;
    std::optional<Wav> wav = parseWav(*bytes);
    ASSERT_TRUE(wav) << what;

    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    const auto& words = doc["words"];
    std::vector<double> onsets = onsetsAfterPauses(*wav);
    ASSERT_EQ(words.Size(), expected.size()) << what;
    ASSERT_GE(onsets.size(), expected.size()) << what << ": a pause before each word";
    for (rapidjson::SizeType i = 0; i < words.Size(); ++i) {
      const auto& triple = words[i];
      std::string word;
      units.tempSubString(triple[0].GetInt(), triple[1].GetInt()).toUTF8String(word);
      EXPECT_EQ(word, expected[i]) << what << ": word " << i;
      // The sound that begins last before the mark, or just after it (a
      // word may hold a pause of its own, as "Ocho" the closure of its "ch").
      const double ms = triple[2].GetDouble();
      auto after = std::upper_bound(onsets.begin(), onsets.end(), ms + kToleranceMs);
      ASSERT_NE(after, onsets.begin()) << what << ": " << expected[i] << " at " << ms << " ms, before any sound";
      EXPECT_NEAR(ms, *std::prev(after), kToleranceMs) << what << ": " << expected[i] << " (word " << i << ")";
    }
  }
}

}  // namespace
}  // namespace zo::testing
