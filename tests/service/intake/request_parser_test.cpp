/*
 * Checks how one JSON request line is read into a command, a refusal, a speak request or nothing,
 * mostly with tables that pair a line with its outcome. Small builders start from the defaults and
 * wrappers change one field each, so a row states just what differs from a plain request.
 * expectParsed reads the line whole and again in pieces of several sizes, and expectOutcome checks
 * each result, so a row passes only if both paths give it. Beyond the tables, random lines are
 * compared with RapidJSON's own verdict, and generated lines probe the limits on text, names and
 * nesting.
 */
#include "service/intake/request_parser.h"

// Before RapidJSON's reader: it mends the room check of the reader's stack.
#include "common/json_allocator.h"

#include <gtest/gtest.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/text_rules.h"
#include "line_in_pieces.h"
#include "service/render/speech_utterance.h"
#include "service/ssml/ssml_reader.h"

namespace zo::service {
namespace {

using namespace std::string_view_literals;

// U+FFFD in UTF-8, as a macro so that it joins neighbouring literals at compile time. The pieces
// stay separate tokens until their escapes are read, so in FFFD "A" the letter is not taken as
// another hex digit of \xBD.
#define FFFD "\xEF\xBF\xBD"

constexpr float kRate = kDefaultSpeechRate;
// What a rate, pitch or volume too large for a float reads as, for example 1e39 or 1e400; such a
// number does not make the line invalid.
constexpr float kInf = std::numeric_limits<float>::infinity();
// The two ends of what "id" accepts. One step past either end, such as 9223372036854775808, reads
// as id 0.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// One value for each outcome the tests tell apart; kNoReply stands for the empty alternative of
// ParsedLine. The switch in expectOutcome has no default, so a value added here without a case
// there would be checked for nothing.
enum class Outcome { kNoReply, kVoices, kCancel, kInvalidText, kInvalidSsml, kSpeak };

// The defaults describe a speak request that names nothing but its text. The strings are views, so
// whatever they point to must outlive the check: literals do, and tests that build a text keep it
// in a local variable until expectParsed returns.
struct Expected {
  Outcome outcome = Outcome::kNoReply;
  std::int64_t id = 0;
  std::string_view text;
  std::optional<std::string_view> voice;
  std::optional<std::string_view> lang;
  float rate = kRate;
  float pitch = 1.0f;
  // 0 stands for no usable sample rate, whether the member is absent, of another type or out of
  // range.
  std::uint32_t sampleRate = 0;
  bool stream = false;
  bool ssml = false;
  float volume = 1.0f;
  std::optional<std::int64_t> cancelId;  // kCancel: the id, or every request
};

// Text is left empty for the outcomes that carry none; expectOutcome reads it only for kSpeak.
Expected reply(Outcome outcome, std::int64_t id, std::string_view text = {}) {
  Expected e;
  e.outcome = outcome;
  e.id = id;
  e.text = text;
  return e;
}
Expected noReply() { return {}; }
Expected voices(std::int64_t id) { return reply(Outcome::kVoices, id); }
// The id goes into its own optional field because a cancel of id 0 and a cancel of everything are
// different commands, and a plain id could not tell them apart.
Expected cancel(std::optional<std::int64_t> id) {
  Expected e = reply(Outcome::kCancel, 0);
  e.cancelId = id;
  return e;
}
// Takes and returns the value, as the wrappers below do, so that they nest:
// withPitch(withRate(speak(0, "a"), 0.25f), 1.5f) changes two fields and leaves the table's other
// rows alone.
Expected streamed(Expected e) {
  e.stream = true;
  return e;
}
Expected invalidText(std::int64_t id) { return reply(Outcome::kInvalidText, id); }
Expected invalidSsml(std::int64_t id) { return reply(Outcome::kInvalidSsml, id); }
Expected speak(std::int64_t id, std::string_view text) { return reply(Outcome::kSpeak, id, text); }
Expected withRate(Expected e, float rate) {
  e.rate = rate;
  return e;
}
Expected withPitch(Expected e, float pitch) {
  e.pitch = pitch;
  return e;
}
Expected withSampleRate(Expected e, std::uint32_t sampleRate) {
  e.sampleRate = sampleRate;
  return e;
}
Expected withVoice(Expected e, std::optional<std::string_view> voice) {
  e.voice = voice;
  return e;
}
Expected withLang(Expected e, std::optional<std::string_view> lang) {
  e.lang = lang;
  return e;
}
Expected withVolume(Expected e, float volume) {
  e.volume = volume;
  return e;
}
Expected asSsml(Expected e) {
  e.ssml = true;
  return e;
}

// Floats compare bit for bit, so that -0.0 differs from 0.0.
bool sameFloat(float a, float b) {
  // == takes 0.0 and -0.0 as equal, so the sign is compared first. A NaN equals nothing, itself
  // included, and needs the separate test; two NaNs of the same sign pass whatever their other
  // bits are.
  return std::signbit(a) == std::signbit(b) && (a == b || (std::isnan(a) && std::isnan(b)));
}

// The line as the request loop reads one too long to hold whole: handed to
// the reader in pieces of `piece` bytes.
ParsedLine parseInPieces(std::string_view line, std::size_t piece, bool empties = false) {
  // With `empties` the line also comes with pieces of no bytes. These must not change the outcome,
  // so an empty piece may not be taken for the end of the line.
  return readInPieces(
      line, piece, [](const LinePiece& first, const MorePieces& more) { return parseRequestLine(first, more); },
      empties);
}

// The alternative is asserted before its fields are read, since the pointer is null when the
// parser chose another one. ASSERT_NE leaves this function only, so the caller still goes on to
// the other piece sizes and reports each that fails.
void expectOutcome(const ParsedLine& parsed, const Expected& e, const std::string& label) {
  switch (e.outcome) {
    case Outcome::kNoReply:
      EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed)) << label;
      return;
    case Outcome::kVoices: {
      const auto* voices = std::get_if<VoicesCommand>(&parsed);
      ASSERT_NE(voices, nullptr) << label;
      EXPECT_EQ(voices->id, e.id) << label;
      return;
    }
    case Outcome::kCancel: {
      const auto* cancel = std::get_if<CancelCommand>(&parsed);
      ASSERT_NE(cancel, nullptr) << label;
      // Both sides are optionals, so an absent id matches only an absent one and never id 0.
      EXPECT_EQ(cancel->id, e.cancelId) << label;
      return;
    }
    case Outcome::kInvalidText: {
      const auto* invalid = std::get_if<InvalidText>(&parsed);
      ASSERT_NE(invalid, nullptr) << label;
      EXPECT_EQ(invalid->id, e.id) << label;
      return;
    }
    case Outcome::kInvalidSsml: {
      const auto* invalid = std::get_if<InvalidSsml>(&parsed);
      ASSERT_NE(invalid, nullptr) << label;
      EXPECT_EQ(invalid->id, e.id) << label;
      return;
    }
    case Outcome::kSpeak: {
      const auto* request = std::get_if<SpeakRequest>(&parsed);
      ASSERT_NE(request, nullptr) << label;
      EXPECT_EQ(request->id, e.id) << label;
      // EXPECT_TRUE on the comparison keeps a failure readable: EXPECT_EQ would print both texts,
      // which can run to hundreds of kilobytes. The size is reported in their place.
      EXPECT_TRUE(request->text == e.text) << label << " text of " << request->text.size() << " bytes";
      EXPECT_EQ(request->voice, e.voice) << label;
      EXPECT_EQ(request->lang, e.lang) << label;
      EXPECT_TRUE(sameFloat(request->rate, e.rate)) << label << " rate " << request->rate;
      EXPECT_TRUE(sameFloat(request->pitch, e.pitch)) << label << " pitch " << request->pitch;
      EXPECT_EQ(request->sampleRate, e.sampleRate) << label;
      EXPECT_EQ(request->stream, e.stream) << label;
      EXPECT_EQ(request->ssml, e.ssml) << label;
      EXPECT_TRUE(sameFloat(request->volume, e.volume)) << label << " volume " << request->volume;
      return;
    }
  }
}

