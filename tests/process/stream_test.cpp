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
#include "common/text_rules.h"
#include "service/render/stream_sections.h"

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

// The parts of a streamed reply, checked as they come: each is the next,
// has the rate of the first, and the words it carries begin in its audio.
struct Streamed {
  std::vector<std::int16_t> samples;
  std::vector<Triple> words, sentences;
  std::int64_t parts = 0;
  std::uint32_t sampleRate = 0;
};

void readStream(ServiceProcess& service, std::int64_t id, const std::string& voice, Streamed& out) {
  for (;;) {
    std::optional<std::string> line = service.readLine(std::chrono::seconds(120));
    ASSERT_TRUE(line) << voice << ": the stream stopped after " << out.parts << " parts";
    JsonDocument reply = parseReplyLine(*line);
    ASSERT_TRUE(reply.IsObject()) << voice;
    EXPECT_EQ(reply["id"].GetInt64(), id) << voice;
    ASSERT_TRUE(reply["ok"].GetBool()) << voice << ": " << *line;
    if (reply.HasMember("done")) {
      EXPECT_TRUE(reply["done"].GetBool()) << voice;
      EXPECT_EQ(reply["parts"].GetInt64(), out.parts) << voice;
      EXPECT_STREQ(reply["voice"].GetString(), voice.c_str());
      EXPECT_TRUE(reply["ms"].IsInt64()) << voice;
      EXPECT_FALSE(reply.HasMember("wav")) << voice;
      return;
    }
    EXPECT_EQ(reply["part"].GetInt64(), out.parts) << voice;
    const Wav part = parseWav(decodeBase64(reply["wav"].GetString()).value()).value();
    if (out.parts == 0) out.sampleRate = part.sampleRate;
    EXPECT_EQ(part.sampleRate, out.sampleRate) << voice << " part " << out.parts;
    for (const Triple& w : triples(reply["words"])) {
      const double at = 1000.0 * static_cast<double>(out.samples.size()) / part.sampleRate;
      const double end = 1000.0 * static_cast<double>(out.samples.size() + part.samples.size()) / part.sampleRate;
      EXPECT_GE(w.ms + 1, at) << voice << " part " << out.parts;
      EXPECT_LE(w.ms, end) << voice << " part " << out.parts;
      out.words.push_back(w);
    }
    for (const Triple& s : triples(reply["sentences"])) out.sentences.push_back(s);
    out.samples.insert(out.samples.end(), part.samples.begin(), part.samples.end());
    ++out.parts;
  }
}

struct Whole {
  Wav wav;
  std::vector<Triple> words, sentences;
};

void readWhole(ServiceProcess& service, const std::string& voice, Whole& out) {
  std::optional<std::string> line = service.readLine(std::chrono::seconds(120));
  ASSERT_TRUE(line) << voice;
  JsonDocument reply = parseReplyLine(*line);
  ASSERT_TRUE(reply.IsObject() && reply["ok"].GetBool()) << voice << ": " << *line;
  out.wav = parseWav(decodeBase64(reply["wav"].GetString()).value()).value();
  out.words = triples(reply["words"]);
  out.sentences = triples(reply["sentences"]);
}

TEST(Stream, PartsJoinToTheUnstreamedReply) {
  static const char* kVoices[] = {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "festival:cmu_us_slt_arctic_hts"};
  const std::string text = longText();
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  for (const char* voice : kVoices) {
    service.sendLine(request(1, voice, text, false));
    Whole whole;
    ASSERT_NO_FATAL_FAILURE(readWhole(service, voice, whole));
    service.sendLine(request(2, voice, text, true));
    Streamed streamed;
    ASSERT_NO_FATAL_FAILURE(readStream(service, 2, voice, streamed));
    EXPECT_GT(streamed.parts, 2) << voice << ": a long text comes in several parts";
    EXPECT_EQ(streamed.sampleRate, whole.wav.sampleRate) << voice;
    EXPECT_TRUE(streamed.samples == whole.wav.samples)
        << voice << ": " << streamed.samples.size() << " samples streamed, " << whole.wav.samples.size()
        << " unstreamed";
    EXPECT_EQ(streamed.words, whole.words) << voice;
    EXPECT_EQ(streamed.sentences, whole.sentences) << voice;
  }
}

// A text longer than one request may carry is spoken a section at a time:
// its stream is, sample for sample, the audio of each section requested
// alone, one after another, and its words and sentences are theirs, moved
// to where each section begins in the text and in the audio.
TEST(Stream, AChapterIsEachOfItsSectionsInTurn) {
  static const struct {
    const char* voice;
    const char* language;
    std::size_t bytes;
  } kVoices[] = {
      {"espeak-ng:gmw/en-US", "en-US", 4300},  // three sections: the next one's audio held twice
      {"flite:cmu_us_kal", "en-US", 2600},
      {"festival:ked_diphone", "en-US", 2300},
  };
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  for (const auto& v : kVoices) {
    const std::string voice = v.voice;
    std::string text = longText();
    while (text.size() < v.bytes) text += " " + longText();
    ASSERT_GT(text.size(), common::kMaxTextCharacters) << "ASCII: a character is a byte";
    service.sendLine(request(3, voice, text, true));
    Streamed streamed;
    ASSERT_NO_FATAL_FAILURE(readStream(service, 3, voice, streamed));

    const std::vector<service::TextSection> sections = service::streamSections(text, v.language);
    ASSERT_GT(sections.size(), 1u) << voice;
    std::vector<std::int16_t> samples;
    std::vector<Triple> words, sentences;
    for (const service::TextSection& section : sections) {
      service.sendLine(request(4, voice, text.substr(section.begin, section.end - section.begin), false));
      Whole whole;
      ASSERT_NO_FATAL_FAILURE(readWhole(service, voice, whole));
      // Milliseconds are floored from samples: a section's own ms and where
      // it starts may each lose up to one.
      const auto startMs = static_cast<std::int64_t>(samples.size() * 1000 / whole.wav.sampleRate);
      auto moved = [&](const std::vector<Triple>& from, std::vector<Triple>& to, const std::vector<Triple>& got) {
        for (const Triple& t : from) {
          const std::size_t i = to.size();
          to.push_back({t.start + static_cast<std::int64_t>(section.begin), t.length, t.ms + startMs});
          if (i < got.size() && got[i].ms == to[i].ms + 1) to[i].ms = got[i].ms;
        }
      };
      moved(whole.words, words, streamed.words);
      moved(whole.sentences, sentences, streamed.sentences);
      samples.insert(samples.end(), whole.wav.samples.begin(), whole.wav.samples.end());
    }
    EXPECT_TRUE(streamed.samples == samples)
        << voice << ": " << streamed.samples.size() << " samples streamed, " << samples.size() << " in sections";
    EXPECT_EQ(streamed.words, words) << voice;
    EXPECT_EQ(streamed.sentences, sentences) << voice;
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
