/*
 * Checks the way from word and sentence times to a subtitle file: a text and its Timeline are cut
 * into cues, and the cues are written as WebVTT, with time tags inside the lines, or as SubRip
 * without them. The file format cases give offsets and times by hand and compare whole outputs,
 * while the cue cutting cases derive their times from the text with a helper. One test also runs
 * the steps before that, in order: split the text, join the audio, place the marks. Marks can be
 * placed only after joining, since they need each piece's first sample in the joined audio.
 */
#include "subtitles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "service/reply/wav_data.h"
#include "subtitle_cues.h"
#include "text_split.h"
#include "wav_join.h"

namespace zo::say {
namespace {

using Spans = std::vector<SpokenSpan>;
using Marks = std::vector<Mark>;

TEST(VttTimestamp, HasHoursMinutesSecondsAndMilliseconds) {
  static const struct {
    std::int64_t ms;
    const char* stamp;
  } kCases[] = {
      {0, "00:00:00.000"}, {7, "00:00:00.007"}, {61001, "00:01:01.001"},
      {3723004, "01:02:03.004"}, {360000000, "100:00:00.000"}, {-5, "00:00:00.000"},
  };
  // 3723004 ms is 1 h (3600000), 2 min (120000), 3 s (3000) and 4 ms. Hours grow past two digits
  // instead of wrapping, and a negative time is written as zero.
  for (const auto& c : kCases) EXPECT_EQ(vttTimestamp(c.ms), c.stamp) << c.ms;
  EXPECT_EQ(vttTimestamp(3723004, ','), "01:02:03,004") << "SubRip's comma";
}

TEST(SubtitleFormatFor, SubRipForSrtAnyCase) {
  static const struct {
    const char* path;
    SubtitleFormat format;
  } kCases[] = {
      {"out.srt", SubtitleFormat::kSubRip}, {"dir/OUT.SRT", SubtitleFormat::kSubRip},
      {"a.Srt", SubtitleFormat::kSubRip},   {".srt", SubtitleFormat::kSubRip},
      {"out.vtt", SubtitleFormat::kWebVtt}, {"out.srt.txt", SubtitleFormat::kWebVtt},
      {"srt", SubtitleFormat::kWebVtt},     {"outsrt", SubtitleFormat::kWebVtt},
      {"", SubtitleFormat::kWebVtt},
  };
  // The path has to end in ".srt", dot included, so "outsrt" and "out.srt.txt" do not count.
  // Whatever else comes, an empty path too, gets WebVTT.
  for (const auto& c : kCases) EXPECT_EQ(subtitleFormatFor(c.path), c.format) << c.path;
}

std::string vttOf(std::string_view text, const Timeline& timeline, std::int64_t endMs) {
  return subtitleFile(SubtitleFormat::kWebVtt, text, timeline, endMs);
}

// A cue runs from its sentence's time to the start of the next cue, and the last one to the end of
// the audio. In the first case the cues are 100 to 900 and 900 to 2000; "there" at 400 gets a tag,
// while "Hello" gets none because it starts with the cue.
TEST(WebVtt, WritesACuePerSentenceWithATagBeforeEachLaterWord) {
  static const struct {
    const char* what;
    std::string text;
    // Each span is a begin offset, an end offset just past the last byte, and a start time in ms.
    // Offsets count bytes of the raw text, before escaping or the folding of white space.
    Spans sentences;
    // Word times decide the tags. In "A b c d. E f." the cue starts at 200, so "b" at 200 gets
    // none; "c" at 600 gets one, "d" at 600 repeats it and gets none, and "f" at 1500 falls on the
    // cue's end and gets none.
    Spans words;
    // The length of the audio. It matters for the last sentence too: one that starts at 900 when
    // the audio ends at 900 would show for no time, so it joins the cue before.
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
      {"a line break ends a cue; runs of white space are one space", "One\ntwo.\n\nThree \t four.",
       {{0, 8, 0}, {10, 23, 700}}, {{0, 3, 0}, {4, 7, 300}, {10, 15, 700}, {18, 22, 1000}}, 1500,
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.300\nOne\n\n00:00:00.300 --> 00:00:00.700\ntwo.\n\n"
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
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.600\nGo <00:00:00.200>on <00:00:00.400>now.\n"},
      {"words and no sentences: one cue", "Just words",
       {}, {{0, 4, 100}, {5, 10, 400}}, 800,
       "WEBVTT\n\n00:00:00.100 --> 00:00:00.800\nJust <00:00:00.400>words\n"},
      {"only sentences without words: one cue of the whole audio", "... !!!",
       {{0, 4, 0}, {4, 7, 0}}, {}, 300,
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.300\n... !!!\n"},
      {"nothing spoken", "", {}, {}, 0, "WEBVTT\n"},
  };
  for (const auto& c : kCases) {
    // Timeline takes the words first, though the cases list sentences first. Both have the same
    // type, so the compiler would not notice a swap.
    Timeline timeline{c.words, c.sentences};
    EXPECT_EQ(vttOf(c.text, timeline, c.endMs), c.vtt) << c.what;
  }
}

std::string silence(std::size_t samples, std::int64_t rate) {
  return *service::wavData(std::vector<std::int16_t>(samples), rate);
}

TEST(WebVtt, PiecesOfALongTextMakeOneFileInTextAndAudioOrder) {
  // Two pieces, as zo-say splits and joins them; each piece's marks count
  // from its own text (UTF-16) and its own first sample.
  const std::string text = "First one. Second \xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80 two.";
  // The whole text is over 20 characters, so it is cut between the sentences. The spans are byte
  // offsets and sizes: the second piece starts at byte 11, after the space, and is 22 bytes long
  // though it has only 17 characters.
  const std::vector<TextSpan> spans = splitTextSpans(text, 20);
  ASSERT_EQ(spans, (std::vector<TextSpan>{{0, 10}, {11, 22}}));
  // One second and one and a half seconds of audio, so the second piece starts 1000 ms in and the
  // whole lasts the 2500 ms used below.
  const std::vector<std::string> wavs = {silence(16000, 16000), silence(24000, 16000)};
  std::vector<std::uint64_t> firstSamples;
  ASSERT_TRUE(std::holds_alternative<std::string>(joinWavs(wavs, 16000, &firstSamples)));
  // Each mark is an offset, a length and a time in ms. In the second piece "two" is at 14 because
  // the emoji before it takes two UTF-16 units; in bytes it is at 18 of the piece and 29 of the
  // text. Its 900 ms become 1900 in the joined audio.
  const Marks words[] = {{{0, 5, 20}, {6, 3, 300}}, {{0, 6, 50}, {7, 3, 400}, {14, 3, 900}}};
  const Marks sentences[] = {{{0, 10, 20}}, {{0, 18, 50}}};
  Timeline timeline;
  // All pieces add to the same timeline, so they are placed in text order.
  for (std::size_t i = 0; i < spans.size(); ++i)
    placeMarks(text, spans[i], firstSamples[i], 16000, words[i], sentences[i], timeline);
  EXPECT_EQ(vttOf(text, timeline, 2500),
            "WEBVTT\n\n00:00:00.020 --> 00:00:01.050\nFirst <00:00:00.300>one.\n\n"
            "00:00:01.050 --> 00:00:02.500\nSecond <00:00:01.400>\xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80 "
            "<00:00:01.900>two.\n");
}

TEST(SubRip, NumbersEachCueAndWritesNoTags) {
  const std::vector<SubtitleCue> cues = {
      {100, 2900, {{"\"I'm going to the", {{5, 300}}}, {"lighthouse,\" she said.", {{0, 900}, {17, 1500}}}}},
      {2900, 3723004, {{"a < b & c", {}}}},
  };
  // SubRip leaves & and < as they are and puts a blank line after each cue, the last one too;
  // WebVTT below escapes them and has blank lines only between cues.
  EXPECT_EQ(subRip(cues),
            "1\n00:00:00,100 --> 00:00:02,900\n\"I'm going to the\nlighthouse,\" she said.\n\n"
            "2\n00:00:02,900 --> 01:02:03,004\na < b & c\n\n");
  EXPECT_EQ(webVtt(cues),
            "WEBVTT\n\n00:00:00.100 --> 00:00:02.900\n\"I'm <00:00:00.300>going to the\n"
            "<00:00:00.900>lighthouse,\" she <00:00:01.500>said.\n\n"
            "00:00:02.900 --> 01:02:03.004\na &lt; b &amp; c\n");
  // No cues make an empty SubRip file, whereas WebVTT keeps its header even when nothing is
  // spoken.
  EXPECT_EQ(subRip({}), "");
}

// The lines `line` breaks into.
std::vector<std::string> linesOf(const std::string& line, std::size_t width, const std::string& locale = "") {
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Each break is the byte offset where the next line starts. The space before a break therefore
  // stays at the end of the upper line, and the lines put together give the input again. No breaks
  // means one line.
  for (std::size_t at : lineBreaks(line, width, locale)) {
    lines.push_back(line.substr(from, at - from));
    from = at;
  }
  lines.push_back(line.substr(from));
  return lines;
}

// The width counts code points, not bytes: the 42-character case is 43 bytes long and still fits.
// In the tie, nine words of four letters split into 19 and 24 characters either way round, and the
// shorter line goes on top.
TEST(LineBreaks, TwoEvenLinesAtBreakOpportunities) {
  using Lines = std::vector<std::string>;
  static const struct {
    const char* what;
    std::string line;
    Lines lines;
    const char* locale;
  } kCases[] = {
      {"fits on one line", "Hello there, how are you?", {"Hello there, how are you?"}, ""},
      {"42 code points, one of two bytes, fit", "Caf\xC3\xA9 and tea and toast and jam and honey!!",
       {"Caf\xC3\xA9 and tea and toast and jam and honey!!"}, ""},
      {"43 do not", "Caf\xC3\xA9 and tea and toast and jam and honey!!!",
       {"Caf\xC3\xA9 and tea and toast ", "and jam and honey!!!"}, ""},
      {"as even as it goes", "The morning came grey and slow over the harbour,",
       {"The morning came grey and ", "slow over the harbour,"}, ""},
      {"a tie gives the shorter top line", "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii",
       {"aaaa bbbb cccc dddd ", "eeee ffff gggg hhhh iiii"}, ""},
      {"after a hyphen", "and the long line of white-topped posts curving away",
       {"and the long line of white-", "topped posts curving away"}, ""},
      {"one word longer than a line is not broken", std::string(50, 'x'), {std::string(50, 'x')}, ""},
      {"more than two lines, each as full as it goes",
       "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen",
       {"one two three four five six seven eight ", "nine ten eleven twelve thirteen fourteen ", "fifteen sixteen"},
       ""},
      // 50 ideographs (three bytes each): ICU breaks between any two.
      {"between ideographs", std::string(), {}, "zh"},
  };
  for (const auto& c : kCases) {
    // The ideograph case has no lines in the table; its text is built after the loop and checked
    // by size.
    if (c.lines.empty()) continue;
    EXPECT_EQ(linesOf(c.line, kLineCharacters, c.locale), c.lines) << c.what;
  }
  std::string ideographs;
  for (int i = 0; i < 50; ++i) ideographs += "\xE4\xB8\xAD";  // 中
  const Lines lines = linesOf(ideographs, kLineCharacters, "zh");
  ASSERT_EQ(lines.size(), 2u);
  // 50 characters are too many for one line, so they split evenly into 25 and 25, at three bytes
  // each.
  EXPECT_EQ(lines[0].size(), 25u * 3);
  EXPECT_EQ(lines[1].size(), 25u * 3);
}

// A timeline for `text` as a voice would speak it: each run of letters,
// digits and apostrophes (and of bytes beyond ASCII) a word, spoken
// `msPerByte` ms per byte of text before it; a sentence from each word
// that follows ". ", "? " or "! " (or a line break after one), or starts
// the text.
Timeline spoken(const std::string& text, std::int64_t msPerByte) {
  Timeline t;
  // The parameter is unsigned because isalnum is undefined for negative values. Counting bytes
  // from 0x80 up as letters keeps multi-byte characters whole; it also makes an opening mark such
  // as \xC2\xBF part of the word after it.
  const auto inWord = [](unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '\''; };
  for (std::size_t i = 0; i < text.size();) {
    // An apostrophe starts a word only before an ASCII letter or digit. Skipping the others also
    // keeps the loop moving: the trimming below would shrink a word of nothing but apostrophes to
    // no bytes and leave i where it was.
    if (!inWord(static_cast<unsigned char>(text[i])) || (text[i] == '\'' && (i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1]))))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && inWord(static_cast<unsigned char>(text[end]))) ++end;
    while (end > i && text[end - 1] == '\'') --end;
    const std::int64_t ms = static_cast<std::int64_t>(i) * msPerByte;
    std::size_t before = text.find_last_not_of(" \n\"'(", i == 0 ? 0 : i - 1);
    // The first word starts a sentence whatever stands before it, so sentences is never empty when
    // back() is used below. The npos test keeps text[before] inside the text.
    const bool starts = t.words.empty() || (before != std::string::npos && std::string_view(".?!").find(text[before]) != std::string_view::npos);
    if (starts) t.sentences.push_back({i, end, ms});
    t.words.push_back({i, end, ms});
    // The sentence grows with each of its words and so ends at the last word, without the closing
    // punctuation: "He left." ends at 7, not 8. The cues still have to show that punctuation.
    t.sentences.back().end = end;
    i = end;
  }
  return t;
}

// Each cue's lines, joined by '|'.
std::vector<std::string> cueTexts(const std::vector<SubtitleCue>& cues) {
  std::vector<std::string> out;
  for (const SubtitleCue& cue : cues) {
    std::string text;
    for (const CueLine& line : cue.lines) text += (text.empty() ? "" : "|") + line.text;
    out.push_back(text);
  }
  return out;
}

// A sentence becomes one cue if it fits in two lines; if not, it is cut at a clause, and failing
// that at a word. The sentence about the lamp has 110 characters, more than two lines of 42 hold,
// so it is cut after "pause,".
TEST(SubtitleCues, CutAsSubtitlePracticeHasIt) {
  using Texts = std::vector<std::string>;
  static const struct {
    const char* what;
    std::string text;
    // At 40 ms per byte, line width and punctuation decide the cuts. The last case uses 250: its
    // 36 characters would fit on one line but take 9000 ms, so it is cut before "boat", at byte 18
    // and 4500 ms.
    std::int64_t msPerByte;
    Texts cues;
  } kCases[] = {
      {"opening quotation marks begin their cue, closing ones end it",
       "He left. \"I'm going to the lighthouse,\" Margaret said. \"Come back!\"", 40,
       {"He left.", "\"I'm going to the|lighthouse,\" Margaret said.", "\"Come back!\""}},
      {"Spanish opening marks stay with their words", "Dijo: \xC2\xBFVienes ma\xC3\xB1" "ana? \xC2\xA1" "Claro que s\xC3\xAD!", 40,
       {"Dijo: \xC2\xBFVienes ma\xC3\xB1" "ana?", "\xC2\xA1" "Claro que s\xC3\xAD!"}},
      {"a quote after a letter closes, and stays", "It said \"stop\" there. Then we left.", 40,
       {"It said \"stop\" there.", "Then we left."}},
      {"a heading, a line on its own, is a cue", "Chapter Three: The Keeper\n\nThe fog came in. It stayed.", 40,
       {"Chapter Three: The Keeper", "The fog came in.", "It stayed."}},
      {"a line break ends a cue inside a sentence", "Roses are red\nviolets are blue", 40,
       {"Roses are red", "violets are blue"}},
      {"a sentence too long for a cue is cut at a clause",
       "The lamp had burned all night without a pause, and by morning the keeper was asleep in his chair by the stove.",
       40,
       {"The lamp had burned all|night without a pause,", "and by morning the keeper was|asleep in his chair by the stove."}},
      {"a bracket opens a clause",
       "She climbed all of the stairs to the lantern room at the top (she counted them out of habit) and looked out.",
       40,
       {"She climbed all of the stairs|to the lantern room at the top", "(she counted them out of|habit) and looked out."}},
      {"a clause too long for a cue is cut at a word",
       "The old keeper walked slowly along the wet stones of the causeway toward the white tower that stood alone on its rock far out in the bay",
       40,
       {"The old keeper walked slowly along|the wet stones of the causeway",
        "toward the white tower that stood|alone on its rock far out in the bay"}},
      {"a cue shows for about 7 seconds at most", "We waited for the boat to come back.", 250,
       {"We waited for the", "boat to come back."}},
  };
  for (const auto& c : kCases) {
    const Timeline timeline = spoken(c.text, c.msPerByte);
    // The audio ends 500 ms after the time of the text's last byte, so the last cue has time to
    // show.
    const std::int64_t endMs = static_cast<std::int64_t>(c.text.size()) * c.msPerByte + 500;
    const std::vector<SubtitleCue> cues = subtitleCues(c.text, timeline, endMs);
    EXPECT_EQ(cueTexts(cues), c.cues) << c.what;
    // Whatever the cuts, the cues have to follow each other without gaps or overlaps, and each has
    // to last some time.
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_LT(cues[i].start, cues[i].end) << c.what;
      EXPECT_EQ(cues[i].end, i + 1 < cues.size() ? cues[i + 1].start : endMs) << c.what;
      // The allowance equals the 500 ms that endMs adds after the text.
      EXPECT_LE(cues[i].end - cues[i].start, kCueMs + 500) << c.what;
    }
  }
}

TEST(SubtitleCues, WordTimesFollowTheirWordsOntoTheSecondLine) {
  const std::string text = "\"I'm going to the lighthouse,\" Margaret said.";
  const Timeline timeline = spoken(text, 40);
  const std::vector<SubtitleCue> cues = subtitleCues(text, timeline, 2000);
  ASSERT_EQ(cues.size(), 1u);
  ASSERT_EQ(cues[0].lines.size(), 2u);
  // Every word but the first has a time, at its place in its line; the
  // tag of a word that opens with a quotation mark stands before the mark.
  EXPECT_EQ(cues[0].lines[0].words, (std::vector<WordTime>{{5, 200}, {11, 440}, {14, 560}}));
  // Offsets start again at the second line, which begins at byte 18 of the text: "Margaret" at
  // byte 31 is at 13 here, and its time is still 31 * 40 = 1240 ms.
  EXPECT_EQ(cues[0].lines[1].words, (std::vector<WordTime>{{0, 720}, {13, 1240}, {22, 1600}}));
}

}  // namespace
}  // namespace zo::say