// Every case is checked on both of the request loop's paths: the line held
// whole, and the line read piece by piece (in pieces of one byte, of seven,
// and in one; and in pieces of seven with empty pieces between them and at
// the end).
void expectParsed(std::string_view line, const Expected& e, const std::string& label) {
  expectOutcome(parseRequestLine(line), e, label);
  const bool big = line.size() > 100'000;
  // A piece one byte longer than the line holds all of it, and for an empty line the size is 1 and
  // not 0.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, line.size() + 1}) {
    if (big && piece == 1) continue;  // a byte at a time is covered by the short lines
    expectOutcome(parseInPieces(line, piece), e, label + " in pieces of " + std::to_string(piece));
  }
  // This runs for big lines as well, so they are read in small pieces twice, with and without
  // empty ones.
  expectOutcome(parseInPieces(line, 7, true), e, label + " in pieces of 7 with empty ones");
}

// The line is a view with its own length, so a row can contain a NUL byte if its literal carries
// the sv suffix.
struct Case {
  std::string_view line;
  Expected expected;
};

void expectAll(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // The line itself is the label. It is copied into a string first so that PrintToString shows
    // it quoted, with control and other unprintable bytes escaped.
    expectParsed(c->line, c->expected, testing::PrintToString(std::string(c->line)));
  }
}

template <std::size_t N>
void expectAll(const Case (&cases)[N]) {
  expectAll(cases, cases + N);
}

TEST(RequestParser, LinesThatAreNotAnObjectGetNoReply) {
  // Many rows hold a usable text, so a reader that forgave the mistake would answer with a speak
  // request and fail the row. The sv suffix keeps the bytes after a NUL, where a plain literal
  // would end. Literals such as "\x01" "b" are split because the b would otherwise count as a
  // third hex digit.
  static const Case kCases[] = {
      {"", noReply()},
      {"   ", noReply()},
      {"\t", noReply()},
      {"hello", noReply()},
      {"{", noReply()},
      {"}", noReply()},
      {"42", noReply()},
      {R"("text")", noReply()},
      {R"(["text","hi"])", noReply()},
      {"null", noReply()},
      {"true", noReply()},
      {R"({"text":"hi"} x)", noReply()},
      {R"({"text":"hi"}{})", noReply()},
      {R"({"text":"hi"},)", noReply()},
      {R"({"text":"hi",})", noReply()},
      {R"({'text':'hi'})", noReply()},
      {R"({text:"hi"})", noReply()},
      {R"({"text":"hi"} // comment)", noReply()},
      {"{\"text\":\"hi\"}\xFF", noReply()},          // a stray byte after the object
      {"{\"text\":\"hi\"}\0"sv, noReply()},           // NUL: not the end of the line
      {"{\"text\":\"hi\"}\0{\"x\":1}"sv, noReply()},
      {"{\"text\":\"h\0i\"}"sv, noReply()},
      {R"({"text":"a\xb"})", noReply()},              // invalid escape
      {R"({"text":"a\u12"})", noReply()},
      {R"({"text":"\ud800\u12"})", noReply()},       // a lone surrogate, then a bad escape
      {R"({"text":"\ud800\uzzzz"})", noReply()},
      {R"({"text":"\ud800\x"})", noReply()},
      {R"({"text":"\ud83d)", noReply()},             // cut short
      {"{\"text\":\"a\tb\"}", noReply()},             // unescaped control characters
      {"{\"text\":\"a\rb\"}", noReply()},
      {"{\"text\":\"a\x01" "b\"}", noReply()},
      {"{\"text\":\"a\x1F" "b\"}", noReply()},
  };
  expectAll(kCases);
}

TEST(RequestParser, LoneSurrogateEscapesReadAsReplacement) {
  // As a JavaScript host sends a string cut between the halves of a pair.
  static const Case kCases[] = {
      {R"({"id":9,"text":"Hello \ud83d"})", speak(9, "Hello " FFFD)},
      {R"({"id":9,"text":"\ude00 there"})", speak(9, FFFD " there")},
      {R"({"text":"\ud800"})", speak(0, FFFD)},
      {R"({"text":"\udc00"})", speak(0, FFFD)},
      {R"({"text":"\uDBFF\uDFFF"})", speak(0, "\xF4\x8F\xBF\xBF")},  // a pair stays one
      {R"({"text":"\ud83d\ude00\ud83d"})", speak(0, "\xF0\x9F\x98\x80" FFFD)},
      {R"({"text":"\ude00\ud83d"})", speak(0, FFFD FFFD)},           // low before high
      {R"({"text":"\ud83d\ud83d\ude00"})", speak(0, FFFD "\xF0\x9F\x98\x80")},
      {R"({"text":"\ud83d\ude00\ude00"})", speak(0, "\xF0\x9F\x98\x80" FFFD)},
      {R"({"text":"\ud800\u0041"})", speak(0, FFFD "A")},
      {R"({"text":"\ud800\\u0041"})", speak(0, FFFD "\\u0041")},     // an escaped backslash
      {R"({"text":"\ud800\n\udc00"})", speak(0, FFFD "\n" FFFD)},
      {R"({"text":"\ud800 \udc00"})", speak(0, FFFD " " FFFD)},
      {R"({"text":"\ud800\"\udc00"})", speak(0, FFFD "\"" FFFD)},
      {R"({"text":"a\ud800","text2":"\udc00b"})", speak(0, "a" FFFD)},   // no pair across strings
      {"{\"text\":\"\\ud800\xED\xB0\x80\"}", speak(0, FFFD FFFD FFFD FFFD)},  // raw half
      {R"({"text":"\ud800","id":7})", speak(7, FFFD)},
      {R"({"text":"hi","x":"\udfff"})", speak(0, "hi")},      // also in an ignored member
      {R"({"\udc00":1,"text":"hi"})", speak(0, "hi")},        // and in a key
      {R"({"te\ud800xt":"hi"})", invalidText(0)},            // a key with one is no name
      {R"({"voice":"\udc00","lang":"en\ud800","text":"a"})",
       withLang(withVoice(speak(0, "a"), FFFD), "en" FFFD)},
      {R"({"cmd":"voices\ud800","id":3})", invalidText(3)},
      {R"({"text":["\ud800",{"\udc00":"\ud800\u0041"}],"id":4})", invalidText(4)},
      {R"({"text":"   \ud800   "})", speak(0, FFFD)},          // not white space
  };
  expectAll(kCases);
}

