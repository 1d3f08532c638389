// Streamed replies ("stream": true) through the built service: the parts of
// a text, joined, are the audio of the same request without the member,
// sample for sample, and their words and sentences are its words and
// sentences, each in the part whose audio it begins in; a last reply says
// the request is done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_analysis.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

// Some 1,200 characters: long enough to be cut in pieces, the first
// sentence alone.
std::string longText() {
  static const char* kSentences[] = {
      "The morning train left the station at 7:45, twelve minutes late.",
      "Nobody on the platform seemed surprised.",
      "Have you ever wondered why the oldest bridges last the longest?",
      "Dr. Smith counted 248 steps to the small window at the top.",
      "When the wind turned, the boats came back one by one.",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < 1200; ++i) text += std::string(kSentences[i % 5]) + " ";
  text.pop_back();
  return text;
}

struct Triple {
  std::int64_t start, length, ms;
  bool operator==(const Triple&) const = default;
};

std::vector<Triple> triples(const rapidjson::Value& array) {
  std::vector<Triple> out;
  for (const auto& t : array.GetArray()) out.push_back({t[0].GetInt64(), t[1].GetInt64(), t[2].GetInt64()});
  return out;
}

std::string request(int id, const std::string& voice, const std::string& text, bool stream) {
  return "{\"id\":" + std::to_string(id) + ",\"voice\":\"" + voice + "\",\"text\":\"" + text +
         "\",\"boundaries\":true" + (stream ? ",\"stream\":true" : "") + "}";
}

TEST(Stream, PartsJoinToTheUnstreamedReply) {
  static const char* kVoices[] = {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "festival:cmu_us_slt_arctic_hts"};
  const std::string text = longText();
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  for (const char* voice : kVoices) {
    service.sendLine(request(1, voice, text, false));
    std::optional<std::string> line = service.readLine(std::chrono::seconds(120));
    ASSERT_TRUE(line) << voice;
    JsonDocument whole = parseReplyLine(*line);
    ASSERT_TRUE(whole.IsObject() && whole["ok"].GetBool()) << voice;
    const Wav wholeWav = parseWav(decodeBase64(whole["wav"].GetString()).value()).value();

    service.sendLine(request(2, voice, text, true));
    std::vector<std::int16_t> joined;
    std::vector<Triple> words, sentences;
    std::int64_t parts = 0;
    for (;;) {
      line = service.readLine(std::chrono::seconds(120));
      ASSERT_TRUE(line) << voice << ": the stream stopped after " << parts << " parts";
      JsonDocument reply = parseReplyLine(*line);
      ASSERT_TRUE(reply.IsObject()) << voice;
      EXPECT_EQ(reply["id"].GetInt64(), 2) << voice;
      ASSERT_TRUE(reply["ok"].GetBool()) << voice;
      if (reply.HasMember("done")) {
        EXPECT_TRUE(reply["done"].GetBool()) << voice;
        EXPECT_EQ(reply["parts"].GetInt64(), parts) << voice;
        EXPECT_STREQ(reply["voice"].GetString(), voice);
        EXPECT_TRUE(reply["ms"].IsInt64()) << voice;
        EXPECT_FALSE(reply.HasMember("wav")) << voice;
        break;
      }
      EXPECT_EQ(reply["part"].GetInt64(), parts) << voice;
      const Wav part = parseWav(decodeBase64(reply["wav"].GetString()).value()).value();
      EXPECT_EQ(part.sampleRate, wholeWav.sampleRate) << voice << " part " << parts;
      // Each part's words begin in its own audio.
      for (const Triple& w : triples(reply["words"])) {
        const double at = 1000.0 * static_cast<double>(joined.size()) / part.sampleRate;
        const double end = 1000.0 * static_cast<double>(joined.size() + part.samples.size()) / part.sampleRate;
        EXPECT_GE(w.ms + 1, at) << voice << " part " << parts;
        EXPECT_LE(w.ms, end) << voice << " part " << parts;
        words.push_back(w);
      }
      for (const Triple& s : triples(reply["sentences"])) sentences.push_back(s);
      joined.insert(joined.end(), part.samples.begin(), part.samples.end());
      ++parts;
    }
    EXPECT_GT(parts, 2) << voice << ": a long text comes in several parts";
    EXPECT_TRUE(joined == wholeWav.samples) << voice << ": " << joined.size() << " samples streamed, "
                                            << wholeWav.samples.size() << " unstreamed";
    EXPECT_EQ(words, triples(whole["words"])) << voice;
    EXPECT_EQ(sentences, triples(whole["sentences"])) << voice;
  }
}

// A text that renders whole comes in one part; a request without the
// member is answered with one reply, as it always was.
TEST(Stream, AShortTextIsOnePartAndAnUnstreamedRequestOneReply) {
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  service.sendLine(R"({"id":5,"text":"Hello there.","stream":true})");
  std::optional<std::string> first = service.readLine();
  std::optional<std::string> last = service.readLine();
  ASSERT_TRUE(first && last);
  JsonDocument part = parseReplyLine(*first), done = parseReplyLine(*last);
  EXPECT_EQ(part["part"].GetInt64(), 0);
  EXPECT_GT(parseWav(decodeBase64(part["wav"].GetString()).value()).value().samples.size(), 1000u);
  EXPECT_FALSE(part.HasMember("words")) << "no boundaries unless asked for";
  EXPECT_TRUE(done["done"].GetBool());
  EXPECT_EQ(done["parts"].GetInt64(), 1);

  for (const char* member : {"\"stream\":false", "\"stream\":1", "\"stream\":\"true\""}) {
    service.sendLine(std::string(R"({"id":6,"text":"Hello there.",)") + member + "}");
    std::optional<std::string> line = service.readLine();
    ASSERT_TRUE(line) << member;
    JsonDocument reply = parseReplyLine(*line);
    EXPECT_TRUE(reply["ok"].GetBool()) << member;
    EXPECT_TRUE(reply.HasMember("wav") && !reply.HasMember("part") && !reply.HasMember("done")) << member;
  }
}

}  // namespace
}  // namespace zo::testing
