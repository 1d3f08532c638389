/*
 * Checks how text is prepared for Festival voices: UTF-8 input becomes bytes in the voice's
 * coding, with a map from each output byte back to its offset in the input. The tables compare the
 * bytes first, then two rules of the map that hold for any input: it has one entry more than there
 * are bytes, and the last entry is the input's size. Separate tests pin exact offsets, the limits
 * on long tokens and punctuation runs, and the reading of coding names.
 */
#include "platform/worker/festival_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zo::platform::worker {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Covers both well-formed text and what a coding cannot hold. A combining accent is dropped, not
// composed: "e" plus U+0301 gives "e", although Latin-1 has the accented letter. Characters of
// other scripts add no space beside an existing one, so two ideographs between two spaces leave
// just those two, while an emoji between letters leaves one.
TEST(FestivalText, GivesEachVoiceItsCharacterSet) {
  static const struct {
    const char* name;
    FestivalCoding coding;
    std::string input;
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
    // Must stop the test on failure: back() on an empty vector is undefined.
    ASSERT_EQ(t.origins.size(), t.bytes.size() + 1) << c.name;
    EXPECT_EQ(t.origins.back(), c.input.size()) << c.name;
  }
}

TEST(FestivalText, KeepsWhereEachByteCameFrom) {
  // "Hyvää päivää." in Latin-1: every ä is two bytes of the original.
  FestivalText t = festivalText("Hyv\xC3\xA4\xC3\xA4 p\xC3\xA4iv\xC3\xA4\xC3\xA4.", FestivalCoding::kLatin1);
  // 13 output bytes and the end entry. The first two-byte letter starts at 3, so the next starts
  // at 5 and the space after it at 7.
  const std::vector<std::uint32_t> expected = {0, 1, 2, 3, 5, 7, 8, 9, 11, 12, 13, 15, 17, 18};
  EXPECT_EQ(t.origins, expected);
  EXPECT_EQ(t.origin(8), 11u);
  EXPECT_EQ(t.origin(100), 18u) << "past the end: the original's size";
  // UTF-8 bytes of one character all come from its first byte.
  FestivalText u = festivalText("a\xD0\xB4" "b", FestivalCoding::kUtf8);
  EXPECT_EQ(u.origins, (std::vector<std::uint32_t>{0, 1, 1, 3, 4}));
}

// At most 16 punctuation marks in a run and 100 output bytes in a token, without splitting a
// character. One "x" and 49 two-byte letters make 99 bytes; a 50th letter would make 101, so the
// cut comes before it. In Latin-1 the same limit admits 100 such letters, though they take 200
// bytes of input.
TEST(FestivalText, BoundsTokensAndPunctuationRuns) {
  static const struct {
    const char* name;
    FestivalCoding coding;
    std::string input;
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
    // Holds even where marks were dropped: 400 full stops shrink to 16, yet the end entry is still
    // 404.
    EXPECT_EQ(t.origins.back(), c.input.size()) << c.name;
  }
  // The space that cuts a token stands where the next piece begins.
  FestivalText t = festivalText(repeat("x", 150), FestivalCoding::kUtf8);
  // The inserted space has no input byte of its own, so it shares offset 100 with the "x" after
  // it.
  EXPECT_EQ(t.origins[100], 100u);
  EXPECT_EQ(t.origins[101], 100u);
}

// Case does not matter, and a coding outside the known ones, such as koi8-r, falls back to UTF-8.
TEST(FestivalText, ReadsTheCodingsVoicesDeclare) {
  static const struct {
    const char* name;
    FestivalCoding expected;
  } kCases[] = {
      {"ISO-8859-2", FestivalCoding::kLatin2}, {"iso-8859-15", FestivalCoding::kLatin9},
      {"ISO-8859-1", FestivalCoding::kLatin1}, {"utf-8", FestivalCoding::kUtf8},
      {"UTF-8", FestivalCoding::kUtf8},        {"koi8-r", FestivalCoding::kUtf8},
  };
  for (const auto& c : kCases) EXPECT_EQ(festivalCoding(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace zo::platform::worker