TEST(RequestParser, MalformedNumbersGetNoReply) {
  // Numbers reach the reader as a stand-in; each of these must still fail.
  static const Case kCases[] = {
      {R"({"text":"hi","id":01})", noReply()},
      {R"({"text":"hi","id":-01})", noReply()},
      {R"({"text":"hi","id":1.})", noReply()},
      {R"({"text":"hi","id":.5})", noReply()},
      {R"({"text":"hi","id":1e})", noReply()},
      {R"({"text":"hi","id":1e+})", noReply()},
      {R"({"text":"hi","id":1.e5})", noReply()},
      {R"({"text":"hi","id":-})", noReply()},
      {R"({"text":"hi","id":-x})", noReply()},
      {R"({"text":"hi","id":+1})", noReply()},
      {R"({"text":"hi","id":0x10})", noReply()},
      {R"({"text":"hi","id":1 2})", noReply()},
      {R"({"text":"hi","id":1"x":2})", noReply()},
      // White space never joins what it separates.
      {R"({"text":"hi","id":7 .1})", noReply()},
      {R"({"text":"hi","id":7 e1})", noReply()},
      {R"({"text":"hi","id":7.1 e1})", noReply()},
      {R"({"text":"hi","id":- 1})", noReply()},
      {R"({"text":"hi","boundaries":tr ue})", noReply()},
      {R"({"text":"hi","boundaries":true  ,"id":7  })", reply(Outcome::kSpeak, 7, "hi")},
      {R"({"text":"hi","rate":NaN})", noReply()},
      {R"({"text":"hi","rate":Infinity})", noReply()},
      {R"({"text":"hi","rate":-Infinity})", noReply()},
      {R"({"text":"hi","rate":1e400e1})", noReply()},
      {R"({"text":"hi","rate":1e400E1})", noReply()},
      {R"({"text":"hi","rate":1e400.5})", noReply()},
      {R"({"text":"hi","rate":1.5.5})", noReply()},
      {R"({"text":"hi","rate":1e5e5})", noReply()},
      {R"({"text":"hi","rate":1e400-1})", noReply()},
      {R"({"text":"hi","rate":00})", noReply()},
      {R"({"text":"hi","rate":--1})", noReply()},
      {R"({"text":"hi","rate":-+1})", noReply()},
      {R"({"text":"hi","rate":1+2})", noReply()},
      {R"({"text":"hi","rate":1-2})", noReply()},
      {R"({"text":"hi","rate":1e+-2})", noReply()},
      {R"({"text":"hi"}1e400)", noReply()},
      {R"({"text":"hi"}-1)", noReply()},
      {R"({"text":"hi","rate":[1e400,])", noReply()},
  };
  expectAll(kCases);
}

TEST(RequestParser, TextMustBeUsable) {
  // The last "text" decides, even when it is not a string, so "first" followed by null is refused.
  // Trimming covers Unicode spaces such as U+00A0, U+3000, U+0085 and U+2028 but not U+200B or
  // U+FEFF, which stay in the text. Ill-formed UTF-8 is replaced rather than refused: F0 80 80
  // cannot begin a character and gives three U+FFFD, while E2 82 is the start of a valid one and
  // gives a single U+FFFD.
  static const Case kCases[] = {
      {"{}", invalidText(0)},
      {" { } ", invalidText(0)},
      {R"({"id":5,"text":"   "})", invalidText(5)},
      {R"({"id":5,"text":" \t\n\r\u00a0\u3000 "})", invalidText(5)},
      {R"({"id":5,"text":""})", invalidText(5)},
      {R"({"id":5,"text":null})", invalidText(5)},
      {R"({"id":5,"text":12})", invalidText(5)},
      {R"({"id":5,"text":true})", invalidText(5)},
      {R"({"id":5,"text":["hi"]})", invalidText(5)},
      {R"({"id":5,"text":{"text":"hi"}})", invalidText(5)},
      {R"({"id":5})", invalidText(5)},
      {R"({"id":5,"Text":"hi"})", invalidText(5)},          // keys are case-sensitive
      {R"({"id":5,"text ":"hi"})", invalidText(5)},
      {R"({"id":5,"x":{"text":"hi"}})", invalidText(5)},    // nested keys do not count
      {R"({"text":"first","text":"second"})", speak(0, "second")},
      {R"({"text":"first","text":null})", invalidText(0)},
      {R"({"text":"first","text":{"a":1}})", invalidText(0)},
      {R"({"text":null,"text":"second"})", speak(0, "second")},
      {R"({"text":"Hello"})", speak(0, "Hello")},
      {R"(  {"text":"Hello"}  )", speak(0, "Hello")},
      {"\t{\"text\":\"Hello\"}\t", speak(0, "Hello")},
      {R"({"text":" \t\n\r\u00a0\u3000Hi\u00a0 \tthere\u3000\n"})",
       speak(0, "Hi\xC2\xA0 \tthere")},
      {R"({"text":"\u0085\u2028Hi\u2029\u202f"})", speak(0, "Hi")},
      {R"({"text":"\u200bHi\u200b"})", speak(0, "\xE2\x80\x8BHi\xE2\x80\x8B")},
      {R"({"text":"\ufeffHi"})", speak(0, "\xEF\xBB\xBFHi")},
      {R"({"text":"\ud83d\ude00"})", speak(0, "\xF0\x9F\x98\x80")},  // a surrogate pair
      {R"({"text":"caf\u00e9 \"quoted\" \\ \/"})", speak(0, "caf\xC3\xA9 \"quoted\" \\ /")},
      {R"({"text":"1e400 -7 0"})", speak(0, "1e400 -7 0")},  // digits in a string stay text
      {"{\"text\":\"a\xF0\x80\x80z\"}", speak(0, "a" FFFD FFFD FFFD "z")},
      {"{\"text\":\"\xE2\x82\"}", speak(0, FFFD)},
      {"{\"text\":\"\xED\xA0\x80\"}", speak(0, FFFD FFFD FFFD)},
      {"{\"text\":\"\xC0\xAF\xF4\x90\x80\x80\"}", speak(0, FFFD FFFD FFFD FFFD FFFD FFFD)},
      {"{\"text\":\"ok\",\"x\":\"\xFF\"}", speak(0, "ok")},
      {"{\"\xFF\":1,\"text\":\"ok\"}", speak(0, "ok")},
  };
  expectAll(kCases);
}

