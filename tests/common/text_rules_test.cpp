#include "common/text_rules.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <string_view>

namespace zo::common {
namespace {

#define FFFD "\xEF\xBF\xBD"

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(RepairUtf8, ReplacesEachMaximalSubpart) {
  static const struct {
    std::string_view input;
    std::string_view expected;
  } kCases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                 // U+20AC
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                 // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", "\xEE\x80\x80"},                 // U+E000, just above them
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},                 // U+FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // U+1F600
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},         // U+10FFFF
      {"\x80", FFFD},                                   // lone continuation byte
      {"\xBF\x80", FFFD FFFD},
      {"\xC0\x80", FFFD FFFD},                          // overlong U+0000
      {"\xC1\xBF", FFFD FFFD},                          // overlong U+007F
      {"\xE0\x80\x80", FFFD FFFD FFFD},                 // overlong, three bytes
      {"\xE0\x9F\xBF", FFFD FFFD FFFD},
      {"\xF0\x80\x80", FFFD FFFD FFFD},
      {"\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},        // overlong, four bytes
      {"\xED\xA0\x80", FFFD FFFD FFFD},                 // U+D800
      {"\xED\xBF\xBF", FFFD FFFD FFFD},                 // U+DFFF
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},        // U+110000
      {"\xF5\x80\x80\x80", FFFD FFFD FFFD FFFD},
      {"\xFE", FFFD},
      {"\xFF", FFFD},
      {"\xC3", FFFD},                                   // truncated at the end
      {"\xE2\x82", FFFD},
      {"\xF0\x9F\x98", FFFD},
      {"x\xE2\x82" "x", "x" FFFD "x"},
      {"\xE2\x82\xC3\xA9", FFFD "\xC3\xA9"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", FFFD "\xF0\x9F\x98\x80"},
      // The Unicode Standard's own example (Table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(repairUtf8(c.input), c.expected) << testing::PrintToString(std::string(c.input));
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected)
        << testing::PrintToString(std::string(c.input));
  }
}

TEST(RepairUtf8, FindsBadByteAtEveryOffsetOfAsciiRun) {
  // The ASCII run is skipped eight bytes at a time; a bad byte in any lane,
  // or in the tail after the last whole word, must still be found.
  for (std::size_t at = 0; at < 27; ++at) {
    std::string input(27, 'a');
    input[at] = '\xC0';
    std::string expected(27, 'a');
    expected.replace(at, 1, FFFD);
    EXPECT_FALSE(isValidUtf8(input)) << at;
    EXPECT_EQ(repairUtf8(input), expected) << at;
  }
}

TEST(TextRules, TrimmedSetIsControlsNelAndSeparators) {
  // The set is U+0009..U+000D, U+0085 and the general categories Zs, Zl, Zp.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    const bool expected = (c >= 0x09 && c <= 0x0D) || c == 0x85 || type == U_SPACE_SEPARATOR ||
                          type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
    ASSERT_EQ(isTrimmedCodePoint(c), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TextRules, TrimTextRemovesOnlyOuterWhiteSpace) {
  static const struct {
    std::string_view input;
    std::string_view expected;
  } kCases[] = {
      {"", ""},
      {"   ", ""},
      {"Hello", "Hello"},
      {"  Hello  ", "Hello"},
      {"\t\n\v\f\r Hello \r\n\t", "Hello"},
      {" inner  spaces\tstay ", "inner  spaces\tstay"},
      {"\xC2\x85" "Hi" "\xC2\xA0", "Hi"},                            // U+0085, U+00A0
      {"\xE3\x80\x80" "a\xE3\x80\x80" "b" "\xE3\x80\x80", "a\xE3\x80\x80" "b"},  // U+3000
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "x" "\xE2\x80\xAF\xE2\x81\x9F",
       "x"},  // U+1680 U+2000 U+200A / U+202F U+205F
      {"\xE2\x80\xA8" "x" "\xE2\x80\xA9", "x"},                      // U+2028, U+2029
      {"\xC2\xA0\xC2\xA0", ""},
      {"\xE2\x80\x8B" "x" "\xE2\x80\x8B", "\xE2\x80\x8B" "x" "\xE2\x80\x8B"},  // U+200B stays
      {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},                      // U+FEFF stays
      {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},                      // U+180E stays
      {"x\xC2", "x\xC2"},                                            // ill-formed ends stay
      {"x\xA0 ", "x\xA0"},  // a stray A0 byte is not U+00A0
      {" \x80 ", "\x80"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(trimText(c.input), c.expected) << testing::PrintToString(std::string(c.input));
  }
}

TEST(TextRules, CharacterCountCountsUserPerceivedCharacters) {
  static const struct {
    std::string_view text;
    std::size_t cap;
    std::size_t expected;
  } kCases[] = {
      {"", 10, 0},
      {"a", 10, 1},
      {"abc", 10, 3},
      {"abcdef", 4, 4},                                         // stops at the cap
      {"abc", 0, 0},
      {"e\xCC\x81", 10, 1},                                     // e + U+0301
      {"\r\n", 10, 1},
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 10, 1},              // flag: two regional indicators
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9", 10, 2},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 10,
       1},                                                      // family, joined by ZWJ
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 10, 1},              // emoji + skin tone
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 10, 1},          // Hangul jamo L V T
      {"a\xFF" "b", 10, 3},                                     // ill-formed byte: one U+FFFD
      {"a\r\nb\r\r\n\n", 10, 6},                              // CR LF is one, CR and LF alone one each
      {"ab\r\ncd\r", 4, 4},
      {"\r\n\xC3\xA9\r\n", 10, 3},                              // the same beyond ASCII
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(characterCount(c.text, c.cap), c.expected)
        << testing::PrintToString(std::string(c.text)) << " cap " << c.cap;
  }
}

