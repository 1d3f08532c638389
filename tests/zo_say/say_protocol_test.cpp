/*
 * Checks both directions of the line protocol between the client and the service. Requests are
 * built by the client's functions and read back with the service's own parser, so a change to
 * either side that the other does not follow fails here. Replies are literal JSON given to
 * parseReply, whose fields are compared one by one. Several tests also pin the exact request line,
 * which fixes the key order and shows that unset options add no key.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "service/intake/request_parser.h"

namespace zo::say {
namespace {

// A round trip: the text must come back byte for byte, including quotes, control characters, an
// embedded NUL and characters outside ASCII.
TEST(SayRequests, AreLinesTheServiceReadsBack) {
  using namespace std::string_view_literals;
  static const struct {
    // A view with a length, since the NUL case would end early as a plain C string; its literal
    // carries the sv suffix for the same reason.
    std::string_view text;
    SpeakOptions options;
  } kCases[] = {
      {"Hello.", {}},
      {"Quote \" backslash \\ tab \t line\nfeed", {"flite:cmu_us_awb", "", std::nullopt, std::nullopt}},
      {"nul \0 inside"sv, {"", "pt-BR", 0.25, 1.75}},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", {"espeak-ng:gmw/en-US", "en-US", 1.0, 0.5}},
  };
  for (const auto& c : kCases) {
    const std::string line = speakRequest(42, c.text, c.options);
    // A request is one line, so a line feed in the text has to be escaped; a raw one would split
    // the request in two.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const auto parsed = service::parseRequestLine(line);
    ASSERT_TRUE(std::holds_alternative<service::SpeakRequest>(parsed)) << line;
    const auto& request = std::get<service::SpeakRequest>(parsed);
    EXPECT_EQ(request.id, 42) << line;
    EXPECT_EQ(request.text, c.text) << line;
    // Unset options are left out of the line.
    EXPECT_EQ(request.voice.has_value(), !c.options.voice.empty()) << line;
    EXPECT_EQ(request.voice.value_or(""), c.options.voice) << line;
    EXPECT_EQ(request.lang.has_value(), !c.options.lang.empty()) << line;
    EXPECT_EQ(request.lang.value_or(""), c.options.lang) << line;
    // An unset rate is read back as 0.5 and an unset pitch as 1.0: these defaults come from the
    // service's parser, not from the line.
    EXPECT_FLOAT_EQ(request.rate, static_cast<float>(c.options.rate.value_or(0.5))) << line;
    EXPECT_FLOAT_EQ(request.pitch, static_cast<float>(c.options.pitch.value_or(1.0))) << line;
  }
  EXPECT_TRUE(std::holds_alternative<service::VoicesCommand>(service::parseRequestLine(voicesRequest(-3))));
}

TEST(ParseReply, ReadsEachKindOfReply) {
  const auto ready = parseReply(R"({"ready":true})");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready);

  const auto spoken = parseReply(R"({"id":7,"ok":true,"wav":"UklGRg==","voice":"flite:cmu_us_slt","ms":21})");
  ASSERT_TRUE(spoken);
  // A reply without the "ready" key has to read as not ready, or the client could take an answer
  // for the start-up line.
  EXPECT_FALSE(spoken->ready);
  EXPECT_EQ(spoken->id, 7);
  EXPECT_TRUE(spoken->ok);
  EXPECT_EQ(spoken->wav, "UklGRg==");
  EXPECT_EQ(spoken->voice, "flite:cmu_us_slt");
  EXPECT_EQ(spoken->ms, 21);

  const auto refused = parseReply(R"({"id":-2,"ok":false,"error":"invalid text"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, -2);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "invalid text");

  const auto voices = parseReply(
      R"({"id":1,"ok":true,"voices":[{"id":"flite:cmu_us_slt","name":"Slt","lang":"en-US","quality":2,"gender":2},)"
      R"({"id":"espeak-ng:gmw/af","name":"Afrikaans","lang":"af","quality":1,"gender":1}]})");
  ASSERT_TRUE(voices);
  ASSERT_EQ(voices->voices.size(), 2u);
  EXPECT_EQ(voices->voices[1].id, "espeak-ng:gmw/af");
  EXPECT_EQ(voices->voices[1].name, "Afrikaans");
  EXPECT_EQ(voices->voices[1].lang, "af");
  EXPECT_EQ(voices->voices[0].quality, 2);
  EXPECT_EQ(voices->voices[0].gender, 2);

  // Valid JSON is not enough: an array, null or a bare string is refused as well as empty or
  // cut-off input, because a reply must be an object.
  for (std::string_view bad : {"", "[]", "{\"id\":", "null", "\"text\""}) EXPECT_FALSE(parseReply(bad)) << bad;
}

TEST(ParseReply, ReadsWordsAndSentences) {
  using Marks = std::vector<Mark>;
  static const struct {
    std::string_view json;
    Marks words;
    Marks sentences;
    // True only when both "words" and "sentences" are arrays, even empty ones. This tells a reply
    // with no words to mark from one that carries no marks: words alone, or sentences given as an
    // object, leave it false.
    bool marked;
  } kCases[] = {
      {R"({"id":3,"ok":true,"words":[[0,5,120],[6,4,480]],"sentences":[[0,11,120]],"wav":"","voice":"","ms":1})",
       {{0, 5, 120}, {6, 4, 480}}, {{0, 11, 120}}, true},
      {R"({"id":3,"ok":true,"wav":"","voice":"","ms":1})", {}, {}, false},
      {R"({"id":3,"ok":true,"words":[],"sentences":[],"wav":""})", {}, {}, true},
      {R"({"id":3,"ok":true,"words":[[0,1,0]],"wav":""})", {{0, 1, 0}}, {}, false},
      // Entries that are not three integers are left out, the rest kept.
      {R"({"words":[[1,2],[1,2,3,4],"x",[1,2.5,3],[null,1,2],[7,1,9]],"sentences":{"0":[0,1,2]}})",
       {{7, 1, 9}}, {}, false},
      {R"({"words":[],"sentences":[[2,3,4000000000]]})", {}, {{2, 3, 4000000000}}, true},
  };
  for (const auto& c : kCases) {
    // An "id" is not needed for a reply to be read, as the last two cases show. The final one also
    // has a position of 4000000000, which does not fit a signed 32-bit integer.
    const std::optional<Reply> reply = parseReply(c.json);
    ASSERT_TRUE(reply) << c.json;
    EXPECT_EQ(reply->words, c.words) << c.json;
    EXPECT_EQ(reply->sentences, c.sentences) << c.json;
    EXPECT_EQ(reply->marked, c.marked) << c.json;
  }
}

TEST(SayRequests, AskForBoundariesOnlyWhenTold) {
  for (const bool boundaries : {false, true}) {
    SpeakOptions options;
    options.boundaries = boundaries;
    const std::string line = speakRequest(1, "Hi.", options);
    // The whole line is compared, so leaving boundaries off must drop the key rather than write
    // false.
    EXPECT_EQ(line, boundaries ? R"({"id":1,"text":"Hi.","boundaries":true})" : R"({"id":1,"text":"Hi."})");
    const auto parsed = service::parseRequestLine(line);
    ASSERT_TRUE(std::holds_alternative<service::SpeakRequest>(parsed)) << line;
    EXPECT_EQ(std::get<service::SpeakRequest>(parsed).boundaries, boundaries) << line;
  }
}

TEST(SayRequests, CarryTheSampleRateAndTheStreamOnlyWhenSet) {
  static const struct {
    std::optional<std::uint32_t> sampleRate;
    bool stream;
    std::string_view line;
  } kCases[] = {
      {std::nullopt, false, R"({"id":1,"text":"Hi."})"},
      {8000, false, R"({"id":1,"text":"Hi.","sampleRate":8000})"},
      {std::nullopt, true, R"({"id":1,"text":"Hi.","stream":true})"},
      {48000, true, R"({"id":1,"text":"Hi.","sampleRate":48000,"stream":true})"},
  };
  for (const auto& c : kCases) {
    SpeakOptions options;
    options.sampleRate = c.sampleRate;
    options.stream = c.stream;
    const std::string line = speakRequest(1, "Hi.", options);
    EXPECT_EQ(line, c.line);
    const auto parsed = service::parseRequestLine(line);
    ASSERT_TRUE(std::holds_alternative<service::SpeakRequest>(parsed)) << line;
    const auto& request = std::get<service::SpeakRequest>(parsed);
    // The parsed request has no optional here: a sample rate of 0 stands for one that was not
    // given.
    EXPECT_EQ(request.sampleRate, c.sampleRate.value_or(0)) << line;
    EXPECT_EQ(request.stream, c.stream) << line;
  }
}

TEST(SayRequests, CarryTheVolumeAndSsmlOnlyWhenSet) {
  static const struct {
    // Optional so that silence can be asked for: 0.0 is a set value and is written to the line,
    // while nullopt leaves the key out and is read back as 1.0.
    std::optional<double> volume;
    bool ssml;
    bool stream;
    std::string_view line;
  } kCases[] = {
      {std::nullopt, false, false, R"({"id":1,"text":"Hi."})"},
      {0.5, false, false, R"({"id":1,"text":"Hi.","volume":0.5})"},
      {0.0, false, false, R"({"id":1,"text":"Hi.","volume":0.0})"},
      {std::nullopt, true, false, R"({"id":1,"text":"Hi.","ssml":true})"},
      {0.25, true, true, R"({"id":1,"text":"Hi.","volume":0.25,"ssml":true,"stream":true})"},
  };
  for (const auto& c : kCases) {
    SpeakOptions options;
    options.volume = c.volume;
    options.ssml = c.ssml;
    options.stream = c.stream;
    const std::string line = speakRequest(1, "Hi.", options);
    EXPECT_EQ(line, c.line);
    const auto parsed = service::parseRequestLine(line);
    ASSERT_TRUE(std::holds_alternative<service::SpeakRequest>(parsed)) << line;
    const auto& request = std::get<service::SpeakRequest>(parsed);
    EXPECT_FLOAT_EQ(request.volume, static_cast<float>(c.volume.value_or(1.0))) << line;
    EXPECT_EQ(request.ssml, c.ssml) << line;
  }
}

TEST(SayRequests, CancelNamesOneRequest) {
  // Ids are signed and 64 bits wide: 1 << 40 would be lost in a 32-bit integer on either side.
  for (const std::int64_t id : {std::int64_t{1}, std::int64_t{-4}, std::int64_t{1} << 40}) {
    const std::string line = cancelRequest(id);
    const auto parsed = service::parseRequestLine(line);
    ASSERT_TRUE(std::holds_alternative<service::CancelCommand>(parsed)) << line;
    EXPECT_EQ(std::get<service::CancelCommand>(parsed).id, id) << line;
  }
}

TEST(ParseReply, ReadsTheRepliesOfAStream) {
  static const struct {
    std::string_view json;
    // Optional because parts count from 0, so a zero could not also mean that the reply is no part
    // of a stream.
    std::optional<std::int64_t> part;
    // Set only by a JSON true. The last case gives the number 1 here and a string for "part", and
    // both are read as if absent while the reply itself is still accepted.
    bool done;
    // Carried by the closing reply alone, and 0 in the others.
    std::int64_t parts;
  } kCases[] = {
      {R"({"id":5,"ok":true,"part":0,"wav":"UklGRg=="})", 0, false, 0},
      {R"({"id":5,"ok":true,"part":12,"wav":"UklGRg==","words":[],"sentences":[]})", 12, false, 0},
      {R"({"id":5,"ok":true,"done":true,"parts":17,"voice":"","ms":964})", std::nullopt, true, 17},
      // An unstreamed reply is neither.
      {R"({"id":5,"ok":true,"wav":"UklGRg==","voice":"","ms":3})", std::nullopt, false, 0},
      {R"({"id":5,"ok":true,"part":"1","done":1})", std::nullopt, false, 0},
  };
  for (const auto& c : kCases) {
    const std::optional<Reply> reply = parseReply(c.json);
    ASSERT_TRUE(reply) << c.json;
    EXPECT_EQ(reply->part, c.part) << c.json;
    EXPECT_EQ(reply->done, c.done) << c.json;
    EXPECT_EQ(reply->parts, c.parts) << c.json;
  }
}

}  // namespace
}  // namespace zo::say