TEST(RequestParser, IdIsAWholeNumberInInt64) {
  // The value is worked out from the decimal digits, since a double would lose some of these.
  // 12345678901234567890e-1 has digits beyond int64 but is 1234567890123456789, and
  // -922337203685477580.8e1 is exactly the minimum. 9223372036854775807.0 would round up to 2^63
  // as a double. A value that is not whole, out of range or not a number gives id 0, and the
  // request is still spoken. With two ids the last one decides, even if it is unusable.
  static const Case kCases[] = {
      {R"({"id":7,"text":"a"})", speak(7, "a")},
      {R"({"id":-3,"text":"a"})", speak(-3, "a")},
      {R"({"id":0,"text":"a"})", speak(0, "a")},
      {R"({"id":-0,"text":"a"})", speak(0, "a")},
      {R"({"id":-0.0e5,"text":"a"})", speak(0, "a")},
      {R"({"id":7.0,"text":"a"})", speak(7, "a")},
      {R"({"id":-7.000,"text":"a"})", speak(-7, "a")},
      {R"({"id":7e2,"text":"a"})", speak(700, "a")},
      {R"({"id":7E+2,"text":"a"})", speak(700, "a")},
      {R"({"id":0.7e1,"text":"a"})", speak(7, "a")},
      {R"({"id":70e-1,"text":"a"})", speak(7, "a")},
      {R"({"id":1e-0,"text":"a"})", speak(1, "a")},
      {R"({"id":0.00000000000000000000000000000000000000007e41,"text":"a"})", speak(7, "a")},
      {R"({"id":100000000000000000000e-2,"text":"a"})", speak(1'000'000'000'000'000'000, "a")},
      {R"({"id":12345678901234567890e-1,"text":"a"})", speak(1234567890123456789, "a")},
      {R"({"id":1e18,"text":"a"})", speak(1'000'000'000'000'000'000, "a")},
      {R"({"id":9223372036854775807,"text":"a"})", speak(kInt64Max, "a")},
      {R"({"id":9223372036854775807.0,"text":"a"})", speak(kInt64Max, "a")},
      {R"({"id":-9223372036854775808,"text":"a"})", speak(kInt64Min, "a")},
      {R"({"id":-922337203685477580.8e1,"text":"a"})", speak(kInt64Min, "a")},
      {R"({"id":0e999999999,"text":"a"})", speak(0, "a")},
      {R"({"id":0e-999999999999999999999999,"text":"a"})", speak(0, "a")},
      {R"({"id":7.5,"text":"a"})", speak(0, "a")},
      {R"({"id":1e-1,"text":"a"})", speak(0, "a")},
      {R"({"id":7.0000000000000000000001,"text":"a"})", speak(0, "a")},
      {R"({"id":9223372036854775808,"text":"a"})", speak(0, "a")},
      {R"({"id":9223372036854775807.5,"text":"a"})", speak(0, "a")},
      {R"({"id":-9223372036854775809,"text":"a"})", speak(0, "a")},
      {R"({"id":18446744073709551616,"text":"a"})", speak(0, "a")},
      {R"({"id":1e19,"text":"a"})", speak(0, "a")},
      {R"({"id":1e400,"text":"a"})", speak(0, "a")},
      {R"({"id":-1e400,"text":"a"})", speak(0, "a")},
      {R"({"id":1e-400,"text":"a"})", speak(0, "a")},
      {R"({"id":1e999999999999999999999999,"text":"a"})", speak(0, "a")},
      {R"({"id":1e-999999999999999999999999,"text":"a"})", speak(0, "a")},
      {R"({"id":"7","text":"a"})", speak(0, "a")},
      {R"({"id":true,"text":"a"})", speak(0, "a")},
      {R"({"id":false,"text":"a"})", speak(0, "a")},
      {R"({"id":null,"text":"a"})", speak(0, "a")},
      {R"({"id":[7],"text":"a"})", speak(0, "a")},
      {R"({"id":{"id":7},"text":"a"})", speak(0, "a")},
      {R"({"ID":7,"text":"a"})", speak(0, "a")},
      {R"({"id":1,"id":2,"text":"a"})", speak(2, "a")},
      {R"({"id":1,"id":"2","text":"a"})", speak(0, "a")},
      {R"({"id":-5,"text":"  "})", invalidText(-5)},
  };
  expectAll(kCases);
}

TEST(RequestParser, IdFromLongLiterals) {
  // Digits and exponent are each far beyond a double's range here while their combination is
  // small. In 0.000...3e5001 the 3 is the 5001st decimal, so the exponent moves it to the units
  // place and the id is 3. In the row with 3. and a distant 1, that last digit makes the number
  // not whole, so the id is 0.
  static const struct {
    std::string literal;
    std::int64_t id;
  } kCases[] = {
      {"1" + std::string(400, '0'), 0},                  // beyond the double range, too
      {"1" + std::string(400, '0') + "e-400", 1},
      {"-42" + std::string(5000, '0') + "e-5000", -42},
      {"0." + std::string(5000, '0') + "3e5001", 3},
      {"3." + std::string(5000, '0') + "1", 0},
      {std::string(5000, '0').insert(0, "0."), 0},
  };
  for (const auto& c : kCases) {
    const std::string line = R"({"text":"a","id":)" + c.literal + "}";
    // Cutting the label to 40 characters keeps failure messages short; some literals have over
    // 5000.
    expectParsed(line, speak(c.id, "a"), c.literal.substr(0, 40));
  }
}

TEST(RequestParser, CommandVoicesIgnoresTheRest) {
  static const Case kCases[] = {
      {R"({"cmd":"voices"})", voices(0)},
      {R"({"id":3,"cmd":"voices","text":"hello"})", voices(3)},
      {R"({"cmd":"voices","id":-2})", voices(-2)},
      {R"({"cmd":"voices","id":7.5})", voices(0)},
      {R"({"cmd":"voic\u0065s"})", voices(0)},
      {R"({"cmd":"x","cmd":"voices"})", voices(0)},
      {R"({"cmd":"voices","text":"   ","rate":"fast"})", voices(0)},
      {R"({"cmd":"voices",})", noReply()},
      {R"({"cmd":"voices"} x)", noReply()},
      {R"({"cmd":"voices","cmd":"x","text":"hi"})", speak(0, "hi")},
      {R"({"cmd":"Voices"})", invalidText(0)},
      {R"({"cmd":" voices","id":4})", invalidText(4)},
      {R"({"cmd":"voices ","id":4})", invalidText(4)},
      {R"({"cmd":"VOICES","id":4})", invalidText(4)},
      {R"({"Cmd":"voices","id":4})", invalidText(4)},
      {R"({"cmd":"Voices","text":"hi"})", speak(0, "hi")},
      {R"({"cmd":" voices","text":"hi","id":1})", speak(1, "hi")},
      {R"({"cmd":"voices ","text":"hi","id":1})", speak(1, "hi")},
      {R"({"cmd":"speak","text":"Hello","id":2})", speak(2, "Hello")},
      {R"({"cmd":1,"text":"hi"})", speak(0, "hi")},
      {R"({"cmd":null,"text":"hi"})", speak(0, "hi")},
      {R"({"cmd":["voices"],"text":"hi"})", speak(0, "hi")},
      {R"({"x":{"cmd":"voices"},"text":"hi"})", speak(0, "hi")},
  };
  expectAll(kCases);
}

