#include "worker/espeak/word_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::worker {
namespace {

// The words found, each as its text, joined by "|".
std::string shown(const std::string& text, const std::vector<std::pair<std::size_t, std::size_t>>& words) {
  std::string out;
  for (const auto& [b, e] : words) out += (out.empty() ? "" : "|") + text.substr(b, e - b);
  return out;
}

TEST(WordGroups, WordsAfterAWord) {
  static const struct {
    const char* name;
    std::string text;
    std::size_t begin, end;
    const char* words;
  } kCases[] = {
      {"one more", "of the fox", 2, 7, "the"},
      {"two more, up to the next event", "some of the others", 4, 12, "of|the"},
      {"none", "the fox", 3, 4, ""},
      {"what is glued on is the word's own", "I've had a", 1, 9, "had"},
      {"abbreviation", "U.S. of", 1, 5, ""},
      {"punctuation between", "fox, the. dog", 3, 13, "the|dog"},
      {"the end is not past", "of the fox", 2, 6, "the"},
      {"a word starting before the end runs on", "of the fox", 2, 4, "the"},
      {"apostrophes inside", "of it's own", 2, 11, "it's|own"},
      {"letters beyond ASCII", "of na\xC3\xAFve", 2, 9, "na\xC3\xAFve"},
      {"an emoji is no word", "of \xF0\x9F\x98\x80 the", 2, 11, "the"},
      {"digits", "of 12 cats", 2, 10, "12|cats"},
  };
  for (const auto& c : kCases) EXPECT_EQ(shown(c.text, wordsAfter(c.text, c.begin, c.end)), c.words) << c.name;
}

TEST(WordGroups, AWordStartsAtALetterAfterNoneOfItsOwn) {
  // espeak-ng names a word after "\u00ab" or before "\u2014" with an event
  // of no characters at its first letter; at the end of a sentence its
  // empty events name spaces and punctuation.
  static const struct {
    std::string text;
    std::size_t at;
    bool starts;
  } kCases[] = {
      {"a \xC2\xAB" "tr\xC3\xA8s\xC2\xBB", 4, true},   // "t" after "\u00ab"
      {"\xC3\xA9t\xC3\xA9", 0, true},                  // a letter beyond ASCII at the start
      {"x na\xC3\xAFve", 2, true},
      {"x na\xC3\xAFve", 3, false},                       // inside a word
      {"x na\xC3\xAFve", 4, false},                       // a letter beyond ASCII inside
      {"end. Next", 3, false},                             // punctuation
      {"end. Next", 4, false},                             // a space
      {"end.", 4, false},                                  // the end of the text
      {"12ab", 2, false},                                  // after a digit
      {"l\xE2\x80\x99" "enfant", 4, true},                // after an apostrophe beyond ASCII
  };
  for (const auto& c : kCases) EXPECT_EQ(startsWordAt(c.text, c.at), c.starts) << c.text << " at " << c.at;
}

TEST(WordGroups, LettersCountCodePoints) {
  const std::string text = "na\xC3\xAFve the";
  EXPECT_EQ(lettersOf(text, {0, 6}), 5u);
  EXPECT_EQ(lettersOf(text, {7, 10}), 3u);
}

TEST(WordGroups, EachWordBeginsWithItsShareOfTheUnitsPhonemes) {
  static const struct {
    const char* name;
    std::vector<std::size_t> letters;
    std::vector<std::uint64_t> phonemes;
    std::uint64_t begin, end;
    std::vector<std::uint64_t> starts;
  } kCases[] = {
      // "of the": V v D @ — "the" begins at its D.
      {"of the", {2, 3}, {100, 200, 300, 400}, 100, 500, {100, 300}},
      // "of a": @ v a.
      {"of a", {2, 1}, {100, 200, 300}, 100, 400, {100, 300}},
      {"some of the", {4, 2, 3}, {0, 10, 20, 30, 40, 50, 60, 70, 80}, 0, 90, {0, 40, 60}},
      // A short word after a long one still gets a phoneme of its own, and
      // the first keeps its own first phoneme.
      {"at least one phoneme each", {9, 1}, {0, 10, 20}, 0, 30, {0, 20}},
      {"the first keeps one", {1, 9}, {0, 10, 20}, 0, 30, {0, 10}},
      {"three words, three phonemes", {5, 1, 1}, {0, 10, 20}, 0, 30, {0, 10, 20}},
      // Phonemes before the unit's sound begins (its leading pause) or
      // past its end are not shared.
      {"leading phonemes left out", {2, 3}, {50, 100, 200, 300, 400}, 100, 500, {100, 300}},
      {"phonemes past the end left out", {2, 3}, {100, 200, 300, 400, 600, 700}, 100, 500, {100, 300}},
      // Fewer phonemes than words: the unit's time is shared.
      {"too few phonemes", {2, 2}, {100}, 100, 500, {100, 300}},
      {"no phonemes", {1, 1, 2}, {}, 0, 400, {0, 100, 200}},
      {"no time", {2, 3}, {}, 100, 100, {100, 100}},
      {"one word", {3}, {10, 20}, 10, 30, {10}},
  };
  for (const auto& c : kCases) {
    const std::vector<std::uint64_t> starts = wordStarts(c.letters, c.phonemes, c.begin, c.end);
    EXPECT_EQ(starts, c.starts) << c.name;
    for (std::size_t k = 1; k < starts.size(); ++k) {
      EXPECT_GE(starts[k], starts[k - 1]) << c.name;
      if (c.end > c.begin) {
        EXPECT_LT(starts[k], c.end) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace zo::worker
