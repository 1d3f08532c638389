// espeak-ng speaks some runs of words as one unit of its dictionary ("of
// the", "to be", "do not") and reports a word event for the first word
// only; after some words ("most of the", "of course it is") the next word's
// event names a place inside the word before. Through the service, every
// word of such texts still gets a mark of its own, in text order, and each
// word of a unit after its first is heard within the unit's audio: after
// the unit's first word's mark, before the next word's, on sound.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "audio_analysis.h"
#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

// A frame within 20 dB of the rendering's loudest is sound.
constexpr double kFrameMs = 5;
constexpr double kSoundLevel = 0.1;
// A mark's sound begins within this many ms (a plosive's closure is silent).
constexpr double kSoundAfterMarkMs = 80;

// Whether each frame of the audio is sound.
std::vector<bool> soundFrames(const Wav& wav) {
  const std::vector<double> level = frameLevels(wav.samples, wav.sampleRate, kFrameMs);
  const double loud = level.empty() ? 0 : *std::max_element(level.begin(), level.end());
  std::vector<bool> sound;
  for (double l : level) sound.push_back(l >= loud * kSoundLevel);
  return sound;
}

// The words of a text: what lies between spaces, without the punctuation
// around it.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    std::string w = text.substr(i, end - i);
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.front()))) w.erase(0, 1);
    if (!w.empty()) words.push_back(w);
    i = end + 1;
  }
  return words;
}

struct Case {
  std::string text;
  std::vector<std::string> units;  // the runs spoken as one unit, each as its words
  double rate = 0.5;
};

class EspeakGroups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override { ASSERT_EQ(service_.readBytes(25), "__ZO_TTS__{\"ready\":true}\n"); }
  void TearDown() override { expectEndsQuietly(service_); }
  ServiceProcess service_;
};

TEST_F(EspeakGroups, EveryWordOfAUnitHasAMarkWithinTheUnitsAudio) {
  static const Case kCases[] = {
      {"It is one of the best, in spite of the rain.", {"of the", "of the"}},
      {"It was all of a sudden.", {"of a"}},
      {"I want to be there. I do not know.", {"to be", "do not"}},
      {"Do it for the love of God. He has been to the town.", {"for the", "has been"}},
      // "of" named inside "Most", "is" inside "it".
      {"Most of the cats are here. Of course it is.", {"of the"}},
      // espeak-ng's own rate, fast and slow.
      {"Some of the others stayed, because of the storm.", {"of the", "of the"}, 1.0},
      {"Some of the others stayed, because of the storm.", {"of the", "of the"}, 0.0},
  };
  int id = 0;
  for (const Case& c : kCases) {
    const std::string what = "\"" + c.text + "\" at rate " + std::to_string(c.rate);
    service_.sendLine("{\"id\":" + std::to_string(++id) + ",\"voice\":\"espeak-ng:gmw/en-US\",\"text\":" +
                      jsonString(c.text) + ",\"rate\":" + std::to_string(c.rate) + ",\"boundaries\":true}");
    std::optional<std::string> line = service_.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << what;
    JsonDocument doc = parseReplyLine(*line);
    ASSERT_TRUE(doc.IsObject() && doc["ok"].GetBool()) << what << ": " << line->substr(0, 200);
    ASSERT_TRUE(doc.HasMember("words") && doc["words"].IsArray()) << what;
    std::optional<std::string> bytes = decodeBase64(doc["wav"].GetString());
    ASSERT_TRUE(bytes) << what;
    std::optional<Wav> wav = parseWav(*bytes);
    ASSERT_TRUE(wav) << what;
    const std::vector<bool> sound = soundFrames(*wav);

    // One mark per word, in order, each the word's own text.
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(c.text);
    const std::vector<std::string> expected = wordsOf(c.text);
    std::vector<std::string> marked;
    std::vector<double> ms;
    for (const auto& triple : doc["words"].GetArray()) {
      std::string word;
      units.tempSubString(triple[0].GetInt(), triple[1].GetInt()).toUTF8String(word);
      marked.push_back(word);
      ms.push_back(triple[2].GetDouble());
    }
    ASSERT_EQ(marked, expected) << what;
    for (std::size_t i = 1; i < ms.size(); ++i) EXPECT_GE(ms[i], ms[i - 1]) << what << ": " << marked[i];

    // Each unit's later words: after its first word, before the next word,
    // on sound.
    std::size_t from = 0;
    for (const std::string& unit : c.units) {
      const std::vector<std::string> parts = wordsOf(unit);
      std::size_t at = from;
      while (at + parts.size() <= marked.size() &&
             !std::equal(parts.begin(), parts.end(), marked.begin() + static_cast<std::ptrdiff_t>(at)))
        ++at;
      ASSERT_LT(at + parts.size(), marked.size()) << what << ": '" << unit << "' and a word after it";
      const double unitEnd = ms[at + parts.size()];
      for (std::size_t k = at + 1; k < at + parts.size(); ++k) {
        EXPECT_GT(ms[k], ms[k - 1]) << what << ": '" << marked[k] << "' of '" << unit << "'";
        EXPECT_LT(ms[k], unitEnd) << what << ": '" << marked[k] << "' of '" << unit << "'";
        const auto f = static_cast<std::size_t>(ms[k] / kFrameMs);
        const auto to = std::min(sound.size(), static_cast<std::size_t>((ms[k] + kSoundAfterMarkMs) / kFrameMs));
        EXPECT_TRUE(f < to && std::find(sound.begin() + static_cast<std::ptrdiff_t>(f),
                                        sound.begin() + static_cast<std::ptrdiff_t>(to), true) !=
                                  sound.begin() + static_cast<std::ptrdiff_t>(to))
            << what << ": no sound after '" << marked[k] << "' at " << ms[k];
      }
      from = at + parts.size();
    }
  }
}

}  // namespace
}  // namespace zo::testing
