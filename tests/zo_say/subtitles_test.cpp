#include "subtitles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "service/reply/wav_data.h"
#include "text_split.h"
#include "wav_join.h"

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
  placeMarks(text, {15, 6}, 16000, 16000, {}, Marks{{0, 4, 5}}, timeline);
  EXPECT_TRUE(timeline.words.empty());
  EXPECT_EQ(timeline.sentences, (Spans{{15, 21, 1005}}));
}

TEST(VttTimestamp, HasHoursMinutesSecondsAndMilliseconds) {
  static const struct {
    std::int64_t ms;
    const char* stamp;
  } kCases[] = {
      {0, "00:00:00.000"}, {7, "00:00:00.007"}, {61001, "00:01:01.001"},
      {3723004, "01:02:03.004"}, {360000000, "100:00:00.000"}, {-5, "00:00:00.000"},
  };
  for (const auto& c : kCases) EXPECT_EQ(vttTimestamp(c.ms), c.stamp) << c.ms;
}

TEST(WebVtt, WritesACuePerSentenceWithATagBeforeEachLaterWord) {
  static const struct {
    const char* what;
    std::string text;
    Spans sentences;
    Spans words;
    std::int64_t endMs;
    std::string vtt;
  } kCases[] = {
      {"two sentences", "Hello there. How are you?",
       {{0, 12, 100}, {13, 25, 900}},
       {{0, 5, 100}, {6, 12, 400}, {13, 16, 900}, {17, 20, 1100}, {21, 24, 1300}}, 2000,
       "WEBVTT\n\n"
       "00:00:00.100 --> 00:00:00.900\nHello <00:00:00.400>there.\n\n"
       "00:00:00.900 --> 00:00:02.000\nHow <00:00:01.100>are <00:00:01.300>you?\n"},
      {"&, < and > are escaped, which keeps --> out", "If a<b & c>d --> go.",
       {{0, 20, 0}}, {{0, 2, 0}, {17, 19, 500}}, 1000,
       "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nIf a&lt;b &amp; c&gt;d --&gt; <00:00:00.500>go.\n"},
      {"line breaks and runs of white space are one space", "One\ntwo.\n\nThree \t four.",
       {{0, 8, 0}, {10, 23, 700}}, {{0, 3, 0}, {4, 7, 300}, {10, 15, 700}, {18, 22, 1000}}, 1500,
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.700\nOne <00:00:00.300>two.\n\n"
       "00:00:00.700 --> 00:00:01.500\nThree <00:00:01.000>four.\n"},
      {"a tag only strictly after the cue's start and the tag before, and before its end", "A b c d. E f.",
       {{0, 8, 200}, {9, 13, 900}},
       {{0, 1, 200}, {2, 3, 200}, {4, 5, 600}, {6, 7, 600}, {9, 10, 900}, {11, 12, 1500}}, 1500,
       "WEBVTT\n\n00:00:00.200 --> 00:00:00.900\nA b <00:00:00.600>c d.\n\n"
       "00:00:00.900 --> 00:00:01.500\nE f.\n"},
      {"sentences without words join the cue before (the first, the one after)", "-- Hi there. ?! Bye now.",
       {{0, 3, 0}, {3, 12, 300}, {13, 16, 800}, {16, 24, 800}},
       {{3, 5, 300}, {6, 11, 500}, {16, 19, 800}, {20, 23, 1100}}, 1400,
       "WEBVTT\n\n00:00:00.300 --> 00:00:00.800\n-- Hi <00:00:00.500>there. ?!\n\n"
       "00:00:00.800 --> 00:00:01.400\nBye <00:00:01.100>now.\n"},
      {"a cue that would last no time joins the next", "One. Two.",
       {{0, 4, 500}, {5, 9, 500}}, {{0, 3, 500}, {5, 8, 500}}, 900,
       "WEBVTT\n\n00:00:00.500 --> 00:00:00.900\nOne. Two.\n"},
      {"a sentence earlier than the one before starts with it", "One. Two.",
       {{0, 4, 500}, {5, 9, 300}}, {{0, 3, 500}, {5, 8, 300}}, 900,
       "WEBVTT\n\n00:00:00.500 --> 00:00:00.900\nOne. Two.\n"},
      {"the last cue at the end of the audio joins the one before", "One. Two.",
       {{0, 4, 100}, {5, 9, 900}}, {{0, 3, 100}, {5, 8, 900}}, 900,
       "WEBVTT\n\n00:00:00.100 --> 00:00:00.900\nOne. Two.\n"},
      {"words outside every sentence join the one before them", "Go on now.",
       {{0, 3, 0}}, {{0, 2, 0}, {3, 5, 200}, {6, 9, 400}}, 600,
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.600\nGo <00:00:00.200>on <00:00:00.400>now\n"},
      {"words and no sentences: one cue", "Just words",
       {}, {{0, 4, 100}, {5, 10, 400}}, 800,
       "WEBVTT\n\n00:00:00.100 --> 00:00:00.800\nJust <00:00:00.400>words\n"},
      {"only sentences without words: one cue of the whole audio", "... !!!",
       {{0, 4, 0}, {4, 7, 0}}, {}, 300,
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.300\n... !!!\n"},
      {"nothing spoken", "", {}, {}, 0, "WEBVTT\n"},
  };
  for (const auto& c : kCases) {
    Timeline timeline{c.words, c.sentences};
    EXPECT_EQ(webVtt(c.text, timeline, c.endMs), c.vtt) << c.what;
  }
}

std::string silence(std::size_t samples, std::int64_t rate) {
  return *service::wavData(std::vector<std::int16_t>(samples), rate);
}

TEST(WebVtt, PiecesOfALongTextMakeOneFileInTextAndAudioOrder) {
  // Two pieces, as zo-say splits and joins them; each piece's marks count
  // from its own text (UTF-16) and its own first sample.
  const std::string text = "First one. Second \xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80 two.";
  const std::vector<TextSpan> spans = splitTextSpans(text, 20);
  ASSERT_EQ(spans, (std::vector<TextSpan>{{0, 10}, {11, 22}}));
  const std::vector<std::string> wavs = {silence(16000, 16000), silence(24000, 16000)};
  std::vector<std::uint64_t> firstSamples;
  ASSERT_TRUE(std::holds_alternative<std::string>(joinWavs(wavs, 16000, &firstSamples)));
  const Marks words[] = {{{0, 5, 20}, {6, 3, 300}}, {{0, 6, 50}, {7, 3, 400}, {14, 3, 900}}};
  const Marks sentences[] = {{{0, 10, 20}}, {{0, 18, 50}}};
  Timeline timeline;
  for (std::size_t i = 0; i < spans.size(); ++i)
    placeMarks(text, spans[i], firstSamples[i], 16000, words[i], sentences[i], timeline);
  EXPECT_EQ(webVtt(text, timeline, 2500),
            "WEBVTT\n\n00:00:00.020 --> 00:00:01.050\nFirst <00:00:00.300>one.\n\n"
            "00:00:01.050 --> 00:00:02.500\nSecond <00:00:01.400>\xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80 "
            "<00:00:01.900>two.\n");
}

}  // namespace
}  // namespace zo::say
