/*
 * Checks how marks counted in UTF-16 units of one piece become spans in bytes of the whole text
 * and milliseconds of the joined audio. The unit-to-byte step is tested alone first, as the spans
 * expected from placeMarks rest on the same conversion. Both tests run tables over a string of
 * mixed character widths, so bytes and units drift apart and mixing them up shows.
 */
#include "timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zo::say {
namespace {

using Spans = std::vector<SpokenSpan>;
using Marks = std::vector<Mark>;

// "Café 😀 ok." in UTF-8: é is 2 bytes and one UTF-16 unit, 😀 4 bytes and two.
const std::string kMixed = "Caf\xC3\xA9 \xF0\x9F\x98\x80 ok.";

TEST(Utf8Offset, CountsUtf16Units) {
  static const struct {
    std::int64_t units;
    std::size_t bytes;
  } kCases[] = {
      {0, 0}, {3, 3}, {4, 5},   // after é
      {5, 6},                   // before 😀
      {6, 10},                  // inside 😀's pair: the end of 😀
      {7, 10}, {8, 11}, {11, 14}, {12, 14}, {1000, 14},
  };
  for (const auto& c : kCases) EXPECT_EQ(utf8Offset(kMixed, c.units), c.bytes) << c.units;
  EXPECT_EQ(utf8Offset("\xE2\x82\xAC!", 1), 3u) << "a 3-byte character is one unit";
}

TEST(PlaceMarks, MovesAPiecesMarksIntoTheTextAndTheJoinedAudio) {
  // kMixed, a space, then "Ünï." (Ü and ï 2 bytes each) from byte 15.
  const std::string text = kMixed + " \xC3\x9Cn\xC3\xAF.";
  // Each placed span is start byte, end byte, time. In the second case unit 3 of the piece is its
  // byte 5, so the span starts at 15 + 5 = 20, and 8001 samples at 8000 Hz give 1000 whole ms,
  // plus 400. The piece {15, 6} has six bytes but four units, so a mark at unit 6 is already
  // outside it.
  static const struct {
    const char* what;
    TextSpan piece;
    std::uint64_t firstSample;
    std::uint32_t rate;
    Marks marks;
    Spans placed;
  } kCases[] = {
      {"the first piece", {0, 14}, 0, 16000,
       {{0, 4, 10}, {5, 2, 300}, {8, 2, 700}},
       {{0, 5, 10}, {6, 10, 300}, {11, 13, 700}}},
      {"a later piece: offsets from its byte, times from its first sample", {15, 6}, 8001, 8000,
       {{0, 3, 5}, {3, 1, 400}},
       {{15, 20, 1005}, {20, 21, 1400}}},
      {"a shift of a fraction of a millisecond rounds down", {15, 6}, 22049, 22050, {{0, 3, 0}}, {{15, 20, 999}}},
      {"marks outside the piece, or negative, are left out; one past its end is cut there", {15, 6}, 0, 8000,
       {{-1, 2, 0}, {6, 1, 0}, {99, 1, 0}, {0, -1, 0}, {0, 1, -5}, {2, 50, 30}},
       {{18, 21, 30}}},
      {"a mark back before the one before it", {0, 14}, 16000, 16000,
       {{8, 2, 700}, {0, 4, 800}},
       {{11, 13, 1700}, {0, 5, 1800}}},
  };
  for (const auto& c : kCases) {
    Timeline timeline;
    timeline.words.push_back({1, 2, 3});  // marks are added after what is there
    placeMarks(text, c.piece, c.firstSample, c.rate, c.marks, {}, timeline);
    Spans expected = {{1, 2, 3}};
    expected.insert(expected.end(), c.placed.begin(), c.placed.end());
    EXPECT_EQ(timeline.words, expected) << c.what;
    EXPECT_TRUE(timeline.sentences.empty()) << c.what;
  }
  Timeline timeline;
  // Sentence marks shift as word marks do (1000 ms + 5) but go to their own list.
  placeMarks(text, {15, 6}, 16000, 16000, {}, Marks{{0, 4, 5}}, timeline);
  EXPECT_TRUE(timeline.words.empty());
  EXPECT_EQ(timeline.sentences, (Spans{{15, 21, 1005}}));
}

}  // namespace
}  // namespace zo::say
