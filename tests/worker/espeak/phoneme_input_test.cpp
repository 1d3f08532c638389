#include "worker/espeak/phoneme_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::worker {
namespace {

// Where a position (characters from 1) of what espeak-ng reads lands in the
// text given, and the length it gets.
std::pair<int, int> restored(const PhonemeInput& input, int position, int length) {
  input.restore(position, length);
  return {position, length};
}

TEST(PhonemeInput, ASpanOfWordsBecomesABlockOfPhonemes) {
  const std::vector<wire::PhonemeSpan> spans{{4, 10, "pətˈeɪtəʊ"}};
  const PhonemeInput input("Say tomato please.", 0, spans, "en");
  ASSERT_FALSE(input.plain());
  EXPECT_EQ(input.text(), "Say [[p@t'eItoU]] please.");
  // "Say" is where it was, the block's word is "tomato", "please" moves back.
  EXPECT_EQ(restored(input, 1, 3), std::pair(1, 3));
  EXPECT_EQ(restored(input, 7, 3), std::pair(5, 6));
  EXPECT_EQ(restored(input, 19, 6), std::pair(12, 6));
  EXPECT_EQ(restored(input, 25, 0), std::pair(18, 0));
}

TEST(PhonemeInput, EachWordOfTheBlockIsAWordOfTheSpan) {
  // Two words of IPA over two words, then three over two.
  const std::vector<wire::PhonemeSpan> two{{2, 10, "həˈləʊ wˈɜːld"}};
  const PhonemeInput input("A hi there b.", 0, two, "en");
  EXPECT_EQ(input.text(), "A [[h@'loU w'3:ld]] b.");
  EXPECT_EQ(restored(input, 5, 3), std::pair(3, 2));
  EXPECT_EQ(restored(input, 12, 3), std::pair(6, 5));
  EXPECT_EQ(restored(input, 21, 1), std::pair(12, 1));

  const std::vector<wire::PhonemeSpan> three{{2, 10, "ə b c"}};
  const PhonemeInput more("A hi there b.", 0, three, "en");
  EXPECT_EQ(more.text(), "A [[@ b c]] b.");
  EXPECT_EQ(restored(more, 9, 1), std::pair(6, 5));
}

TEST(PhonemeInput, TheTextsOwnDoubleBracketIsNotReadAsPhonemes) {
  const std::vector<wire::PhonemeSpan> spans{{10, 13, "kæt"}};
  const PhonemeInput input("A [[x]] b cat.", 0, spans, "en");
  EXPECT_EQ(input.text(), "A [ [x]] b [[kat]].");
  EXPECT_EQ(restored(input, 3, 1), std::pair(3, 1));
  EXPECT_EQ(restored(input, 4, 1), std::pair(4, 1));  // the space: the bracket after it
  EXPECT_EQ(restored(input, 6, 1), std::pair(5, 1));  // "x"
  EXPECT_EQ(restored(input, 10, 1), std::pair(9, 1));  // "b"
  EXPECT_EQ(restored(input, 14, 3), std::pair(11, 3));
  // A bracket just before the block would open it early.
  const std::vector<wire::PhonemeSpan> after{{1, 4, "kæt"}};
  EXPECT_EQ(PhonemeInput("[cat", 0, after, "en").text(), "[ [[kat]]");
}

TEST(PhonemeInput, ASpanIsTakenOnlyWhereItKeepsTheTextsClauses) {
  static const struct {
    const char* name;
    const char* text;
    std::size_t base;
    wire::PhonemeSpan span;
  } kCases[] = {
      {"punctuation inside the span", "Go to the U.S. now.", 0, {10, 14, "juːɛs"}},
      {"a comma inside the span", "Say a, b now.", 0, {4, 8, "eɪ biː"}},
      {"IPA the table has no phonemes for", "Say cat now.", 0, {4, 7, "ʘ"}},
      {"the span before the text read", "One. Two cat.", 5, {0, 3, "wʌn"}},
      {"the span past the text read", "Two.", 0, {2, 9, "tuː"}},
  };
  for (const auto& c : kCases) {
    const std::vector<wire::PhonemeSpan> spans{c.span};
    EXPECT_TRUE(PhonemeInput(c.text, c.base, spans, "en").plain()) << c.name;
  }
  const std::vector<wire::PhonemeSpan> none;
  EXPECT_TRUE(PhonemeInput("Say [[x]].", 0, none, "en").plain());
}

TEST(PhonemeInput, SpansCountBytesOfTheWholeText) {
  // A part read from byte 5 on: the span at bytes 9 to 12 of the whole text.
  const std::vector<wire::PhonemeSpan> spans{{9, 12, "dɒɡ"}};
  const PhonemeInput input("Two cat.", 5, spans, "en");
  EXPECT_EQ(input.text(), "Two [[d0g]].");
  EXPECT_EQ(restored(input, 7, 3), std::pair(5, 3));
}

}  // namespace
}  // namespace zo::worker
