/*
 * Checks how text is prepared for Festival voices: converted to the character set of the voice,
 * reduced to letters its rules cover, and cut so that no token or punctuation run grows too long.
 * festivalText does all of this and returns the bytes together with an origin for each, the offset
 * in the input it came from. FestivalLetters holds the letters a voice's rules cover,
 * festivalLetter picks the replacement for one letter, and festivalCoding reads the coding's name.
 * The tests for letters come before the one that sends them through festivalText.
 */
#include "worker/festival/festival_text.h"
#include "reply_json.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include <string>
#include <string_view>
#include <vector>

namespace zo::worker {
namespace {

using zo::testing::repeat;

TEST(FestivalText, GivesEachVoiceItsCharacterSet) {
  static const struct {
    const char* name;
    FestivalCoding coding;
    std::string input;
    // A character the coding lacks is first reduced to a base letter, as ő to o. What has none
    // becomes one space for a whole run, and no space where one already stands before it: "a", two
    // Chinese characters and "b", set apart by spaces, keep just the two spaces they had.
    std::string expected;
  } kCases[] = {
      {"ASCII, UTF-8 voice", FestivalCoding::kUtf8, "Hello there, it's 9:30.", "Hello there, it's 9:30."},
      {"ASCII, Latin-1 voice", FestivalCoding::kLatin1, "a \t b\n\nc", "a \t b\n\nc"},
      {"Cyrillic stays UTF-8", FestivalCoding::kUtf8, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"ill-formed bytes, UTF-8", FestivalCoding::kUtf8, "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"Finnish in Latin-1", FestivalCoding::kLatin1, "Hyv\xC3\xA4\xC3\xA4 p\xC3\xA4iv\xC3\xA4\xC3\xA4.",
       "Hyv\xE4\xE4 p\xE4iv\xE4\xE4."},
      {"Czech in Latin-2", FestivalCoding::kLatin2, "Dobr\xC3\xBD den, \xC5\x99" "eka",
       "Dobr\xFD den, \xF8" "eka"},
      {"euro sign in Latin-9", FestivalCoding::kLatin9, "5 \xE2\x82\xAC", "5 \xA4"},
      {"a letter Latin-1 lacks loses its mark", FestivalCoding::kLatin1, "Erd\xC5\x91s", "Erdos"},
      {"combining marks go where they cannot fit", FestivalCoding::kLatin1, "e\xCC\x81x", "ex"},
      {"other scripts become one space", FestivalCoding::kLatin1, "a \xE4\xB8\xAD\xE6\x96\x87 b", "a  b"},
      {"emoji become a space", FestivalCoding::kLatin2, "hi\xF0\x9F\x98\x80there", "hi there"},
  };
  for (const auto& c : kCases) {
    FestivalText t = festivalText(c.input, c.coding);
    EXPECT_EQ(t.bytes, c.expected) << c.name;
    // There is one origin more than there are bytes, so the end of the last word can be looked up
    // like any other position. This stops the test on a mismatch, because back() on an empty
    // vector is undefined.
    ASSERT_EQ(t.origins.size(), t.bytes.size() + 1) << c.name;
    EXPECT_EQ(t.origins.back(), c.input.size()) << c.name;
  }
}

TEST(FestivalText, KeepsWhereEachByteCameFrom) {
  // "Hyvää päivää." in Latin-1: every ä is two bytes of the original.
  FestivalText t = festivalText("Hyv\xC3\xA4\xC3\xA4 p\xC3\xA4iv\xC3\xA4\xC3\xA4.", FestivalCoding::kLatin1);
  // The first ä starts at byte 3 and the second at 5, so the space after them is at 7. The last
  // entry, 18, is the size of the input, which makes 14 entries for 13 bytes.
  const std::vector<std::uint32_t> expected = {0, 1, 2, 3, 5, 7, 8, 9, 11, 12, 13, 15, 17, 18};
  EXPECT_EQ(t.origins, expected);
  // Byte 8 of the Latin-1 text is the "i", which follows a two-byte ä at 9 and so came from 11.
  EXPECT_EQ(t.origin(8), 11u);
  EXPECT_EQ(t.origin(100), 18u) << "past the end: the original's size";
  // UTF-8 bytes of one character all come from its first byte.
  FestivalText u = festivalText("a\xD0\xB4" "b", FestivalCoding::kUtf8);
  // Both bytes of the Cyrillic letter point to 1, so a span mapped back to the input can't begin
  // in the middle of a character.
  EXPECT_EQ(u.origins, (std::vector<std::uint32_t>{0, 1, 1, 3, 4}));
}

TEST(FestivalText, BoundsTokensAndPunctuationRuns) {
  static const struct {
    const char* name;
    FestivalCoding coding;
    std::string input;
    // Different marks count as one run: of a hundred "!?" pairs eight are left, which is 16 marks.
    // Token length is counted in output bytes, so 150 ä are cut after 100 in Latin-1. In UTF-8 "x"
    // and 49 two-byte letters make 99 bytes, and the cut comes there since one more letter would
    // make 101.
    std::string expected;
  } kCases[] = {
      {"closing punctuation run", FestivalCoding::kUtf8, "Wait" + repeat(".", 400), "Wait" + repeat(".", 16)},
      {"mixed run", FestivalCoding::kLatin1, "Wait" + repeat("!?", 100) + " now",
       "Wait" + repeat("!?", 8) + " now"},
      {"a run of 16 stays", FestivalCoding::kUtf8, "Wait" + repeat(".", 16), "Wait" + repeat(".", 16)},
      {"a long token is cut", FestivalCoding::kUtf8, repeat("x", 250),
       repeat("x", 100) + " " + repeat("x", 100) + " " + repeat("x", 50)},
      {"a token of 100 stays", FestivalCoding::kUtf8, repeat("x", 100), repeat("x", 100)},
      {"cut between UTF-8 characters", FestivalCoding::kUtf8, "x" + repeat("\xD0\xB4", 60),
       "x" + repeat("\xD0\xB4", 49) + " " + repeat("\xD0\xB4", 11)},
      {"cut counts Latin-1 bytes", FestivalCoding::kLatin1, repeat("\xC3\xA4", 150),
       repeat("\xE4", 100) + " " + repeat("\xE4", 50)},
  };
  for (const auto& c : kCases) {
    FestivalText t = festivalText(c.input, c.coding);
    EXPECT_EQ(t.bytes, c.expected) << c.name;
    ASSERT_EQ(t.origins.size(), t.bytes.size() + 1) << c.name;
    EXPECT_EQ(t.origins.back(), c.input.size()) << c.name;
  }
  // The space that cuts a token stands where the next piece begins.
  FestivalText t = festivalText(repeat("x", 150), FestivalCoding::kUtf8);
  EXPECT_EQ(t.origins[100], 100u);
  // The inserted space and the byte after it share origin 100, so the space takes up no input and
  // the second piece begins exactly where the first one ended.
  EXPECT_EQ(t.origins[101], 100u);
}

// Letters as the rulesets of a voice list them, in its coding.
std::vector<std::string> symbols(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Some of the Italian voices' letters (Latin-1), of the Russian voice's
// (UTF-8), and of one that covers Latin letters with marks.
const FestivalLetters kItalian(symbols({"a", "b", "e", "i", "o", "s", "t", "z", "\xE0", "\xE8", "\xE9", "\xF2"}),
                               FestivalCoding::kLatin1);
// The results expected for this voice rest on this list: dzhe needs both д and ж, lje needs л and
// ь, and sharp s needs the Latin s. A letter missing here can't be used in a replacement.
const FestivalLetters kRussian(symbols({"a", "s", "\xD0\xB0", "\xD0\xB4", "\xD0\xB6", "\xD0\xBB", "\xD1\x8C",
                                        "\xD0\xBE", "\xD0\x94", "\xD0\xB8"}),
                               FestivalCoding::kUtf8);

TEST(FestivalLetters, ReadsOneCharacterSymbolsInTheVoicesCoding) {
  static const struct {
    const char* name;
    FestivalLetters letters;
    char32_t letter;
    // A symbol counts only if it decodes to exactly one character in the voice's coding. "b:" is a
    // single symbol of two characters, so it does not add b, and a pair of Cyrillic letters does
    // not add the first of them.
    bool contains;
  } kCases[] = {
      {"an ASCII letter", kItalian, U'a', true},
      {"a Latin-1 byte is its letter", kItalian, U'\u00E0', true},
      {"a letter no rule rewrites", kItalian, U'\u00DF', false},
      {"a UTF-8 symbol is its letter", kRussian, U'\u0434', true},
      {"a phone of two letters is none", FestivalLetters(symbols({"b:", "a"}), FestivalCoding::kLatin1), U'b', false},
      {"two UTF-8 letters are none", FestivalLetters(symbols({"\xD0\xB0\xD0\xB1"}), FestivalCoding::kUtf8),
       U'\u0430', false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.letters.contains(c.letter), c.contains) << c.name;
  // A default-constructed set is empty and stands for a voice without letter rules; the tests
  // below use it where a case has no letters.
  EXPECT_TRUE(FestivalLetters().empty());
}

TEST(FestivalLetters, GivesALetterOutsideTheRulesOneTheyCover) {
  static const struct {
    const char* name;
    // Null stands for a voice without letter rules, which keeps ß and § as they are but still gets
    // the numeral four as IV.
    const FestivalLetters* letters;
    char32_t letter;
    // An empty string means the letter has no replacement the rules cover. The answer depends on
    // the voice: U+045F becomes дж for the Russian one and nothing for the Italian one, whose list
    // has neither letter. Case is ignored in the lookup, as Õ gives O although only the small o is
    // listed.
    std::u32string expected;
  } kCases[] = {
      {"a covered letter stays", &kItalian, U'\u00E8', U"\u00E8"},
      {"its base letter without the mark", &kItalian, U'\u00F5', U"o"},
      {"a capital's base letter", &kItalian, U'\u00D5', U"O"},
      {"sharp s as ss", &kItalian, U'\u00DF', U"ss"},
      {"o with stroke as o", &kItalian, U'\u00F8', U"o"},
      {"Roman numeral four as IV", &kItalian, U'\u2163', U"IV"},
      {"dzhe as Russian writes it", &kRussian, U'\u045F', U"\u0434\u0436"},
      {"lje as Russian writes it", &kRussian, U'\u0459', U"\u043B\u044C"},
      {"a transliteration the rules do not cover", &kItalian, U'\u045F', U""},
      {"a letter of another script", &kRussian, U'\u4E2D', U""},
      {"a combining mark goes", &kRussian, U'\u0301', U""},
      {"a digit of another script", &kRussian, U'\u06F6', U"6"},
      {"a mathematical digit", &kRussian, U'\U0001D7D4', U"6"},
      {"an ellipsis", &kRussian, U'\u2026', U"..."},
      {"a dash inside a word", &kRussian, U'\u2014', U"-"},
      {"a non-breaking hyphen", &kRussian, U'\u2011', U"-"},
      {"guillemets", &kItalian, U'\u00BB', U"\""},
      {"a low quote", &kRussian, U'\u201A', U"'"},
      {"a symbol of no letters", &kItalian, U'\u00A7', U""},
      {"a voice without letters gets symbols", nullptr, U'\u00A7', U"\u00A7"},
      {"a voice without letters gets every letter", nullptr, U'\u00DF', U"\u00DF"},
      {"but numeral characters as letters", nullptr, U'\u2163', U"IV"},
      {"a numeral of no letters stays", nullptr, U'\u2180', U"\u2180"},
  };
  const FestivalLetters none;
  for (const auto& c : kCases)
    EXPECT_EQ(festivalLetter(c.letter, c.letters ? *c.letters : none), c.expected) << c.name;
}

TEST(FestivalText, ShapesLettersToTheVoicesRules) {
  static const struct {
    const char* name;
    FestivalCoding coding;
    const FestivalLetters* letters;
    std::string input;
    // A letter without a replacement vanishes inside a word, so "a", a Chinese character and "a"
    // give "aa", while a symbol such as the cent sign splits the word with a space.
    std::string expected;
    // Every byte of a replacement has the origin of the letter it replaces: both s of "Strasse"
    // come from byte 4, and the next letter from 6 because ß is two bytes long. A dropped
    // character shows only as a jump, as from 0 to 4.
    std::vector<std::uint32_t> origins;
  } kCases[] = {
      {"sharp s in Latin-1", FestivalCoding::kLatin1, &kItalian, "Stra\xC3\x9F" "e.", "Strasse.",
       {0, 1, 2, 3, 4, 4, 6, 7, 8}},
      {"o with a tilde", FestivalCoding::kLatin1, &kItalian, "\xC3\xB5z", "oz", {0, 2, 3}},
      {"dzhe for the Russian voice", FestivalCoding::kUtf8, &kRussian, "\xD1\x9F" "a",
       "\xD0\xB4\xD0\xB6" "a", {0, 0, 0, 0, 2, 3}},
      {"sharp s for the Russian voice", FestivalCoding::kUtf8, &kRussian, "a\xC3\x9F", "ass", {0, 1, 1, 3}},
      {"dropped inside a word", FestivalCoding::kUtf8, &kRussian, "a\xE4\xB8\xAD" "a", "aa", {0, 4, 5}},
      {"a space between words", FestivalCoding::kUtf8, &kRussian, "a \xE4\xB8\xAD a", "a  a", {0, 1, 5, 6, 7}},
      {"alone, a space", FestivalCoding::kUtf8, &kRussian, "\xE4\xB8\xAD", " ", {0, 3}},
      {"a symbol inside a word, a space", FestivalCoding::kUtf8, &kRussian, "a\xC2\xA2" "a", "a a", {0, 1, 3, 4}},
      {"a dash after a word", FestivalCoding::kUtf8, &kRussian, "\xD0\xB0\xE2\x80\x94", "\xD0\xB0-",
       {0, 0, 2, 5}},
      {"a stress mark goes", FestivalCoding::kUtf8, &kRussian, "\xD0\xBE\xCC\x81" "a", "\xD0\xBE" "a",
       {0, 0, 4, 5}},
      {"covered letters stay", FestivalCoding::kUtf8, &kRussian, "\xD0\x94\xD0\xB0", "\xD0\x94\xD0\xB0",
       {0, 0, 2, 2, 4}},
      {"no letters, no change", FestivalCoding::kUtf8, nullptr, "Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e",
       {0, 1, 2, 3, 4, 4, 6, 7}},
  };
  const FestivalLetters none;
  for (const auto& c : kCases) {
    FestivalText t = festivalText(c.input, c.coding, c.letters ? *c.letters : none);
    EXPECT_EQ(t.bytes, c.expected) << c.name;
    // Comparing the whole vector also checks its length and the closing entry, so this test needs
    // no separate checks for them.
    EXPECT_EQ(t.origins, c.origins) << c.name;
  }
}

TEST(FestivalText, ReadsTheCodingsVoicesDeclare) {
  static const struct {
    const char* name;
    // Names are matched without regard to case, and a coding that is not among the known ones,
    // here koi8-r, falls back to UTF-8.
    FestivalCoding expected;
  } kCases[] = {
      {"ISO-8859-2", FestivalCoding::kLatin2}, {"iso-8859-15", FestivalCoding::kLatin9},
      {"ISO-8859-1", FestivalCoding::kLatin1}, {"utf-8", FestivalCoding::kUtf8},
      {"UTF-8", FestivalCoding::kUtf8},        {"koi8-r", FestivalCoding::kUtf8},
  };
  for (const auto& c : kCases) EXPECT_EQ(festivalCoding(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace zo::worker
