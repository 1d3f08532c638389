// espeak-ng's voices through the service: texts that its own reading made
// crash or vary speak one way, and its variants are voices of their own.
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

// Every language voice has a female variant, listed after all of them as
// the selection rules for variants expect: its name the voice's with a
// parenthesised suffix, its gender female. A tag still reaches the language
// voice.
TEST(EspeakVariants, EachLanguageVoiceHasAFemaleVariantThatATagDoesNotReach) {
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  JsonDocument doc = voicesReply(service);
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("voices"));
  struct Listed {
    std::string name, lang;
    int gender;
    std::size_t at;
  };
  std::map<std::string, Listed> voices;
  std::size_t at = 0, lastLanguageVoice = 0, firstVariant = 0, languageVoices = 0;
  for (const auto& v : doc["voices"].GetArray()) {
    const std::string id = v["id"].GetString();
    voices[id] = {v["name"].GetString(), v["lang"].GetString(), static_cast<int>(v["gender"].GetInt64()), at};
    if (id.rfind("espeak-ng:", 0) == 0 && id.find('+') == std::string::npos) {
      lastLanguageVoice = at;
      ++languageVoices;
    }
    if (id.rfind("espeak-ng:", 0) == 0 && id.find('+') != std::string::npos && firstVariant == 0) firstVariant = at;
    ++at;
  }
  ASSERT_GT(languageVoices, 100u);
  EXPECT_GT(firstVariant, lastLanguageVoice);
  for (const auto& [id, voice] : voices) {
    if (id.rfind("espeak-ng:", 0) != 0 || id.find('+') != std::string::npos) continue;
    auto variant = voices.find(id + "+f1");
    ASSERT_NE(variant, voices.end()) << id;
    EXPECT_EQ(variant->second.name, voice.name + " (female)") << id;
    EXPECT_EQ(variant->second.lang, voice.lang) << id;
    EXPECT_EQ(variant->second.gender, 2) << id;
  }

  static const struct {
    const char* lang;
    const char* voice;
  } kTags[] = {{"de", "espeak-ng:gmw/de"}, {"fr-FR", "espeak-ng:roa/fr"}, {"sw", "espeak-ng:bnt/sw"},
               {"hu", "espeak-ng:urj/hu"}};
  std::vector<std::string> lines;
  for (const auto& t : kTags)
    lines.push_back(requestLine(static_cast<int>(lines.size()), std::string(R"("lang":")") + t.lang +
                                                                 R"(","text":"Guten Tag.")"));
  std::map<int, Reply> replies = repliesOf(service, lines);
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    EXPECT_TRUE(replies[static_cast<int>(i)].ok) << kTags[i].lang;
    EXPECT_EQ(replies[static_cast<int>(i)].voice, kTags[i].voice) << kTags[i].lang;
  }
  expectEndsQuietly(service);
}

// A variant at another pitch is loaded from one voice file made of the
// language voice's and the variant's (withVariant); at a pitch whose scaled
// numbers are the variant's own, it must sound as espeak-ng's own loading
// of the two: the file leaves out nothing and adds nothing.
TEST(EspeakVariants, TheMergedVoiceFileLoadsAsEspeakNgLoadsBoth) {
  // Afrikaans sets its own pitch and formants, Hungarian its stress, Vietnamese its tone.
  static const char* const kVoices[] = {"espeak-ng:gmw/af+f1", "espeak-ng:urj/hu+f1", "espeak-ng:aav/vi+f1",
                                        "espeak-ng:gmw/en-US+f1"};
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::vector<std::string> lines;
  for (const char* voice : kVoices)
    for (const char* pitch : {"1.0", "1.0001", "0.6"})
      lines.push_back(requestLine(static_cast<int>(lines.size()), std::string(R"("voice":")") + voice +
                                                                   R"(","text":"Good day to you, 25 times.","pitch":)" +
                                                                   pitch));
  std::map<int, Reply> replies = repliesOf(service, lines);
  for (std::size_t i = 0; i < std::size(kVoices); ++i) {
    SCOPED_TRACE(kVoices[i]);
    const Reply& own = replies[static_cast<int>(3 * i)];
    const Reply& merged = replies[static_cast<int>(3 * i + 1)];
    const Reply& lower = replies[static_cast<int>(3 * i + 2)];
    ASSERT_TRUE(own.ok && merged.ok && lower.ok);
    EXPECT_EQ(own.voice, kVoices[i]);
    EXPECT_TRUE(merged.wav == own.wav);
    EXPECT_FALSE(lower.wav == own.wav);
  }
  expectEndsQuietly(service);
}

}  // namespace
}  // namespace zo::testing