// "cancel" names the request by a whole-number id as "id" reads it; a line
// without "id" stops every request, and one whose id is anything else none.
TEST(RequestParser, CommandCancelTakesAWholeIdOrNone) {
  // In a speak request an unusable id reads as 0; here it gives no reply, because 0 is an id that
  // can be cancelled. An id of 7 followed by the id "x" counts as unusable, since the last one
  // decides. "ids" is not "id", so that line cancels everything. Cancel with a capital is an
  // unknown command, and without a text the line is refused under id 7.
  static const Case kCases[] = {
      {R"({"cmd":"cancel","id":7})", cancel(7)},
      {R"({"id":-3,"cmd":"cancel","text":"hello"})", cancel(-3)},
      {R"({"cmd":"cancel","id":7.0})", cancel(7)},
      {R"({"cmd":"cancel","id":0})", cancel(0)},
      {R"({"cmd":"cancel"})", cancel(std::nullopt)},
      {R"({"cmd":"cancel","id":7.5})", noReply()},
      {R"({"cmd":"cancel","id":"7"})", noReply()},
      {R"({"cmd":"cancel","id":null})", noReply()},
      {R"({"cmd":"cancel","id":7,"id":"x"})", noReply()},
      {R"({"cmd":"cancel","ids":7})", cancel(std::nullopt)},
      {R"({"cmd":"Cancel","id":7})", invalidText(7)},
      {R"({"cmd":"cancel","id":7,)", noReply()},
  };
  expectAll(kCases);
}

// "stream" asks for parts only when it is exactly true.
TEST(RequestParser, StreamIsExactlyTrue) {
  // The last member decides, so a null after true turns streaming off again. The number 1 and the
  // string "true" do not count as true.
  static const Case kCases[] = {
      {R"({"text":"hi","stream":true})", streamed(speak(0, "hi"))},
      {R"({"stream":true,"text":"hi","stream":true})", streamed(speak(0, "hi"))},
      {R"({"text":"hi","stream":false})", speak(0, "hi")},
      {R"({"text":"hi","stream":1})", speak(0, "hi")},
      {R"({"text":"hi","stream":"true"})", speak(0, "hi")},
      {R"({"text":"hi","stream":true,"stream":null})", speak(0, "hi")},
  };
  expectAll(kCases);
}

// "volume" is read as rate and pitch are, and clamped by render.
TEST(RequestParser, VolumeIsANumberOrTheDefault) {
  // A volume of 1 is the default, so that row expects a plain request. Values outside the useful
  // range, 1.5, -2 and infinity, come through unchanged. A later member that is not a number
  // brings the default back instead of keeping the 0.5 before it.
  static const Case kCases[] = {
      {R"({"text":"a","volume":0.5})", withVolume(speak(0, "a"), 0.5f)},
      {R"({"text":"a","volume":0})", withVolume(speak(0, "a"), 0.0f)},
      {R"({"text":"a","volume":1})", speak(0, "a")},
      {R"({"text":"a","volume":1.5})", withVolume(speak(0, "a"), 1.5f)},  // not limited here
      {R"({"text":"a","volume":-2e0})", withVolume(speak(0, "a"), -2.0f)},
      {R"({"text":"a","volume":1e400})", withVolume(speak(0, "a"), kInf)},
      {R"({"text":"a","volume":0.1})", withVolume(speak(0, "a"), 0.1f)},
      {R"({"text":"a","volume":"0.5"})", speak(0, "a")},
      {R"({"text":"a","volume":true})", speak(0, "a")},
      {R"({"text":"a","volume":null})", speak(0, "a")},
      {R"({"text":"a","volume":[0.5]})", speak(0, "a")},
      {R"({"text":"a","volume":0.5,"volume":"x"})", speak(0, "a")},
      {R"({"text":"a","Volume":0.5})", speak(0, "a")},
  };
  expectAll(kCases);
}

// "ssml" is exactly true; the document must read, and its spoken text, not
// its markup, is held to the limit.
TEST(RequestParser, SsmlIsExactlyTrueAndTheDocumentMustRead) {
  const std::string longest(common::kMaxTextCharacters, 'a');
  const std::string marked = "<speak>" + [&] {
    std::string out;
    // A mark goes before every ten letters, so the spoken text is as long as `longest` only while
    // the limit is a multiple of ten. At 2000 letters that makes 200 marks and a document of 5904
    // characters, nearly three times the limit.
    for (std::size_t i = 0; i < longest.size(); i += 10) out += R"(<mark name="m)" + std::to_string(i) + R"("/>aaaaaaaaaa)";
    return out;
  }() + "</speak>";
  const std::string markedLine = R"({"id":3,"ssml":true,"text":")" + [&] {
    std::string escaped;
    // The marks contain double quotes, which must be escaped to stay inside the JSON string. The
    // expected text is the unescaped `marked`.
    for (char c : marked) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    return escaped;
  }() + R"("})";
  // As many letters as the marked document has characters, but without ssml, so each one counts.
  // Its refusal shows that markedLine passes because of what is spoken and not because the limit
  // is loose.
  const std::string plainLine = R"({"id":3,"text":")" + std::string(marked.size(), 'a') + R"("})";
  // Left as digits the text is 1990 + 1 + 7 = 1998 characters and fits in 2000; the number written
  // out in English words passes the limit. Single quotes around the attribute avoid escaping in
  // the JSON string.
  const std::string nearLimitDocument =
      std::string(1990, 'a') + R"( <say-as interpret-as='cardinal'>1234567</say-as>)";
  const std::string nearLimitSayAs = R"({"id":3,"ssml":true,"text":")" + nearLimitDocument + R"("})";
  const std::string nearLimitSayAsGerman =
      R"({"id":3,"ssml":true,"lang":"de","text":")" + nearLimitDocument + R"("})";
  // One letter more than the limit, so the document reads well and its spoken text is what is
  // refused.
  const std::string overLine = R"({"id":3,"ssml":true,"text":"<speak>)" + longest + R"(a</speak>"})";
  // The spaces alone fill the byte bound and the tags and the letter go past it. The spoken text
  // would be a single letter, so the refusal must come from the document's size, and it is invalid
  // SSML rather than invalid text.
  const std::string hugeLine =
      R"({"id":3,"ssml":true,"text":"<speak>)" + std::string(ssml::kMaxDocumentBytes, ' ') + R"(a</speak>"})";
  // Two refusals are told apart: a document that cannot be read is invalid SSML, and one that
  // reads but has nothing to say, such as a lone break, is invalid text. The table is not static
  // because its rows are views into the strings built above.
  const Case kCases[] = {
      {R"({"text":"<speak>Hi</speak>","ssml":true})", asSsml(speak(0, "<speak>Hi</speak>"))},
      {R"({"ssml":true,"text":"  Hi <break/> there  "})", asSsml(speak(0, "Hi <break/> there"))},
      {R"({"text":"<speak>Hi</speak>","ssml":false})", speak(0, "<speak>Hi</speak>")},
      {R"({"text":"<speak>Hi</speak>","ssml":1})", speak(0, "<speak>Hi</speak>")},
      {R"({"text":"<speak>Hi</speak>","ssml":"true"})", speak(0, "<speak>Hi</speak>")},
      {R"({"text":"Tom & Jerry"})", speak(0, "Tom & Jerry")},
      {R"({"id":3,"text":"Tom & Jerry","ssml":true})", invalidSsml(3)},
      {R"({"id":3,"text":"<speak>Hi","ssml":true})", invalidSsml(3)},
      {R"({"id":3,"text":"<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><speak>&e;</speak>","ssml":true})",
       invalidSsml(3)},
      {R"({"id":3,"text":"<speak><break time=\"1s\"/></speak>","ssml":true})", invalidText(3)},
      {R"({"id":3,"text":"   ","ssml":true})", invalidText(3)},
      {markedLine, asSsml(speak(3, marked))},
      {plainLine, invalidText(3)},
      // say-as is expanded in the language asked for: 1990 characters and a
      // number read as digits by the engine, or as ten words in English.
      {nearLimitSayAs, invalidText(3)},
      {nearLimitSayAsGerman, withLang(asSsml(speak(3, nearLimitDocument)), "de")},
      {overLine, invalidText(3)},
      {hugeLine, invalidSsml(3)},
  };
  expectAll(kCases);
}

