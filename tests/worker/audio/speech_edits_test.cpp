/*
 * Builds a synthetic three-word utterance with known mark positions, passes it through
 * applyControls, and compares the edited samples, moved marks and returned points with values
 * worked out from the fixture. Edits without a stretch are checked sample for sample against an
 * expected signal built by hand. Rate and pitch changes are checked by length within 2 percent and
 * by measured F0, while the audio around the stretch must still match exactly. The fixture
 * functions return fresh copies, because applyControls edits samples and marks in place and the
 * unedited audio is needed again for comparison.
 */
#include "worker/audio/speech_edits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio_analysis.h"

namespace zo::worker {
namespace {

using wire::protocol::kPointMark;
using wire::protocol::kSentenceMark;
using wire::protocol::kWordMark;
using wire::protocol::Mark;

// At this rate a millisecond is exactly 16 samples, so the break lengths below convert without
// rounding: 100 ms is 1600 zeros.
constexpr std::uint32_t kRate = 16000;
// "aa bb cc": three words of half a second each, a tenth of a second of
// silence around each, as an engine would mark them.
const std::string kText = "aa bb cc";
// The starts lie 9600 apart, which is 8000 samples of word plus 1600 of silence. The literal
// expectations in the tables depend on these values, so changing them means reworking the tables.
constexpr std::uint64_t kWordAt[3] = {1600, 11200, 20800};
constexpr std::uint64_t kWordLength = 8000;
// The last word ends at 20800 + 8000 = 28800, and 1600 samples of silence follow it.
constexpr std::uint64_t kLength = 30400;

// A voiced sound of F0 `hz`: its first five harmonics, falling off as a
// voice's do, peaking near `amplitude`.
std::vector<std::int16_t> tone(std::size_t count, double hz, double amplitude) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    double v = 0;
    for (int k = 1; k <= 5; ++k) v += std::sin(2 * M_PI * k * hz * static_cast<double>(i) / kRate) / k;
    // The five harmonics sum to at most about 1.58, so an amplitude of 10000 peaks near 8800. That
    // leaves headroom at normal volume, yet a volume of 4.0 takes the peak to about 35000, past
    // the 16-bit limit, which is what makes the clipping case clip.
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * v / 1.8));
  }
  return out;
}

// The F0 of `samples`, searched for within 0.7 to 1.5 times `near`.
double f0Near(const std::vector<std::int16_t>& samples, double near) {
  // The upper bound is passed before the lower one. For 150 Hz the search runs from about 105 to
  // 225, which leaves out both half and double the expected F0, so an octave error cannot pass for
  // the right answer.
  return zo::testing::medianF0(samples, kRate, static_cast<std::uint32_t>(1.5 * near),
                               static_cast<std::uint32_t>(0.7 * near));
}