TEST(TextRules, UsableTextHoldsOneToTwoThousandClusters) {
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  static const struct {
    std::string_view unit;
    std::size_t times;
    bool usable;
  } kCases[] = {
      {"a", 0, false},
      {"a", 1, true},
      {"a", kMaxTextCharacters, true},
      {"a", kMaxTextCharacters + 1, false},
      {"e\xCC\x81", kMaxTextCharacters, true},
      {"e\xCC\x81", kMaxTextCharacters + 1, false},
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", kMaxTextCharacters, true},
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", kMaxTextCharacters + 1, false},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", kMaxTextCharacters,
       true},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       kMaxTextCharacters + 1, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isUsableText(repeat(c.unit, c.times)), c.usable)
        << testing::PrintToString(std::string(c.unit)) << " x " << c.times;
  }
  // A combining mark after the last cluster joins it rather than adding one.
  EXPECT_TRUE(isUsableText(repeat("a", kMaxTextCharacters) + "\xCC\x81"));
  EXPECT_FALSE(isUsableText(repeat(flag, kMaxTextCharacters) + "\xF0\x9F\x87\xAB"));
  EXPECT_TRUE(isUsableText(repeat(family, kMaxTextCharacters - 1) + flag));
}

#define ACUTE "\xCC\x81"           // U+0301, a non-starter
#define DIALYTIKA_TONOS "\xCD\x84"  // U+0344: decomposes to two non-starters
#define DIAERESIS "\xC2\xA8"        // U+00A8: a starter that decomposes to space + U+0308
#define ZWJ "\xE2\x80\x8D"
#define MAN "\xF0\x9F\x91\xA8"
#define WOMAN "\xF0\x9F\x91\xA9"
#define GIRL "\xF0\x9F\x91\xA7"
#define BOY "\xF0\x9F\x91\xA6"
#define TONE "\xF0\x9F\x8F\xBD"

TEST(TextRules, CharacterCountIsStreamSafeAndBoundsEachCharactersSpan) {
  static const struct {
    const char* name;
    std::string text;
    std::size_t expected;
  } kCases[] = {
      {"empty", "", 0},
      {"letters", "abc", 3},
      {"letter and mark", "e" ACUTE, 1},
      {"letter, 29 marks", "a" + repeat(ACUTE, 29), 1},
      {"letter, 30 marks", "a" + repeat(ACUTE, 30), 1},
      {"letter, 31 marks", "a" + repeat(ACUTE, 31), 2},
      {"letter, 60 marks", "a" + repeat(ACUTE, 60), 2},
      {"letter, 61 marks", "a" + repeat(ACUTE, 61), 3},
      {"letter, 31 marks, letter", "a" + repeat(ACUTE, 31) + "b", 3},
      {"marks without a letter", repeat(ACUTE, 31), 2},
      // Non-starters are counted in the compatibility decomposition.
      {"15 double marks", "a" + repeat(DIALYTIKA_TONOS, 15), 1},
      {"16 double marks", "a" + repeat(DIALYTIKA_TONOS, 16), 2},
      {"diaeresis, 29 marks", DIAERESIS + repeat(ACUTE, 29), 1},
      {"diaeresis, 30 marks", DIAERESIS + repeat(ACUTE, 30), 2},
      // Clusters of starters alone are cut into spans of 31 code points.
      {"31 Hangul leading jamo", repeat("\xE1\x84\x80", 31), 1},
      {"32 Hangul leading jamo", repeat("\xE1\x84\x80", 32), 2},
      {"63 Hangul leading jamo", repeat("\xE1\x84\x80", 63), 3},
      {"ka, 40 spacing marks", "\xE0\xA4\x95" + repeat("\xE0\xA4\xBE", 40), 2},
      {"40 prepended marks, a", repeat("\xD8\x80", 40) + "a", 2},
      {"man, 20 more by ZWJ", MAN + repeat(ZWJ MAN, 20), 2},
      {"man, 15 more by ZWJ", MAN + repeat(ZWJ MAN, 15), 1},
      // The emoji people use stay one character.
      {"family", MAN ZWJ WOMAN ZWJ GIRL ZWJ BOY, 1},
      {"family with skin tones", MAN TONE ZWJ WOMAN TONE ZWJ GIRL TONE ZWJ BOY TONE, 1},
      {"flag of Scotland",
       "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3"
       "\xF3\xA0\x81\xB4\xF3\xA0\x81\xBF",
       1},
      {"flag of France", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},
      {"Hangul syllables", "\xED\x95\x9C\xEA\xB5\xAD", 2},
      {"ill-formed byte", "a\xFF" "b", 3},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(characterCount(c.text, 100), c.expected) << c.name;
  }
}

