// espeak-ng's voices through the service: texts that its own reading made
// crash or vary speak one way, and its variants are voices of their own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

struct Reply {
  bool ok = false;
  std::string voice;
  std::string wav;
};

// Sends the lines at once and returns each reply by id.
std::map<int, Reply> repliesOf(ServiceProcess& service, const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  service.write(all);
  std::map<int, Reply> replies;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string> line = service.readLine(std::chrono::seconds(120));
    if (!line) {
      ADD_FAILURE() << "no reply";
      break;
    }
    JsonDocument doc = parseReplyLine(*line);
    if (!doc.IsObject() || !doc.HasMember("id")) {
      ADD_FAILURE() << *line;
      continue;
    }
    Reply& r = replies[static_cast<int>(doc["id"].GetInt64())];
    r.ok = doc.HasMember("ok") && doc["ok"].GetBool();
    if (doc.HasMember("voice")) r.voice = doc["voice"].GetString();
    if (doc.HasMember("wav")) r.wav = doc["wav"].GetString();
  }
  return replies;
}

std::string requestLine(int id, const std::string& fields) { return R"({"id":)" + std::to_string(id) + "," + fields + "}"; }

// "👍🏽" was one word to espeak-ng, which in these voices read memory it
// never set while translating it: a fresh service failed it (the worker
// crashed) in one of three to ten tries, and it came out in two ways. A
// burst of them in two services must all speak, one way, as the emoji alone.
TEST(EspeakEmoji, ASkinToneModifierSpeaksOneWay) {
  static const char* const kVoices[] = {"espeak-ng:trk/ky", "espeak-ng:cel/ga", "espeak-ng:inc/hi",
                                        "espeak-ng:sit/my"};
  const std::string thumbsUp = "\xF0\x9F\x91\x8D";
  const std::string mediumTone = "\xF0\x9F\x8F\xBD";
  constexpr int kTimes = 6;
  std::map<std::string, std::string> alone;  // per voice, the emoji without its modifier
  for (int round = 0; round < 2; ++round) {
    ServiceProcess service;
    ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
    std::vector<std::string> lines;
    for (const char* voice : kVoices) {
      const std::string v = std::string(R"("voice":")") + voice + "\"";
      lines.push_back(requestLine(static_cast<int>(lines.size()), v + R"(,"text":")" + thumbsUp + "\""));
      for (int i = 0; i < kTimes; ++i)
        lines.push_back(
            requestLine(static_cast<int>(lines.size()), v + R"(,"text":")" + thumbsUp + mediumTone + "\""));
    }
    std::map<int, Reply> replies = repliesOf(service, lines);
    int id = 0;
    for (const char* voice : kVoices) {
      SCOPED_TRACE(voice);
      const Reply& plain = replies[id++];
      ASSERT_TRUE(plain.ok && !plain.wav.empty());
      if (round == 0) alone[voice] = plain.wav;
      EXPECT_TRUE(plain.wav == alone[voice]) << "the emoji alone, service " << round;
      for (int i = 0; i < kTimes; ++i) {
        const Reply& r = replies[id++];
        EXPECT_TRUE(r.ok) << "try " << i << " of service " << round;
        EXPECT_EQ(r.voice, voice);
        EXPECT_TRUE(r.wav == alone[voice]) << "try " << i << " of service " << round;
      }
    }
    expectEndsQuietly(service);
  }
}

}  // namespace
}  // namespace zo::testing