TEST(RequestParser, SampleRateIsAWholeNumberFrom8000To48000) {
  // Whole numbers are recognised by value, so 4410000e-2 is 44100, while
  // 22050.000000000000000000001 is refused although its nearest double is 22050. A rate out of
  // range gives 0 and is not moved to the nearest limit. 4294983296 would become 16000 if it were
  // cut to 32 bits before the range check. In each of these rows the text is still spoken.
  static const Case kCases[] = {
      {R"({"text":"a","sampleRate":48000})", withSampleRate(speak(0, "a"), 48000)},
      {R"({"text":"a","sampleRate":8000})", withSampleRate(speak(0, "a"), 8000)},
      {R"({"text":"a","sampleRate":16000.0})", withSampleRate(speak(0, "a"), 16000)},
      {R"({"text":"a","sampleRate":1.6e4})", withSampleRate(speak(0, "a"), 16000)},
      {R"({"text":"a","sampleRate":441e2})", withSampleRate(speak(0, "a"), 44100)},
      {R"({"text":"a","sampleRate":4410000e-2})", withSampleRate(speak(0, "a"), 44100)},
      {R"({"text":"a","sampleRate":22050.000000000000000000001})", speak(0, "a")},
      {R"({"text":"a","sampleRate":16000.5})", speak(0, "a")},
      {R"({"text":"a","sampleRate":7999})", speak(0, "a")},
      {R"({"text":"a","sampleRate":48001})", speak(0, "a")},
      {R"({"text":"a","sampleRate":0})", speak(0, "a")},
      {R"({"text":"a","sampleRate":-16000})", speak(0, "a")},
      {R"({"text":"a","sampleRate":4294983296})", speak(0, "a")},  // 2^32 + 16000
      {R"({"text":"a","sampleRate":1e400})", speak(0, "a")},
      {R"({"text":"a","sampleRate":"48000"})", speak(0, "a")},
      {R"({"text":"a","sampleRate":null})", speak(0, "a")},
      {R"({"text":"a","sampleRate":true})", speak(0, "a")},
      {R"({"text":"a","sampleRate":[48000]})", speak(0, "a")},
      {R"({"text":"a","sampleRate":{"hz":48000}})", speak(0, "a")},
      {R"({"text":"a","samplerate":48000})", speak(0, "a")},
      {R"({"text":"a","sampleRate":48000,"sampleRate":"x"})", speak(0, "a")},
      {R"({"text":"a","sampleRate":"x","sampleRate":8000})", withSampleRate(speak(0, "a"), 8000)},
      {R"({"text":"a","x":{"sampleRate":8000}})", speak(0, "a")},
      {R"({"id":3,"text":"a","voice":"v","rate":0.25,"sampleRate":32000})",
       withSampleRate(withRate(withVoice(speak(3, "a"), "v"), 0.25f), 32000)},
  };
  expectAll(kCases);
}

TEST(RequestParser, VoiceAndLangAreStringsOrAbsent) {
  // An empty string is kept and differs from an absent member. Values are not trimmed, unlike the
  // text, so " v " keeps its spaces. A value that is not a string counts as absent, also when it
  // follows a string: "x" and then null leaves no voice.
  static const Case kCases[] = {
      {R"({"text":"a","voice":"flite:cmu_us_slt"})", withVoice(speak(0, "a"), "flite:cmu_us_slt")},
      {R"({"text":"a","voice":""})", withVoice(speak(0, "a"), "")},
      {R"({"text":"a","voice":" v "})", withVoice(speak(0, "a"), " v ")},
      {R"({"text":"a","voice":null})", speak(0, "a")},
      {R"({"text":"a","voice":5})", speak(0, "a")},
      {R"({"text":"a","voice":["x"]})", speak(0, "a")},
      {R"({"text":"a","voice":"x","voice":null})", speak(0, "a")},
      {R"({"text":"a","voice":"x","voice":"y"})", withVoice(speak(0, "a"), "y")},
      {R"({"text":"a","Voice":"x"})", speak(0, "a")},
      {R"({"text":"a","lang":"en-US"})", withLang(speak(0, "a"), "en-US")},
      {R"({"text":"a","lang":""})", withLang(speak(0, "a"), "")},
      {R"({"text":"a","lang":false})", speak(0, "a")},
      {R"({"text":"a","lang":{"tag":"en"}})", speak(0, "a")},
      {R"({"id":7,"text":"Hello","voice":"espeak:en","lang":"en-US","rate":0.25,"pitch":1.5})",
       withPitch(withRate(withLang(withVoice(speak(7, "Hello"), "espeak:en"), "en-US"), 0.25f), 1.5f)},
  };
  expectAll(kCases);
}

// A voice or lang beyond kMaxKeptNameBytes is cut before the first character
// that does not fit whole, on both paths alike; voice selection then compares
// a kilobyte, not a megabyte of combining marks.
TEST(RequestParser, LongVoiceAndLangAreCutAtACharacterBoundary) {
  // Three times the bound makes the name long enough to be cut after either lead.
  std::string marks;  // U+0323 U+0301, two bytes each
  while (marks.size() < 3 * kMaxKeptNameBytes) marks += "\xCC\xA3\xCC\x81";
  // The leads have two and three bytes so that the two-byte marks start at an even offset in one
  // name and at an odd offset in the other.
  for (const std::string& lead : {std::string("en"), std::string("eng")}) {
    const std::string name = lead + marks;
    std::string expected = name.substr(0, kMaxKeptNameBytes);
    // This relies on kMaxKeptNameBytes being even. After "en" the cut then falls between two marks
    // and the full length is kept. After "eng" it falls in the middle of a mark, whose first byte
    // must go too, leaving one byte less than the bound. With an odd bound the two cases would
    // swap.
    if (lead.size() % 2 == 1) expected.pop_back();  // the cut would split a mark
    for (const char* key : {"voice", "lang"}) {
      const std::string line = std::string(R"({"text":"a",")") + key + R"(":")" + name + "\"}";
      // The other member stays absent in the expectation, so a value stored in the wrong one
      // fails.
      Expected e = std::string(key) == "voice" ? withVoice(speak(0, "a"), expected) : withLang(speak(0, "a"), expected);
      expectParsed(line, e, std::string(key) + " after " + lead);
    }
  }
}

