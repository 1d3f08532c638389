#include "wire/speech_controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::wire {
namespace {

// Of the adjacent renderings of one text, exactly one applies a control at
// any offset, and the one whose words hold the word at or after it.
TEST(SpeechControls, ExactlyOneOfAdjacentRenderingsAppliesEachOffset) {
  static const struct {
    const char* what;
    std::string text;
    // The spoken ranges of the renderings, adjacent, from 0 to the text's end.
    std::vector<TextRange> pieces;
    // Per offset 0..size, the index of the piece that applies it.
    std::vector<int> owner;
  } kCases[] = {
      {"one rendering", "Hi there.", {{0, 9}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // "One. " then "Two.": the space before "Two" goes with it.
      {"two pieces", "One. Two.", {{0, 5}, {5, 9}}, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1}},
      {"spaces before the second", "Hi.   Yo.", {{0, 6}, {6, 9}}, {0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
      {"three pieces", "A. B. C.", {{0, 3}, {3, 6}, {6, 8}}, {0, 0, 1, 1, 1, 2, 2, 2, 2}},
      // An empty last piece (its range found no sentence) applies nothing.
      {"an empty last piece", "A. B.", {{0, 5}, {5, 5}}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(c.owner.size(), c.text.size() + 1) << c.what;
    for (std::uint32_t at = 0; at <= c.text.size(); ++at) {
      for (std::size_t p = 0; p < c.pieces.size(); ++p)
        EXPECT_EQ(appliesAt(c.text, c.pieces[p], at), static_cast<int>(p) == c.owner[at])
            << c.what << ": offset " << at << ", piece " << p;
    }
  }
}

}  // namespace
}  // namespace zo::wire
