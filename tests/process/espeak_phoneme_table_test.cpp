// espeak-ng keeps one table of phonemes by code, and a voice's load sets
// only the codes of its own phoneme table. Greenlandic's vowels come from
// Danish, and their rules test for phonemes by Danish codes past the end of
// Greenlandic's table: in a worker that had loaded no other voice "28" or
// "Åse" crashed the engine, and after another voice the same text was
// spoken. Through the service, such texts are spoken, and the same audio
// comes whatever voice the worker loaded before.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

std::string requestLine(const std::string& voice, const std::string& text) {
  return R"({"id":1,"voice":")" + voice + R"(","text":")" + text + "\"}";
}

// The reply's "wav", or "" (with the reply line in `reply`) when it has none.
std::string wavOf(ServiceProcess& service, const std::string& line, std::string& reply) {
  service.sendLine(line);
  std::optional<std::string> got = service.readLine(std::chrono::seconds(120));
  reply = got.value_or("no reply");
  JsonDocument doc = parseReplyLine(reply);
  return doc.IsObject() && doc.HasMember("wav") ? doc["wav"].GetString() : "";
}

TEST(EspeakPhonemeTable, GreenlandicSpeaksTheSameWhicheverVoiceCameBefore) {
  static const struct {
    const char* text;
  } kCases[] = {
      {"28"},
      {"Åse"},
      {"She counted 248 steps from the bottom of the tower to the window at the top."},
      // Over 500 bytes: cut into pieces, the failing one not the first.
      {"The morning train left the station at 7:45, twelve minutes late. Nobody on the platform seemed "
       "surprised, because it had happened all week. Have you ever wondered why the oldest bridges last "
       "the longest? Engineers built them with generous margins, from caution and from ignorance. A good "
       "loaf of bread needs only flour, water, salt and a little patience. She counted 248 steps from the "
       "bottom of the tower to the window at the top. When the wind turned north, the boats came back "
       "into the harbour one by one."},
  };
  // Voices whose phoneme tables are larger (English) and smaller (Swahili)
  // than Greenlandic's, loaded by the same worker before it speaks again.
  static const char* const kBefore[] = {"espeak-ng:gmw/en-US", "espeak-ng:bnt/sw"};
  for (const auto& c : kCases) {
    // One worker renders every request, first in a fresh worker, then each
    // after the one before.
    ServiceProcess service(ZO_TTS_BINARY, onOneProcessor());
    ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
    std::string reply;
    const std::string request = requestLine("espeak-ng:esx/kl", c.text);
    const std::string first = wavOf(service, request, reply);
    EXPECT_FALSE(first.empty()) << std::string(c.text).substr(0, 60) << ": " << reply;
    for (const char* voice : kBefore) {
      EXPECT_FALSE(wavOf(service, requestLine(voice, "Something else."), reply).empty())
          << voice << ": " << reply;
      EXPECT_TRUE(wavOf(service, request, reply) == first)
          << std::string(c.text).substr(0, 60) << " after " << voice << ": " << reply.substr(0, 80);
    }
    expectEndsQuietly(service);
  }
}

}  // namespace
}  // namespace zo::testing