TEST(RequestParser, RateAndPitchAreNearestFloats) {
  const float floatMax = std::numeric_limits<float>::max();
  // The smallest positive float, about 1.4e-45. Half of it is about 7.006e-46, so below 1e-45
  // rounds up to it and 7e-46 rounds down to 0.
  const float denormMin = std::numeric_limits<float>::denorm_min();
  // Numbers outside the range still count as numbers: overflow gives an infinity and underflow a
  // zero, each with the sign as written, even when the exponent has twenty digits. Values that are
  // not numbers give the default. In the last rows a string ends in an escaped backslash or quote
  // just before 1e400, or contains the same digits, so the reader must know exactly where the
  // string ends to tell a number from text.
  const Case kCases[] = {
      {R"({"text":"a"})", speak(0, "a")},
      {R"({"text":"a","rate":1})", withRate(speak(0, "a"), 1.0f)},
      {R"({"text":"a","rate":0})", withRate(speak(0, "a"), 0.0f)},
      {R"({"text":"a","rate":-0})", withRate(speak(0, "a"), -0.0f)},
      {R"({"text":"a","rate":0.1})", withRate(speak(0, "a"), 0.1f)},
      {R"({"text":"a","rate":-0.25})", withRate(speak(0, "a"), -0.25f)},
      {R"({"text":"a","rate":5e0})", withRate(speak(0, "a"), 5.0f)},  // not limited here
      {R"({"text":"a","rate":"0.7"})", speak(0, "a")},
      {R"({"text":"a","rate":true})", speak(0, "a")},
      {R"({"text":"a","rate":null})", speak(0, "a")},
      {R"({"text":"a","rate":[1]})", speak(0, "a")},
      {R"({"text":"a","rate":0.25,"rate":"x"})", speak(0, "a")},
      {R"({"text":"a","rate":"x","rate":0.25})", withRate(speak(0, "a"), 0.25f)},
      {R"({"text":"a","rate":1e400})", withRate(speak(0, "a"), kInf)},
      {R"({"text":"a","rate":-1e400})", withRate(speak(0, "a"), -kInf)},
      {R"({"text":"a","rate":1e-400})", withRate(speak(0, "a"), 0.0f)},
      {R"({"text":"a","rate":-1e-400})", withRate(speak(0, "a"), -0.0f)},
      {R"({"text":"a","rate":2e-324})", withRate(speak(0, "a"), 0.0f)},
      {R"({"text":"a","rate":0.0001e-99999999999999999999})", withRate(speak(0, "a"), 0.0f)},
      {R"({"text":"a","rate":100e99999999999999999999})", withRate(speak(0, "a"), kInf)},
      {R"({"text":"a","rate":1e39})", withRate(speak(0, "a"), kInf)},
      {R"({"text":"a","rate":-1e39})", withRate(speak(0, "a"), -kInf)},
      {R"({"text":"a","rate":3.4028234663852886e38})", withRate(speak(0, "a"), floatMax)},
      // The double just below the midpoint between FLT_MAX and 2^128 rounds
      // down; the midpoint itself is a tie, which goes to the even 2^128.
      {R"({"text":"a","rate":3.4028235677973362e38})", withRate(speak(0, "a"), floatMax)},
      {R"({"text":"a","rate":-3.4028235677973362e38})", withRate(speak(0, "a"), -floatMax)},
      {R"({"text":"a","rate":3.4028235677973366e38})", withRate(speak(0, "a"), kInf)},
      {R"({"text":"a","rate":-3.4028235677973366e38})", withRate(speak(0, "a"), -kInf)},
      {R"({"text":"a","rate":1e-45})", withRate(speak(0, "a"), denormMin)},
      {R"({"text":"a","rate":7e-46})", withRate(speak(0, "a"), 0.0f)},
      // Read as a double first: this decimal lies just above the midpoint
      // between 1 and the next float, but its nearest double is the midpoint
      // itself, and that tie rounds to the even float, 1.
      {R"({"text":"a","rate":1.00000005960464477539062501})", withRate(speak(0, "a"), 1.0f)},
      {R"({"text":"a","pitch":2})", withPitch(speak(0, "a"), 2.0f)},
      {R"({"text":"a","pitch":-1})", withPitch(speak(0, "a"), -1.0f)},
      {R"({"text":"a","pitch":"1.5"})", speak(0, "a")},
      {R"({"text":"a","pitch":false})", speak(0, "a")},
      {R"({"text":"a","pitch":1e400})", withPitch(speak(0, "a"), kInf)},
      {R"({"text":"a","pitch":1.5,"pitch":{}})", speak(0, "a")},
      // Out-of-range numbers right after strings that end in escapes.
      {R"({"text":"back\\","rate":1e400})", withRate(speak(0, "back\\"), kInf)},
      {R"({"text":"say \"1e400\"","pitch":-1e400})", withPitch(speak(0, "say \"1e400\""), -kInf)},
      {R"({"9":1e400,"text":"a","x":[1e400,{"y":-1e400}]})", speak(0, "a")},
  };
  expectAll(kCases);
}

// What RapidJSON alone says of a line: nullopt when it cannot tell, because
// a number is beyond the double range; else whether the line is a valid JSON
// text whose top-level value is an object.
std::optional<bool> plainReaderAcceptsObject(const std::string& line) {
  // Notes whether the first event is the start of an object; the first event belongs to the
  // top-level value. Keys reach String(), and null, booleans and the ends of containers reach
  // Default(), through the base class. These later events no longer change `object`.
  struct RootHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RootHandler> {
    bool first = true;
    bool object = false;
    bool Default() { return take(false); }
    bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return take(false); }
    bool String(const Ch*, rapidjson::SizeType, bool) { return take(false); }
    bool StartObject() { return take(true); }
    bool StartArray() { return take(false); }
    // Returns true in every case, so the handler never stops the reader and an error can come only
    // from the line itself.
    bool take(bool isObject) {
      if (first) object = isObject;
      first = false;
      return true;
    }
  } handler;
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, common::JsonAllocator> reader;
  // The stream is given the length, so a NUL inside the line is an ordinary byte and not the end
  // of the input.
  rapidjson::MemoryStream stream(line.data(), line.size());
  // The iterative flag keeps nesting on the reader's own stack instead of the call stack. With
  // numbers as strings, they arrive through RawNumber. As the flag to stop when done is not set,
  // anything but white space after the top-level value is an error, which matches what
  // parseRequestLine asks of a line.
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                   rapidjson::kParseValidateEncodingFlag>(stream, handler);
  // RapidJSON stops at a number it finds too big and says nothing about the rest of the line. The
  // request parser accepts such numbers, so there is no verdict to compare.
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) return std::nullopt;
  return !result.IsError() && handler.object;
}

