// Every installed Festival voice speaks at every rate and pitch the protocol
// documents: a coarse grid of both, a short text in each voice's language,
// all sent at once to one service.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"
#include "voices_list.h"

namespace zo::testing {
namespace {

// A short text per language of Festival's voices; the Indian voices need
// their own script.
std::string textFor(const std::string& language) {
  static const std::map<std::string, std::string> kTexts = {
      {"ca", "Bon dia, com est\xC3\xA0s?"},
      {"cs", "Dobr\xC3\xBD den, jak se m\xC3\xA1te?"},
      {"fi", "Hyv\xC3\xA4\xC3\xA4 p\xC3\xA4iv\xC3\xA4\xC3\xA4."},
      {"hi", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
             "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE\xE0\xA5\xA4"},
      {"mr", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\x95\xE0\xA4\xBE\xE0\xA4\xB0 "
             "\xE0\xA4\x9C\xE0\xA4\x97\xE0\xA5\xA4"},
      {"te", "\xE0\xB0\xA8\xE0\xB0\xAE\xE0\xB0\xB8\xE0\xB1\x8D\xE0\xB0\x95\xE0\xB0\xBE\xE0\xB0\xB0\xE0\xB0\x82."},
      {"it", "Buongiorno, come stai?"},
      {"ru", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82."},
  };
  auto it = kTexts.find(language.substr(0, 2));
  return it != kTexts.end() ? it->second : "Hello.";
}

TEST(FestivalSettings, EveryVoiceSpeaksAtEveryRateAndPitch) {
  // The documented ends and the middle: rate 0 to 1, pitch 0.5 to 2.
  static const double kRates[] = {0.0, 0.25, 0.5, 1.0};
  static const double kPitches[] = {0.5, 0.75, 1.0, 2.0};
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  JsonDocument voices = voicesReply(service);
  ASSERT_TRUE(voices.IsObject() && voices.HasMember("voices"));
  struct Asked {
    std::string voice;
    double rate, pitch;
  };
  std::vector<Asked> asked;
  std::string lines;
  for (const auto& v : voices["voices"].GetArray()) {
    const std::string id = v["id"].GetString();
    if (id.rfind("festival:", 0) != 0) continue;
    const std::string text = textFor(v["lang"].GetString());
    for (double rate : kRates)
      for (double pitch : kPitches) {
        lines += R"({"id":)" + std::to_string(asked.size() + 1) + R"(,"voice":")" + id + R"(","text":")" + text +
                 R"(","rate":)" + std::to_string(rate) + R"(,"pitch":)" + std::to_string(pitch) + "}\n";
        asked.push_back({id, rate, pitch});
      }
  }
  if (asked.empty()) GTEST_SKIP() << "no Festival voice installed";
  ASSERT_TRUE(service.write(lines));
  for (std::size_t i = 0; i < asked.size(); ++i) {
    std::optional<std::string> line = service.readLine(std::chrono::seconds(300));
    ASSERT_TRUE(line) << "no reply";
    JsonDocument doc = parseReplyLine(*line);
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("id"));
    const Asked& a = asked.at(static_cast<std::size_t>(doc["id"].GetInt64()) - 1);
    EXPECT_TRUE(doc.HasMember("wav") && doc["voice"].GetString() == a.voice)
        << a.voice << " rate " << a.rate << " pitch " << a.pitch << ": " << line->substr(0, 200);
  }
  expectEndsQuietly(service);
}

}  // namespace
}  // namespace zo::testing