TEST(TextRules, UsableTextCountsLongClustersAsSeveralCharacters) {
  static const struct {
    const char* name;
    std::string unit;
    std::size_t times;
    bool usable;
  } kCases[] = {
      {"2000 letters with 29 marks", "a" + repeat(ACUTE, 29), kMaxTextCharacters, true},
      {"2000 letters with 30 marks", "a" + repeat(ACUTE, 30), kMaxTextCharacters, true},
      {"1000 letters with 31 marks", "a" + repeat(ACUTE, 31), kMaxTextCharacters / 2, true},
      {"1001 letters with 31 marks", "a" + repeat(ACUTE, 31), kMaxTextCharacters / 2 + 1, false},
      {"2000 letters with 50 marks", "a" + repeat(ACUTE, 50), kMaxTextCharacters, false},
      {"2000 letters with 200 marks", "a" + repeat(ACUTE, 200), kMaxTextCharacters, false},
      {"2000 families", MAN ZWJ WOMAN ZWJ GIRL ZWJ BOY, kMaxTextCharacters, true},
      {"2000 families with skin tones", MAN TONE ZWJ WOMAN TONE ZWJ GIRL TONE ZWJ BOY TONE,
       kMaxTextCharacters, true},
      // 63 code points: three characters each.
      {"666 chains of 32 men", MAN + repeat(ZWJ MAN, 31), kMaxTextCharacters / 3, true},
      {"667 chains of 32 men", MAN + repeat(ZWJ MAN, 31), kMaxTextCharacters / 3 + 1, false},
  };
  for (const auto& c : kCases) {
    const std::string text = repeat(c.unit, c.times);
    EXPECT_EQ(isUsableText(text), c.usable) << c.name;
    // Whatever is usable fits the byte bound the line reader relies on.
    if (c.usable) {
      EXPECT_LE(text.size(), kMaxUsableTextBytes) << c.name;
    }
  }
  // One letter with 30 marks per character, up to the limit and past it.
  EXPECT_TRUE(isUsableText("a" + repeat(ACUTE, 30 * kMaxTextCharacters)));
  EXPECT_FALSE(isUsableText("a" + repeat(ACUTE, 30 * kMaxTextCharacters + 1)));
}

TEST(TextRules, CharacterCountStopsAtTheCap) {
  // One cluster of ten million marks counts past the limit without being
  // read to its end: no character spans more than 31 code points.
  const std::string marks = "a" + repeat(ACUTE, 10'000'000);
  EXPECT_EQ(characterCount(marks, kMaxTextCharacters + 1), kMaxTextCharacters + 1);
  EXPECT_EQ(characterCount(marks, 5), 5u);
  EXPECT_FALSE(isUsableText(marks));
  const std::string letters = repeat("e" ACUTE, 10'000'000 / 3);
  EXPECT_EQ(characterCount(letters, kMaxTextCharacters + 1), kMaxTextCharacters + 1);
}

TEST(TextRules, GraphemeStartsAreWhereClustersBegin) {
  static const struct {
    std::string_view input;
    const char* starts;  // one character per byte and one for the end: '|' where a cluster begins
  } kCases[] = {
      {"", "|"},
      {"ab", "|||"},
      {"e\xCC\x81x", "|..||"},                                                 // e + combining acute, x
      {"\xC3\xA9", "|.|"},                                                     // é precomposed
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 ", "|..........||"},      // man ZWJ woman, space
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", "|.......||"},                     // thumbs up, skin tone, "!"
      {"\r\n", "|.|"},
      {"\xFF" "a", "|||"},                                                     // an ill-formed byte is one
  };
  for (const auto& c : kCases) {
    const std::vector<bool> starts = graphemeStarts(c.input);
    std::string shown;
    for (bool s : starts) shown += s ? '|' : '.';
    EXPECT_EQ(shown, c.starts) << c.input;
  }
}

}  // namespace
}  // namespace zo::common