TEST(RequestParser, AgreesWithPlainReaderOnValidity) {
  // Random lines made of the pieces that matter to numbers, strings and
  // structure: wherever RapidJSON can judge a line by itself, the stand-in
  // for numbers must not change its verdict.
  static constexpr std::string_view kPieces[] = {
      "0", "1", "7", "-", "+", ".", "e", "E", "5", ",", " ", "[", "]", "{}",
      R"("x")", R"("\"")", R"("\\")", R"(,"b":)", "true", "null",
  };
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<std::size_t> length(1, 8);
  int judged = 0;
  int valid = 0;
  for (int i = 0; i < 200'000; ++i) {
    std::string line = R"({"a":)";
    // One to eight pieces follow the first key. Because of `,"b":` a line can also gain further
    // members.
    for (std::size_t n = length(random); n > 0; --n) line += kPieces[pick(random)];
    // One line in ten stays open. The only braces among the pieces come as {} pairs, so such a
    // line is never valid and both readers must refuse it.
    if (i % 10 != 0) line += "}";
    const std::optional<bool> plain = plainReaderAcceptsObject(line);
    if (!plain) continue;
    ++judged;
    // Anything but the empty alternative means that the line was read. No line here has a "text"
    // member, so a valid one comes back as invalid text and still counts as accepted.
    const bool parsed = !std::holds_alternative<std::monostate>(parseRequestLine(line));
    ASSERT_EQ(parsed, *plain) << line;
    valid += parsed;
  }
  // Lines that RapidJSON cannot judge are skipped, so this makes sure that at least three quarters
  // of the 200,000 were really compared.
  EXPECT_GT(judged, 150'000);
  EXPECT_GT(valid, 5'000);  // the comparison must see valid lines as well
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  // Reserving first avoids copying the text again and again as it grows; the longest built here is
  // 100,001 characters of three bytes.
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(RequestParser, TextLimitCountsTrimmedClusters) {
  // The limit counts user-perceived characters, not bytes or code points. A flag is two code
  // points in 8 bytes, and a family is four emoji and three joiners in 25 bytes, so 2000 families
  // take 50,000 bytes and still fit. White space around the text is trimmed before counting.
  // U+200B is not white space: 1999 letters with one at each end make 2001 characters and are
  // refused.
  static const struct {
    std::string_view label;
    std::string_view unit;
    std::size_t times;
    std::string_view around;  // as written in the JSON string, at both ends
    bool accepted;
  } kCases[] = {
      {"2000 letters", "a", common::kMaxTextCharacters, "", true},
      {"2001 letters", "a", common::kMaxTextCharacters + 1, "", false},
      {"2000 flags", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", common::kMaxTextCharacters, "", true},
      {"2001 flags", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", common::kMaxTextCharacters + 1, "", false},
      {"2000 families",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0"
       "\x9F\x91\xA6",
       common::kMaxTextCharacters, "", true},
      {"2001 families",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0"
       "\x9F\x91\xA6",
       common::kMaxTextCharacters + 1, "", false},
      {"2000 letters in white space", "a", common::kMaxTextCharacters, " \\t\\n\\r\\u00a0\\u3000 ", true},
      {"2001 letters in white space", "a", common::kMaxTextCharacters + 1, " \\n ", false},
      {"1999 letters in U+200B", "a", common::kMaxTextCharacters - 1, "\\u200b", false},
  };
  for (const auto& c : kCases) {
    const std::string text = repeat(c.unit, c.times);
    const std::string line =
        R"({"id":11,"text":")" + std::string(c.around) + text + std::string(c.around) + R"("})";
    // The accepted text is expected without `around`, so these rows also show that white space
    // next to a text of full length is removed completely.
    expectParsed(line, c.accepted ? speak(11, text) : invalidText(11), std::string(c.label));
  }
}

// A streamed request may carry a chapter; the member may come before the
// text or after it, and the text is read in pieces as a long line is.
TEST(RequestParser, AStreamedTextMayBeAChapter) {
  // A character of three bytes: the bound counts characters, not bytes.
  const std::string accented = "e\xCC\x81";
  // An empty unit stands for `accented`, which is a run-time string; the loop below swaps it in.
  // 100,000 of those characters take 300,000 bytes and must pass, while 100,001 plain letters take
  // a third of that and must not.
  static const struct {
    std::string_view label;
    std::string_view unit;
    std::size_t times;
    bool stream;
    bool accepted;
  } kCases[] = {
      {"2001 letters unstreamed", "a", common::kMaxTextCharacters + 1, false, false},
      {"2001 letters streamed", "a", common::kMaxTextCharacters + 1, true, true},
      {"100000 letters streamed", "a", common::kMaxStreamedTextCharacters, true, true},
      {"100001 letters streamed", "a", common::kMaxStreamedTextCharacters + 1, true, false},
      {"100000 accented letters streamed", "", common::kMaxStreamedTextCharacters, true, true},
      {"100001 accented letters streamed", "", common::kMaxStreamedTextCharacters + 1, true, false},
      {"2001 accented letters unstreamed", "", common::kMaxTextCharacters + 1, false, false},
  };
  for (const auto& c : kCases) {
    const std::string text = repeat(c.unit.empty() ? std::string_view(accented) : c.unit, c.times);
    const Expected accepted = c.stream ? streamed(speak(12, text)) : speak(12, text);
    const Expected expected = c.accepted ? accepted : invalidText(12);
    const std::string member = c.stream ? R"("stream":true,)" : "";
    // With the member first, the reader knows which limit applies before the text begins.
    expectParsed(R"({"id":12,)" + member + R"("text":")" + text + R"("})", expected, std::string(c.label) + ", member first");
    // With the member last, a text of 2001 characters cannot be refused while it is read, since
    // "stream" may still follow; the decision has to wait for the end of the line. The closing
    // "x":0 keeps the commas valid when `member` is empty.
    expectParsed(R"({"id":12,"text":")" + text + R"(",)" + member + R"("x":0})", expected,
                 std::string(c.label) + ", member last");
  }
}

TEST(RequestParser, NestingIsBounded) {
  // The brackets are balanced, so depth alone decides whether such a value is read.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The top-level object takes one level itself, so kMaxRequestDepth - 1 arrays inside it reach
  // the bound exactly and one more passes it.
  static const struct {
    std::string_view label;
    std::size_t arrays;  // nested inside the top-level object
    bool accepted;
  } kCases[] = {
      {"at the bound", kMaxRequestDepth - 1, true},
      {"one past the bound", kMaxRequestDepth, false},
      {"100000 levels", 100'000, false},
  };
  for (const auto& c : kCases) {
    const std::string line = R"({"text":"hi","x":)" + nested(c.arrays) + "}";
    // Nesting past the bound silences the whole line, although a usable text was read before it.
    expectParsed(line, c.accepted ? speak(0, "hi") : noReply(), std::string(c.label));
  }
  // The same depth without an object around it; the top-level value is an array, so no reply is
  // due in any case.
  expectParsed(nested(100'000), noReply(), "100000 levels at the top");
  // No bracket is ever closed here, so the line would be invalid without the bound as well.
  expectParsed(R"({"text":"hi","x":)" + std::string(100'000, '['), noReply(), "100000 unclosed");
  std::string objects;
  // Each object is the "text" value of the one before, so the depth grows through members as it
  // does through arrays, with the only string at the very bottom.
  for (int i = 0; i < 100'000; ++i) objects += R"({"text":)";
  expectParsed(objects + "\"hi\"" + std::string(100'000, '}'), noReply(), "100000 objects");
}

TEST(RequestParser, TenMegabyteTextIsRefused) {
  // The text is refused, but the line still gets an answer under its id, so a huge text is not
  // treated as broken JSON. Read seven bytes at a time, the line comes in about 1.4 million
  // pieces.
  const std::string text(10'000'000, 'a');
  const std::string line = R"({"id":9,"text":")" + text + R"("})";
  expectParsed(line, invalidText(9), "10 MB text");
}

}  // namespace
}  // namespace zo::service