std::vector<std::int16_t> audio() {
  std::vector<std::int16_t> samples(kLength, 0);
  for (std::uint64_t at : kWordAt) {
    const std::vector<std::int16_t> word = tone(kWordLength, 150.0, 10000.0);
    std::copy(word.begin(), word.end(), samples.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return samples;
}

// The sentence mark has an empty text range and covers the leading silence. Order matters to the
// tests: index 2 is "bb" and index 3 is "cc".
std::vector<Mark> marks() {
  return {
      {kSentenceMark, 0, 0, 0, kWordAt[0], 0},
      {kWordMark, 0, 2, kWordAt[0], kWordAt[0] + kWordLength, 0},
      {kWordMark, 3, 5, kWordAt[1], kWordAt[1] + kWordLength, 0},
      {kWordMark, 6, 8, kWordAt[2], kWordAt[2] + kWordLength, 0},
  };
}

// The marks of a piece that spoke from "bb" on.
std::vector<Mark> marksFromSecondWord() {
  // The audio is not shortened for this piece, so its sentence mark runs over the first 11200
  // samples, up to where "bb" begins.
  std::vector<Mark> all = marks();
  return {{kSentenceMark, 3, 3, 0, kWordAt[1], 0}, all[2], all[3]};
}

// Marks whose words touch: "aa" ends where "bb" begins, as an engine marks
// words spoken without a pause.
std::vector<Mark> touchingMarks() {
  // Index 1 is "aa", whose end moves from 9600 to 11200 and so takes in the silence after it.
  std::vector<Mark> all = marks();
  all[1].sampleEnd = kWordAt[1];
  return all;
}

// Names the fixture a table row starts from; the loop below turns it into actual marks.
enum class Marks { kWhole, kFromSecondWord, kTouching };

std::string describe(const std::vector<Mark>& marks) {
  std::string out;
  for (const Mark& m : marks)
    out += "{" + std::to_string(m.kind) + " " + std::to_string(m.textBegin) + " " + std::to_string(m.sampleBegin) +
           "-" + std::to_string(m.sampleEnd) + " #" + std::to_string(m.point) + "} ";
  return out;
}

// Edits whose result is exact: breaks, points and volume (no stretch). The
// expected audio is the original with `zeros` inserted (at positions of
// the original) and the range `scaled` multiplied, clipped; the expected
// marks are the original's moved as named.
TEST(SpeechEdits, BreaksPointsAndVolumeGiveExactlyTheirEdits) {
  // Rows must list these in ascending order of position, since the loop that applies them carries
  // a running offset.
  struct Insert {
    std::uint64_t at, count;
  };
  // The default range is empty, so a row that gives no scaling leaves the expected audio at its
  // original level.
  struct Scaled {
    std::uint64_t from = 0, to = 0;
    double by = 1.0;
  };
  // In the controls, breaks are {text position, ms}, spans are {begin, end, rate, pitch, volume}
  // and points are {text position, point number}. A position in a space counts for the next word:
  // a 50 ms break at 2 puts 800 zeros at sample 11200, so "bb" moves to 12000 and "cc" to 21600.
  static const struct {
    const char* what;
    wire::SpeechControls controls;
    wire::TextRange spoken;
    Marks given;
    std::vector<Insert> zeros;
    Scaled scaled;
    // Each mark's samples after the edits, in the order of the marks.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moved;
    std::vector<Mark> points;
  } kCases[] = {
      {"break at the start",
       {{{0, 100}}, {}, {}, {}},
       {0, 8},
       Marks::kWhole,
       {{0, 1600}},
       {},
       {{1600, 3200}, {3200, 11200}, {12800, 20800}, {22400, 30400}},
       {}},
      {"break before the middle word, from the space before it",
       {{{2, 50}}, {}, {}, {}},
       {0, 8},
       Marks::kWhole,
       {{kWordAt[1], 800}},
       {},
       {{0, 1600}, {1600, 9600}, {12000, 20000}, {21600, 29600}},
       {}},
      {"break at the end",
       {{{8, 1000}}, {}, {}, {}},
       {0, 8},
       Marks::kWhole,
       {{kLength, 16000}},
       {},
       {{0, 1600}, {1600, 9600}, {11200, 19200}, {20800, 28800}},
       {}},
      {"two breaks at one word add up, one at another",
       {{{3, 10}, {3, 20}, {6, 1}}, {}, {}, {}},
       {0, 8},
       Marks::kWhole,
       {{kWordAt[1], 160}, {kWordAt[1], 320}, {kWordAt[2], 16}},
       {},
       {{0, 1600}, {1600, 9600}, {11680, 19680}, {21296, 29296}},
       {}},
      {"a break of 0 ms inserts nothing",
       {{{3, 0}}, {}, {}, {}},
       {0, 8},
       Marks::kWhole,
       {},
       {},
       {{0, 1600}, {1600, 9600}, {11200, 19200}, {20800, 28800}},
       {}},
      {"points at words, in a space and at the end, after a break",
       {{{3, 100}}, {}, {{0, 5}, {2, 6}, {6, 7}, {8, 8}}, {}},
       {0, 8},
       Marks::kWhole,
       {{kWordAt[1], 1600}},
       {},
       {{0, 1600}, {1600, 9600}, {12800, 20800}, {22400, 30400}},
       {{kPointMark, 0, 0, 1600, 1600, 5},
        {kPointMark, 2, 2, 12800, 12800, 6},
        {kPointMark, 6, 6, 22400, 22400, 7},
        {kPointMark, 8, 8, 32000, 32000, 8}}},
      {"volume on the middle word runs to the next word",
       {{}, {{3, 5, 1.0, 1.0, 0.5}}, {}, {}},
       {0, 8},
       Marks::kWhole,
       {},
       {kWordAt[1], kWordAt[2], 0.5},
       {{0, 1600}, {1600, 9600}, {11200, 19200}, {20800, 28800}},
       {}},
      {"volume on the last word runs to the end, clipped",
       {{}, {{6, 8, 1.0, 1.0, 4.0}}, {}, {}},
       {0, 8},
       Marks::kWhole,
       {},
       {kWordAt[2], kLength, 4.0},
       {{0, 1600}, {1600, 9600}, {11200, 19200}, {20800, 28800}},
       {}},
      {"volume of silence",
       {{}, {{0, 3, 1.0, 1.0, 0.0}}, {}, {}},
       {0, 8},
       Marks::kWhole,
       {},
       {kWordAt[0], kWordAt[1], 0.0},
       {{0, 1600}, {1600, 9600}, {11200, 19200}, {20800, 28800}},
       {}},
      {"a span on no spoken word edits nothing",
       {{}, {{0, 2, 1.0, 1.0, 0.0}}, {}, {}},
       {3, 8},
       Marks::kFromSecondWord,
       {},
       {},
       {{0, 11200}, {11200, 19200}, {20800, 28800}},
       {}},
      {"a break at a piece's first word goes before all its audio",
       {{{3, 100}}, {}, {{3, 1}}, {}},
       {3, 8},
       Marks::kFromSecondWord,
       {{0, 1600}},
       {},
       {{1600, 12800}, {12800, 20800}, {22400, 30400}},
       {{kPointMark, 3, 3, 12800, 12800, 1}}},
      {"and from the spaces before the piece",
       {{{2, 100}}, {}, {}, {}},
       {3, 8},
       Marks::kFromSecondWord,
       {{0, 1600}},
       {},
       {{1600, 12800}, {12800, 20800}, {22400, 30400}},
       {}},
      {"a word that ends where a break's word begins ends before the break",
       {{{3, 100}}, {}, {}, {}},
       {0, 8},
       Marks::kTouching,
       {{kWordAt[1], 1600}},
       {},
       {{0, 1600}, {1600, 11200}, {12800, 20800}, {22400, 30400}},
       {}},
      {"what lies in an earlier piece's words is that piece's",
       {{{0, 100}, {1, 100}}, {}, {{0, 1}}, {}},
       {3, 8},
       Marks::kFromSecondWord,
       {},
       {},
       {{0, 11200}, {11200, 19200}, {20800, 28800}},
       {}},
  };
  for (const auto& c : kCases) {
    std::vector<std::int16_t> samples = audio();
    std::vector<Mark> edited = c.given == Marks::kFromSecondWord ? marksFromSecondWord()
                               : c.given == Marks::kTouching     ? touchingMarks()
                                                                 : marks();
    std::vector<Mark> points;
    // A failed ASSERT leaves the whole test, so later rows are not run after it.
    ASSERT_TRUE(applyControls(c.controls, kText, c.spoken, kRate, samples, edited, points)) << c.what;

    std::vector<std::int16_t> expected = audio();
    // Scaling has to come before the zeros go in, because the range is given in positions of the
    // original audio.
    for (std::uint64_t i = c.scaled.from; i < c.scaled.to; ++i)
      expected[i] = static_cast<std::int16_t>(std::clamp<long>(std::lround(expected[i] * c.scaled.by), -32768, 32767));
    // Shifts each insertion by the zeros already placed. With 160 and 320 at 11200 and 16 at
    // 20800, the insertions land at 11200, 11360 and 21280, and "cc" then begins at 21296.
    std::uint64_t added = 0;
    for (const auto& z : c.zeros) {
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(z.at + added), z.count, 0);
      added += z.count;
    }
    EXPECT_EQ(samples.size(), expected.size()) << c.what;
    EXPECT_TRUE(samples == expected) << c.what;

    // This has to stop the test on a mismatch, since the loop below indexes both vectors by the
    // same i.
    ASSERT_EQ(edited.size(), c.moved.size()) << c.what << ": " << describe(edited);
    for (std::size_t i = 0; i < edited.size(); ++i) {
      EXPECT_EQ(edited[i].sampleBegin, c.moved[i].first) << c.what << ": mark " << i << " " << describe(edited);
      EXPECT_EQ(edited[i].sampleEnd, c.moved[i].second) << c.what << ": mark " << i << " " << describe(edited);
    }
    // Rows with no expected points also check that none are produced.
    EXPECT_EQ(points, c.points) << c.what << ": " << describe(points);
  }
}

// Rate and pitch through libsonic: the spanned stretch lasts 1/rate as long,
// its F0 is pitch times the original's, and every mark moves with it.
TEST(SpeechEdits, SpansStretchAndShiftTheirWordsAndMoveTheMarks) {
  // The rows differ in whether the span starts at 0 or at "bb"; the checks below tell the two
  // apart by that start. The last row's 200 ms break is 3200 samples.
  static const struct {
    const char* what;
    wire::SpeechControls controls;
    double rate, pitch;  // of the stretch spanning "bb" (to where "cc" begins)
    std::uint64_t breakAtCc;  // zeros inserted where "cc" begins, after the stretch
  } kCases[] = {
      {"twice as fast", {{}, {{3, 5, 2.0, 1.0, 1.0}}, {}, {}}, 2.0, 1.0, 0},
      {"half as fast", {{}, {{3, 5, 0.5, 1.0, 1.0}}, {}, {}}, 0.5, 1.0, 0},
      {"an octave up", {{}, {{3, 5, 1.0, 2.0, 1.0}}, {}, {}}, 1.0, 2.0, 0},
      {"lower and slower", {{}, {{3, 5, 0.8, 0.7, 1.0}}, {}, {}}, 0.8, 0.7, 0},
      {"a span over the whole text", {{}, {{0, 8, 1.5, 1.25, 1.0}}, {}, {}}, 1.5, 1.25, 0},
      {"a span and a break after it", {{{6, 200}}, {{3, 5, 1.5, 1.0, 1.0}}, {}, {}}, 1.5, 1.0, 3200},
  };
  // Measures the reference with the same estimator as the results, so the later check compares
  // ratios and a small bias of the estimator largely cancels. The level differs from the
  // fixture's, which does not change F0.
  const double f0 = f0Near(tone(kWordLength, 150.0, 8000.0), 150.0);
  ASSERT_NEAR(f0, 150.0, 3.0);
  for (const auto& c : kCases) {
    std::vector<std::int16_t> samples = audio();
    std::vector<Mark> edited = marks();
    std::vector<Mark> points;
    ASSERT_TRUE(applyControls(c.controls, kText, {0, 8}, kRate, samples, edited, points)) << c.what;
    const bool whole = c.controls.spans[0].begin == 0;
    // The stretch: from "aa" (or "bb") to where "cc" begins, then "cc" to the end.
    const std::uint64_t from = whole ? kWordAt[0] : kWordAt[1];
    // For "bb" this is 20800 - 11200 = 9600, silence after the word included. For the whole text
    // it is 30400 - 1600 = 28800, as the leading silence lies outside the stretch.
    const std::uint64_t originalLength = (whole ? kLength : kWordAt[2]) - from;
    const std::uint64_t ccAt = edited[3].sampleBegin;
    // The break sits between the stretch and "cc", so it is taken off first. At rate 1.5 with 3200
    // zeros, "cc" should begin near 11200 + 6400 + 3200 = 20800, which leaves 6400, or 9600 / 1.5.
    const std::uint64_t stretchedLength = (whole ? samples.size() : ccAt - c.breakAtCc) - from;
    EXPECT_NEAR(static_cast<double>(stretchedLength), static_cast<double>(originalLength) / c.rate,
                0.02 * static_cast<double>(originalLength) / c.rate)
        << c.what;
    // What lies before the stretch is untouched; after it, only moved.
    EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(from), audio().begin()))
        << c.what;
    // A span over the whole text runs to the end of the audio, so there is no unstretched tail to
    // compare in that case.
    if (!whole) {
      EXPECT_EQ(samples.size(), ccAt + (kLength - kWordAt[2])) << c.what;
      EXPECT_TRUE(std::equal(samples.begin() + static_cast<std::ptrdiff_t>(ccAt), samples.end(),
                             audio().begin() + static_cast<std::ptrdiff_t>(kWordAt[2])))
          << c.what;
      // Without a break the range is empty and the check passes trivially.
      EXPECT_TRUE(std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(ccAt - c.breakAtCc),
                              samples.begin() + static_cast<std::ptrdiff_t>(ccAt),
                              [](std::int16_t s) { return s == 0; }))
          << c.what;
    }
    // The spanned word's mark keeps its place in proportion.
    EXPECT_EQ(edited[2].sampleBegin, whole ? from + std::llround((kWordAt[1] - from) * double(stretchedLength) / originalLength)
                                           : from)
        << c.what;
    // At half speed the word should last 16000 samples, give or take 320.
    EXPECT_NEAR(static_cast<double>(edited[2].sampleEnd - edited[2].sampleBegin), kWordLength / c.rate,
                0.02 * kWordLength / c.rate)
        << c.what;
    // Cuts the word out by its moved mark, so the F0 check also depends on the mark pointing at
    // the right audio.
    const std::vector<std::int16_t> word(samples.begin() + static_cast<std::ptrdiff_t>(edited[2].sampleBegin),
                                         samples.begin() + static_cast<std::ptrdiff_t>(edited[2].sampleEnd));
    // The search is centred on the expected F0: an octave up looks from about 210 to 450 Hz, where
    // an unshifted 150 Hz cannot be found. Rows with pitch 1.0 check that a change of rate alone
    // leaves F0 where it was.
    EXPECT_NEAR(f0Near(word, f0 * c.pitch) / f0, c.pitch, 0.05 * c.pitch) << c.what;
  }
}

// The other tests run at 16 samples per millisecond and never need rounding, so these rates are
// chosen to give fractions. The count is ms * rate / 1000: 2 ms at 8250 Hz is 16.5 and becomes 17,
// while 3 ms at 22050 Hz is 66.15 and becomes 66.
TEST(SpeechEdits, BreakSamplesRoundToTheNearestSample) {
  static const struct {
    std::uint32_t ms, rate;
    std::uint64_t expected;
  } kCases[] = {
      {1000, 22050, 22050}, {3, 22050, 66},  // 66.15
      {1, 22050, 22},                        // 22.05
      {1, 11025, 11},                        // 11.025
      {3, 11025, 33},                        // 33.075
      {2, 8250, 17},                         // 16.5: halves up
      {10000, 48000, 480000}, {0, 16000, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(breakSamples(c.ms, c.rate), c.expected) << c.ms << " ms at " << c.rate;
}

}  // namespace
}  // namespace zo::worker
