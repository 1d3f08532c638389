// Speak requests that ask for a volume ("volume"), through the built service
// and the real engines: the samples scaled, silence at 0, values out of
// range clamped, and a document without markup spoken as its text is.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_analysis.h"
#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"
#include "test_worker.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

const char* kSentence = "Turn the volume down a little, please.";

double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0.0;
  for (std::int16_t s : samples) sum += double(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / samples.size());
}

class VolumeTest : public QuietServiceTest {
 protected:
  // The WAV of {"id":1,"voice":...,"text":...<extra>}, or nullopt.
  std::optional<Wav> speak(const std::string& voice, const std::string& text, const std::string& extra) {
    service_.write(R"({"id":1,"voice":)" + jsonString(voice) + R"(,"text":)" + jsonString(text) + extra + "}\n");
    const std::optional<std::string> line = service_.readLine(120s);
    if (!line) {
      ADD_FAILURE() << "no reply";
      return std::nullopt;
    }
    JsonDocument doc = parseReplyLine(*line);
    if (!doc.IsObject() || !doc["ok"].GetBool()) {
      ADD_FAILURE() << "not a result: " << line->substr(0, 200);
      return std::nullopt;
    }
    std::optional<std::string> bytes = decodeBase64(doc["wav"].GetString());
    return bytes ? parseWav(*bytes) : std::nullopt;
  }

};

// flite and Festival render a text the same way every time, so each sample
// at a volume can be checked against the sample at 1; espeak-ng's renderings
// of one text differ slightly in length, so its volume is checked by RMS.
TEST_F(VolumeTest, SamplesScaleByTheVolumeClampedIntoZeroToOne) {
  static const struct {
    const char* voice;
    bool samplesRepeat;
  } kVoices[] = {
      {"flite:cmu_us_slt", true},
      {"festival:cmu_us_slt_arctic_hts", true},
      {"espeak-ng:gmw/en-US", false},
  };
  static const struct {
    const char* member;
    double volume;  // what it is clamped to
  } kCases[] = {
      {R"(,"volume":0.5)", 0.5},  {R"(,"volume":0.25)", 0.25}, {R"(,"volume":0)", 0.0},
      {R"(,"volume":-3)", 0.0},   {R"(,"volume":7)", 1.0},     {R"(,"volume":1)", 1.0},
      {R"(,"volume":"0.5")", 1.0}, {R"(,"volume":null)", 1.0},
  };
  for (const auto& v : kVoices) {
    if (!v.samplesRepeat) speak(v.voice, kSentence, "");  // its first rendering in a worker is longer
    const std::optional<Wav> full = speak(v.voice, kSentence, "");
    ASSERT_TRUE(full) << v.voice;
    const double fullRms = rms(full->samples);
    ASSERT_GT(fullRms, 100.0) << v.voice;
    for (const auto& c : kCases) {
      const std::optional<Wav> scaled = speak(v.voice, kSentence, c.member);
      ASSERT_TRUE(scaled) << v.voice << c.member;
      EXPECT_EQ(scaled->sampleRate, full->sampleRate) << v.voice << c.member;
      if (c.volume == 0.0) {
        // Silence of the same length.
        EXPECT_EQ(rms(scaled->samples), 0.0) << v.voice << c.member;
        if (v.samplesRepeat) {
          EXPECT_EQ(scaled->samples.size(), full->samples.size()) << v.voice << c.member;
        }
        EXPECT_NEAR(scaled->seconds(), full->seconds(), 0.05) << v.voice << c.member;
        continue;
      }
      EXPECT_NEAR(rms(scaled->samples) / fullRms, c.volume, 0.03) << v.voice << c.member;
      if (!v.samplesRepeat) continue;
      ASSERT_EQ(scaled->samples.size(), full->samples.size()) << v.voice << c.member;
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < full->samples.size(); ++i) {
        const auto expected = static_cast<std::int16_t>(std::lrint(float(full->samples[i]) * float(c.volume)));
        wrong += scaled->samples[i] != expected;
      }
      EXPECT_EQ(wrong, 0u) << v.voice << c.member << " of " << full->samples.size();
    }
  }
}

// A document without markup is spoken as the same text without "ssml".
TEST_F(VolumeTest, SsmlLeavesTheRenderingAsItWas) {
  const std::optional<Wav> plain = speak("flite:cmu_us_slt", kSentence, "");
  const std::optional<Wav> marked = speak("flite:cmu_us_slt", kSentence, R"(,"ssml":true)");
  ASSERT_TRUE(plain && marked);
  EXPECT_EQ(marked->samples, plain->samples);
}

}  // namespace
}  // namespace zo::testing
