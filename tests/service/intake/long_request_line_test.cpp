// The long-line path: a line read in pieces must give what parseRequestLine
// gives for the whole line. The parser's own tables run through both paths
// too (request_parser_test.cpp); these are the cases only long lines have,
// and a random comparison.
#include "service/intake/request_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "service/intake/request_parser.h"
#include "common/text_rules.h"
#include "line_in_pieces.h"
#include "service/render/pick_voice.h"

namespace zo::service {
namespace {

// The line as the request loop reads one too long to hold whole: handed to
// the reader in pieces of `piece` bytes.
ParsedLine parseInPieces(std::string_view line, std::size_t piece) {
  // The two-argument parseRequestLine takes the first piece and a source for the others. The line
  // and the parser are otherwise the same as in parseRequestLine(line), so a difference between
  // the two results comes from the cuts.
  return readInPieces(line, piece, [](const LinePiece& first, const MorePieces& more) {
    return parseRequestLine(first, more);
  });
}

// Copying the bytes with memcpy reads the float's representation without breaking the aliasing
// rules. Compared as bits, -0.0 (80000000 in hex) differs from 0.0, which == would not show.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The outcome as text, to compare two of them and show the difference.
std::string describe(const ParsedLine& parsed) {
  // The tests compare outcomes through this text, so a field counts only if it is written here;
  // textOffset is not, and the random test compares it separately. An alternative other than the
  // three tested for comes out as "no reply".
  std::ostringstream out;
  if (const auto* v = std::get_if<VoicesCommand>(&parsed)) {
    out << "voices " << v->id;
  } else if (const auto* i = std::get_if<InvalidText>(&parsed)) {
    out << "invalid text " << i->id;
  } else if (const auto* r = std::get_if<SpeakRequest>(&parsed)) {
    // PrintToString quotes strings, escapes unprintable bytes and shows an absent voice or lang
    // differently from an empty one. Floats are written as hex bits because a stream's default six
    // digits would hide a small rounding difference. The hex mode stays on the stream, so std::dec
    // must come before the sample rate.
    out << "speak " << r->id << " text " << ::testing::PrintToString(r->text) << " voice "
        << ::testing::PrintToString(r->voice) << " lang " << ::testing::PrintToString(r->lang)
        << " rate " << std::hex << bits(r->rate) << " pitch " << bits(r->pitch) << " boundaries "
        << r->boundaries << " sample rate " << std::dec << r->sampleRate;
  } else {
    out << "no reply";
  }
  return out.str();
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Random request lines: mostly valid JSON built from the pieces that matter
// to reading a line in pieces (member names, escapes and surrogates, bytes
// that are not UTF-8, white space, numbers of all shapes, literals, nesting),
// some of them then broken by a random insertion, deletion or change.
class RandomLines {
 public:
  // The fixed seed makes a failing line reproducible. The lines share one generator, so adding or
  // removing a single draw anywhere in this class changes the lines that follow.
  explicit RandomLines(std::uint32_t seed) : random_(seed) {}

  // The object starts at depth 1, which value() relies on to stop the nesting. About one line in
  // four is mutated, and a mutation may still leave it valid, so callers cannot assume either
  // verdict.
  std::string line() {
    std::string out;
    space(out);
    object(out, 1);
    space(out);
    if (chance(4)) mutate(out);
    return out;
  }

 private:
  // True about once in `oneIn` calls, which must be at least 1.
  bool chance(int oneIn) { return std::uniform_int_distribution<int>(0, oneIn - 1)(random_) == 0; }
  // Gives 0 to n - 1. `n` must not be 0, since n - 1 would wrap around to the largest size_t.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  template <std::size_t N>
  std::string_view any(const std::string_view (&pieces)[N]) {
    return pieces[below(N)];
  }

  // A raw line feed is not among the spaces; it can enter a line only through mutate(). Two times
  // in three nothing is added.
  void space(std::string& out) {
    static constexpr std::string_view kSpaces[] = {" ", "\t", "\r", "  \t ", "\r\r"};
    if (chance(3)) out += any(kSpaces);
  }

  void string(std::string& out) {
    static constexpr std::string_view kContent[] = {
        "a",
        "Hi",
        " ",
        "voices",
        "en-US",
        "\\u3000",
        "\\t",
        "\\n",
        "\\r",
        "\\u00a0",
        "\\u2028",
        "\\ud83d",
        "\\ude00",
        "\\uD83D\\uDE00",
        "\\u00e9",
        "\\u0000",
        "\\u001f",
        "\\/",
        "\\\"",
        "\\\\",
        "\\b",
        "\\f",
        "\\u0041",
        "\xF0\x9F\x98\x80",
        "\xF0\x9F",
        "\x98\x80",
        "\xE2\x80\x83",
        "\xC0",
        "\xC2",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xFF",
        "\xC2\xA0",
        "\xE3\x80\x80",
        "\xCC\x81",
        "\x7F",
        "1e400",
    };
    out += '"';
    // Zero to five pieces, so empty strings occur as well.
    for (std::size_t n = below(6); n > 0; --n) out += any(kContent);
    out += '"';
  }

  void digits(std::string& out, bool leadingZero) {
    // Mostly one to three digits, but one time in eight up to 40, more than a double or an int64
    // can hold exactly.
    const std::size_t count = chance(8) ? 1 + below(40) : 1 + below(3);
    for (std::size_t i = 0; i < count; ++i) {
      // Without leadingZero the first digit is 1 to 9, as JSON requires of an integer part with
      // more than one digit; the others are 0 to 9.
      out += static_cast<char>('0' + (i == 0 && !leadingZero ? 1 + below(9) : below(10)));
    }
  }

  // Follows the JSON grammar step by step, so the result is valid until mutate() touches it, for
  // example -0.05e+007. Fractions and exponents may begin with zeros, the integer part may not
  // unless it is a single 0.
  void number(std::string& out) {
    if (chance(2)) out += '-';
    if (chance(3)) {
      out += '0';
    } else {
      digits(out, false);
    }
    if (chance(2)) {
      out += '.';
      digits(out, true);
    }
    if (chance(2)) {
      out += chance(2) ? 'e' : 'E';
      if (chance(2)) out += chance(2) ? '+' : '-';
      digits(out, true);
    }
  }

  void value(std::string& out, std::size_t depth) {
    static constexpr std::string_view kLiterals[] = {"true", "false", "null"};
    // At depth 4 the choice shrinks to the first four cases, which hold no array or object, and
    // that ends the recursion. Strings own two cases and so come up twice as often as numbers or
    // literals.
    switch (below(depth < 4 ? 6 : 4)) {
      case 0:
      case 1:
        string(out);
        break;
      case 2:
        number(out);
        break;
      case 3:
        out += any(kLiterals);
        break;
      case 4:
        array(out, depth + 1);
        break;
      default:
        object(out, depth + 1);
        break;
    }
  }

  void array(std::string& out, std::size_t depth) {
    out += '[';
    space(out);
    // Up to three elements, with a comma before each but the first, so no trailing comma arises
    // here.
    for (std::size_t n = below(4), i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      value(out, depth);
      space(out);
    }
    out += ']';
  }

  void object(std::string& out, std::size_t depth) {
    static constexpr std::string_view kNames[] = {
        "\"id\"",    "\"text\"",    "\"cmd\"",       "\"voice\"",      "\"lang\"",
        "\"rate\"",  "\"pitch\"",   "\"x\"",         "\"te\\u0078t\"", "\"\\u0069d\"",
        "\"text \"", "\"\\ud800\"", "\"id\\u0000\"", "\"\"",         "\"boundaries\"",
        "\"b\\u006fundaries\"", "\"sampleRate\"",
    };
    out += '{';
    space(out);
    // Up to five members at the top level and up to two in nested objects, which keeps the lines
    // short.
    for (std::size_t n = below(depth == 1 ? 6 : 3), i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      out += any(kNames);
      space(out);
      out += ':';
      space(out);
      value(out, depth);
      space(out);
    }
    out += '}';
  }

  void mutate(std::string& out) {
    // The NUL entry needs its explicit length: built from a plain literal it would be an empty
    // view, and taking its first byte below would be out of range. Each entry is a single byte.
    static constexpr std::string_view kBits[] = {
        "{",  "}",    "[",  "]", ",",
        ":",  "\"",   "\\", "0", "-",
        ".",  "e",    "x",  " ", std::string_view("\0", 1),
        "\n", "\x01",
    };
    // The position may be one past the last byte. An insertion there appends, while a deletion or
    // change there leaves the line as it was.
    const std::size_t at = below(out.size() + 1);
    switch (below(3)) {
      case 0:
        out.insert(at, any(kBits));
        break;
      case 1:
        if (at < out.size()) out.erase(at, 1);
        break;
      default:
        if (at < out.size()) out[at] = any(kBits)[0];
        break;
    }
  }

  std::mt19937 random_;
};

TEST(LongRequestLine, AgreesWithTheParserOnRandomLines) {
  // Each line is reduced in random pieces and must come out as the parser
  // reads it whole.
  RandomLines lines(20250214);
  // Piece sizes come from their own generator, so changing how they are drawn leaves the sequence
  // of lines alone.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pieceSize(1, 9);
  int replied = 0;
  int silent = 0;
  for (int i = 0; i < 100'000; ++i) {
    const std::string line = lines.line();
    const ParsedLine wholeLine = parseRequestLine(line);
    const ParsedLine piecesLine = parseInPieces(line, pieceSize(random));
    const std::string whole = describe(wholeLine);
    const std::string reduced = describe(piecesLine);
    ASSERT_EQ(reduced, whole) << ::testing::PrintToString(line);
    // The offset is compared only after the descriptions matched, so piecesLine is known to hold a
    // SpeakRequest too and std::get cannot throw.
    if (const auto* w = std::get_if<SpeakRequest>(&wholeLine)) {
      ASSERT_EQ(std::get<SpeakRequest>(piecesLine).textOffset, w->textOffset) << ::testing::PrintToString(line);
    }
    if (whole == "no reply") {
      ++silent;
    } else {
      ++replied;
    }
  }
  // The comparison must see both kinds of line.
  EXPECT_GT(replied, 50'000);
  // The two counts add up to 100,000, so together the bounds ask for between 50,001 and 89,999
  // replied lines. A change to RandomLines that shifts the mix can fail here without any parser
  // change.
  EXPECT_GT(silent, 10'000);
}

struct LongCase {
  std::string label;
  std::string line;
  std::string expected;  // describe() of the outcome
};

void expectBothPaths(const LongCase& c) {
  EXPECT_EQ(describe(parseRequestLine(c.line)), c.expected) << c.label << " held whole";
  // 4093 leaves a remainder of 1 when divided by 4, so successive cuts move through every byte
  // position of a repeated four-byte code point. 1 << 20 is 1,048,576 bytes: a line with one run
  // of a million letters arrives as a single piece, the one with six million spaces as six.
  for (std::size_t piece : {std::size_t{4093}, std::size_t{1} << 20}) {
    EXPECT_EQ(describe(parseInPieces(c.line, piece)), c.expected)
        << c.label << " in pieces of " << piece;
  }
}

// The fields not set keep their defaults, so the expected text also claims that rate, pitch, voice
// and the rest were left untouched.
std::string speakDescription(std::int64_t id, const std::string& text) {
  SpeakRequest request;
  request.id = id;
  request.text = text;
  return describe(request);
}

TEST(LongRequestLine, LongLinesKeepTheirMeaning) {
  // The longest usable text: 2000 characters of 31 code points in four bytes
  // each, kMaxUsableTextBytes bytes.
  const std::string character =
      "\xF0\x9D\x90\x9A" + repeat("\xF3\xA0\x84\x80", common::kMaxCodePointsPerCharacter - 1);
  const std::string longest = repeat(character, common::kMaxTextCharacters);
  // 2000 * 31 * 4 is 248,000 bytes. The cases just above and below the bound mean nothing if the
  // constants stop agreeing, so the test ends here in that case.
  ASSERT_EQ(longest.size(), common::kMaxUsableTextBytes);
  const std::string spaces = repeat(" ", 1'000'000);
  // One unit is 14 bytes as written and 6 once decoded, so each run decodes to 600,000 bytes, more
  // than the longest usable text. White space therefore has to be dropped without counting against
  // the text.
  const std::string escapedSpaces = repeat("\\u3000\\t\\u00a0", 100'000);
  const std::string invalid = describe(InvalidText{5});
  // In the case of the space that did not fit, the text holds 1 + 2 * 123,999 = 247,999 bytes.
  // U+3000 needs three more and passes 248,000, but the "b" alone would fit exactly, so the reader
  // must remember that something was left out. In the number cases digits and exponent have to be
  // weighed together: 42 behind a million zeros stands at 10^-1000002, which the exponent cancels,
  // giving 42.
  const LongCase kCases[] = {
      {"a huge ignored member", R"({"id":5,"x":")" + repeat("a", 1'000'000) + R"(","text":"Hi."})",
       speakDescription(5, "Hi.")},
      {"huge nested arrays",
       R"({"id":5,"x":[)" + repeat("[1,\"a\",{\"text\":null}],", 50'000) + R"([]],"text":"Hi."})",
       speakDescription(5, "Hi.")},
      {"white space between tokens",
       "{" + spaces + R"("id")" + spaces + ":" + spaces + "5" + spaces + "," + R"("text":"Hi.")" +
           spaces + "}" + spaces,
       speakDescription(5, "Hi.")},
      {"white space around the text", R"({"id":5,"text":")" + spaces + "Hi." + spaces + R"("})",
       speakDescription(5, "Hi.")},
      {"escaped white space around the text",
       R"({"id":5,"text":")" + escapedSpaces + "Hi." + escapedSpaces + R"("})",
       speakDescription(5, "Hi.")},
      {"the longest usable text in white space",
       R"({"id":5,"text":")" + spaces + longest + spaces + R"("})", speakDescription(5, longest)},
      {"one character more", R"({"id":5,"text":")" + longest + "a" + R"("})", invalid},
      {"one more after white space", R"({"id":5,"text":")" + longest + spaces + "a" + R"("})",
       invalid},
      // A space too long to fit just under the bound, then a letter that
      // would: the text is still longer than any usable one.
      {"a letter after a space that did not fit",
       R"({"id":5,"text":"a)" + repeat("\xCC\x81", (common::kMaxUsableTextBytes - 1) / 2) + "\u3000b" +
           R"("})",
       invalid},
      {"a text of 1 MB", R"({"id":5,"text":")" + repeat("a", 1'000'000) + R"("})", invalid},
      {"a text of 1 MB, then a usable one",
       R"({"text":")" + repeat("a", 1'000'000) + R"(","id":5,"text":"Hi."})",
       speakDescription(5, "Hi.")},
      {"a text of 1 MB, then a number",
       R"({"text":")" + repeat("a", 1'000'000) + R"(","id":5,"text":12})", invalid},
      {"a text of 1 MB in a voices command",
       R"({"cmd":"voices","text":")" + repeat("a", 1'000'000) + R"(","id":5})",
       describe(VoicesCommand{5})},
      {"a long cmd", R"({"cmd":"voices)" + repeat("s", 1'000'000) + R"(","id":5})", invalid},
      {"a long zero id", R"({"text":"a","id":-0.)" + repeat("0", 1'000'000) + R"(})",
       speakDescription(0, "a")},
      {"leading zeros", R"({"text":"a","id":)" + repeat("0", 1'000'000) + R"(})",
       describe(ParsedLine{})},
      {"an id of a million digits", R"({"text":"a","id":4)" + repeat("0", 1'000'000) + "e-1000000}",
       speakDescription(4, "a")},
      {"an id behind a million zeros",
       R"({"text":"a","id":0.)" + repeat("0", 1'000'000) + "42e1000002}",
       speakDescription(42, "a")},
      {"an id with a million-digit exponent",
       R"({"text":"a","id":7e)" + repeat("0", 1'000'000) + "1}", speakDescription(70, "a")},
      {"an id that is not whole far out", R"({"text":"a","id":7.)" + repeat("0", 1'000'000) + "1}",
       speakDescription(0, "a")},
      {"a line that ends inside a string", R"({"id":5,"text":")" + repeat("a", 1'000'000),
       describe(ParsedLine{})},
      {"a bad escape far out", R"({"id":5,"text":"Hi.","x":")" + repeat("a", 1'000'000) + R"(\q"})",
       describe(ParsedLine{})},
      {"nesting too deep far out", R"({"id":5,"text":"Hi.","x":)" + repeat("[", 1'000'000),
       describe(ParsedLine{})},
      {"a control character far out",
       R"({"id":5,"text":"Hi.","x":")" + repeat("a", 1'000'000) + "\x01\"}",
       describe(ParsedLine{})},
      {"a stray byte after the object", R"({"id":5,"text":"Hi."})" + spaces + "x",
       describe(ParsedLine{})},
  };
  for (const LongCase& c : kCases) expectBothPaths(c);
}

TEST(LongRequestLine, LongNumbersRoundAsWritten) {
  // Whether a decimal just above a midpoint between two doubles rounds up is
  // decided at its last digit. 1 + 2^-24 + 2^-53 lies halfway between the
  // doubles 1 + 2^-24 (even, and itself the tie between the floats 1 and
  // 1 + 2^-23) and the next one up; exactly at the midpoint the rate is 1,
  // and anything above it, however far out, makes it 1 + 2^-23.
  const std::string midpoint = "1.00000005960464488641292746251565404236316680908203125";
  static const struct {
    std::size_t zeros;  // inserted before a last digit 1
    bool above;
  } kCases[] = {{0, false}, {10, true}, {1000, true}, {100'000, true}};
  for (const auto& c : kCases) {
    // The midpoint has 53 decimals, so with 10 zeros the deciding 1 is the 64th decimal, and with
    // 100,000 zeros the 100,054th.
    const std::string literal =
        c.zeros == 0 ? midpoint : midpoint + std::string(c.zeros, '0') + "1";
    const std::string line = R"({"text":"a","rate":)" + literal + "}";
    SpeakRequest request;
    request.text = "a";
    request.rate = c.above ? 1.00000011920928955078125f : 1.0f;
    const std::string expected = describe(request);
    EXPECT_EQ(describe(parseRequestLine(line)), expected) << c.zeros << " zeros, held whole";
    // Lines with up to 1000 zeros fit in one piece of 4093 bytes; the one with 100,000 zeros takes
    // 25.
    EXPECT_EQ(describe(parseInPieces(line, 4093)), expected) << c.zeros << " zeros, reduced";
  }
}

// `s` as a JSON string, with what JSON requires escaped.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    // The quote, the backslash and the two line breaks are what the names below contain. A name
    // with another control character would need a branch of its own, as JSON does not allow one
    // raw.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

TEST(LongRequestLine, LongVoiceAndLangChooseTheSameVoice) {
  // The one approximation: a voice or lang longer than kMaxKeptNameBytes is
  // cut. No voice's identifier or language is anywhere near that long, so the
  // voice chosen stays the same.
  const wire::VoiceCatalogue catalogue([] {
    // The voices cover four languages, so a cut that changed the match would have a different
    // voice to land on.
    std::vector<wire::SpeechVoice> voices(5);
    voices[0] = {"flite:cmu_us_slt", "Slt, US English female", "en-US", 2, 2, {}};
    voices[1] = {"espeak-ng:gmw/en-US", "English (America)", "en-US", 1, 1, {"en"}};
    voices[2] = {"espeak-ng:roa/fr", "French (France)", "fr-FR", 1, 0, {"fr"}};
    voices[3] = {"espeak-ng:sit/cmn", "Chinese (Mandarin)", "cmn", 1, 0, {"zh-CN", "zh"}};
    voices[4] = {"espeak-ng:ko", "Korean", "ko", 1, 0, {}};
    return voices;
  }());
  const std::size_t past = kMaxKeptNameBytes + 1000;
  static const struct {
    std::string_view label;
    std::string_view head;
    std::string_view unit;  // repeated past the bound
  } kNames[] = {
      {"subtags", "en-US", "-x"},
      {"subtags after fr", "fr", "-fr"},
      {"underscores", "zh_CN", "_"},
      {"letters", "en", "a"},
      {"combining marks", "e", "\xCC\x81"},
      {"combining marks on the second", "en", "\xCC\xA3"},
      {"Hangul jamo", "\xE1\x84\x80", "\xE1\x85\xA1"},
      {"line breaks", "fr", "\r\n"},
      {"quotes and backslashes", "fr", "\"\\"},
      {"Kelvin signs", "\xE2\x84\xAA", "\xE2\x84\xAA"},
      {"a flite identifier", "flite:cmu_us_slt", "x"},
  };
  for (const auto& name : kNames) {
    // The loop stops at the first length of at least `past`, so the value exceeds the bound by
    // 1000 bytes or more whatever the unit's length.
    std::string value(name.head);
    while (value.size() < past) value += name.unit;
    for (const bool asLang : {true, false}) {
      const std::string member = asLang ? "lang" : "voice";
      // The other member names a French voice or language, so the choice also has to weigh the
      // long name against a valid request.
      const std::string other = asLang ? R"("voice":"espeak-ng:roa/fr")" : R"("lang":"fr")";
      std::string line = R"({"text":"a",)" + other + R"(,")" + member + R"(":)";
      appendJsonString(line, value);
      line += "}";
      const ParsedLine whole = parseRequestLine(line);
      const ParsedLine reduced = parseInPieces(line, 4093);
      const auto* w = std::get_if<SpeakRequest>(&whole);
      const auto* r = std::get_if<SpeakRequest>(&reduced);
      ASSERT_TRUE(w != nullptr && r != nullptr) << name.label;
      const std::optional<std::string>& kept = asLang ? r->lang : r->voice;
      ASSERT_TRUE(kept.has_value()) << name.label;
      EXPECT_LE(kept->size(), kMaxKeptNameBytes) << name.label;
      // A UTF-8 character has at most four bytes, so one that does not fit leaves at most three
      // bytes unused. A shorter result would mean that more than the last character was dropped.
      EXPECT_GT(kept->size(), kMaxKeptNameBytes - 4) << name.label;
      EXPECT_TRUE(value.starts_with(*kept)) << name.label;
      // The two choices are compared with each other and not with a fixed voice, so a change in
      // how voices are ranked does not fail this test.
      EXPECT_EQ(pickVoice(catalogue, w->voice, w->lang),
                pickVoice(catalogue, r->voice, r->lang))
          << name.label << " as " << member;
    }
  }
}

}  // namespace
}  // namespace zo::service
