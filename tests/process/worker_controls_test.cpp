// Speech controls through each engine, driven at the worker's socket: the
// same text rendered with and without them, compared sample by sample.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_analysis.h"
#include "test_worker.h"
#include "wire/speech_controls.h"
#include "wire/worker_protocol.h"

namespace zo::testing {
namespace {

using wire::protocol::kToTheEnd;
using wire::protocol::kWantMarks;
using wire::protocol::Mark;

// What a worker answered to one kSpeak.
struct Answer {
  // It stays 0 if the send fails, no frame arrives in time or an audio or marks frame does not
  // decode, so a test that asserts kEnd first knows that the fields below are whole.
  std::uint32_t endType = 0;  // kEnd or kFailed; 0 when the answer broke off
  // Taken from the audio frames, the last one winning. It is how a test learns the voice's own
  // rate after asking for rate 0.
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
  // In the order the worker sent them, all kinds together. The tests pair the marks of two
  // renderings by index, so the order matters.
  std::vector<Mark> marks;
  bool marked = false;  // a kMarks frame came
  // Empty unless a kSpoken frame came and decoded. Its end is where this piece of the text
  // stopped.
  std::optional<wire::TextRange> spoken;

  // The first sample of the word spoken first of those that start at byte `at`.
  std::optional<std::uint64_t> wordAt(std::uint32_t at) const {
    std::optional<std::uint64_t> found;
    // Several marks can begin at one byte, such as a sentence, its first word and a point. Only
    // word marks count here, and the smallest sample wins whatever order they came in.
    for (const Mark& m : marks)
      if (m.kind == wire::protocol::kWordMark && m.textBegin == at && (!found || m.sampleBegin < *found))
        found = m.sampleBegin;
    return found;
  }
  // Keeps the order received, so a test can expect points[0] to be the earlier one.
  std::vector<Mark> points() const {
    std::vector<Mark> out;
    for (const Mark& m : marks)
      if (m.kind == wire::protocol::kPointMark) out.push_back(m);
    return out;
  }
  // Dropping the points lets a rendering with points be compared index by index with a plain one,
  // which has none.
  std::vector<Mark> wordsAndSentences() const {
    std::vector<Mark> out;
    for (const Mark& m : marks)
      if (m.kind != wire::protocol::kPointMark) out.push_back(m);
    return out;
  }
};

// Sends one job and gathers frames until one arrives that is not audio, marks or spoken range.
// That closing frame must be read before the next call, since the tests send several jobs over the
// same worker and leftover frames would be taken for the next answer.
Answer answer(TestWorker& worker, const wire::protocol::SpeakJob& job) {
  Answer a;
  if (!worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job))) return a;
  // The wait applies to each frame, not to the whole answer.
  while (std::optional<wire::protocol::Frame> frame = worker.receive(std::chrono::seconds(120))) {
    if (frame->type == wire::protocol::kAudio) {
      std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame->payload);
      if (!chunk) break;
      a.rate = chunk->sampleRate;
      // Audio comes in chunks, and joining them in order gives sample positions that the marks can
      // index directly.
      appendSamples(chunk->sampleBytes, a.samples);
    } else if (frame->type == wire::protocol::kMarks) {
      std::optional<std::vector<Mark>> marks = wire::protocol::decodeMarks(frame->payload);
      if (!marks) break;
      // A later marks frame replaces an earlier one, it does not add to it.
      a.marks = *marks;
      a.marked = true;
    } else if (frame->type == wire::protocol::kSpoken) {
      a.spoken = wire::protocol::decodeSpoken(frame->payload);
    } else {
      // kFailed ends the loop just as kEnd does, and the caller tells them apart by endType.
      a.endType = frame->type;
      break;
    }
  }
  return a;
}

// Speaks at rate and pitch 1.0 with marks wanted, by default the whole text. A begin and end
// choose a piece of it, still counted in bytes of the whole text.
wire::protocol::SpeakJob rangeJob(const char* voice, const std::string& text, std::uint32_t sampleRate,
                                  std::uint32_t begin = 0, std::uint32_t end = kToTheEnd) {
  return {voice, text, 1.0, 1.0, sampleRate, wire::protocol::JobRange{begin, end, kWantMarks}};
}

// The first occurrence, in bytes. The word must occur in the text: find's npos would be cut down
// to 4294967295 here.
std::uint32_t offsetOf(const std::string& text, const char* word) {
  return static_cast<std::uint32_t>(text.find(word));
}

// Takes samples from `from` up to but not including `to`, which may not exceed the size. Being a
// mean, it compares loudness between stretches of different length. An empty stretch gives 0 and
// not a division by zero.
double rms(const std::vector<std::int16_t>& x, std::uint64_t from, std::uint64_t to) {
  double sum = 0;
  for (std::uint64_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

std::vector<std::int16_t> slice(const std::vector<std::int16_t>& x, std::uint64_t from, std::uint64_t to) {
  return {x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Rounds to the nearest sample: 750 ms at 11025 Hz is 8268.75 and gives 8269, while 123 ms at
// 22050 Hz is 2712.15 and gives 2712. The tests demand exact lengths, so this rounding must match
// the worker's. The product is taken in 64 bits so that long breaks do not overflow.
std::uint64_t samplesOf(std::uint32_t ms, std::uint32_t rate) { return (std::uint64_t{ms} * rate + 500) / 1000; }

class WorkerControls : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a worker that never started.
  void SetUp() override { ASSERT_TRUE(worker_.started()); }
  TestWorker worker_;
};

const std::string kText = "The quick brown fox jumps over the lazy dog near the old river bank.";

// A break is exactly its zeros, where its word begins, at the rate the audio
// is sent at; the rest of the audio is the plain rendering's, sample for
// sample, and every mark after the break moves by its length. Controls that
// change nothing leave the audio as it was.
TEST_F(WorkerControls, BreaksInsertExactlyTheirSamplesAtTheirWord) {
  static const struct {
    const char* voice;
    std::uint32_t sampleRate;  // asked for; 0: the voice's own
  } kCases[] = {
      {"espeak-ng:gmw/en-US", 0}, {"espeak-ng:gmw/en-US", 44100},           {"flite:cmu_us_slt", 0},
      {"flite:cmu_us_slt", 11025}, {"festival:ked_diphone", 0},             {"festival:ked_diphone", 22050},
      {"festival:cmu_us_slt_arctic_hts", 0},
  };
  const std::uint32_t jumps = offsetOf(kText, "jumps");
  const std::uint32_t end = static_cast<std::uint32_t>(kText.size());
  for (const auto& c : kCases) {
    const Answer plain = answer(worker_, rangeJob(c.voice, kText, c.sampleRate));
    ASSERT_EQ(plain.endType, wire::protocol::kEnd) << c.voice;
    ASSERT_TRUE(plain.wordAt(jumps)) << c.voice;
    // The break lengths below are counted at the rate the audio really has, as c.sampleRate may be
    // 0.
    const std::uint32_t rate = plain.rate;

    wire::protocol::SpeakJob job = rangeJob(c.voice, kText, c.sampleRate);
    // The second break lies at the text's end, where no word begins, so its zeros are expected
    // after the last sample. Each break shares its offset with a point, which shows which of the
    // two comes first.
    job.controls.breaks = {{jumps, 750}, {end, 123}};
    job.controls.points = {{jumps, 3}, {end, 4}};
    const Answer broken = answer(worker_, job);
    ASSERT_EQ(broken.endType, wire::protocol::kEnd) << c.voice;
    EXPECT_EQ(broken.rate, rate) << c.voice;
    const std::uint64_t inner = samplesOf(750, rate), last = samplesOf(123, rate);
    EXPECT_EQ(broken.samples.size(), plain.samples.size() + inner + last) << c.voice << " at " << rate;

    std::vector<std::int16_t> expected = plain.samples;
    // The position in the plain audio. It stays valid for `expected`, because the inner zeros go
    // in before anything else has shifted.
    const std::uint64_t at = *plain.wordAt(jumps);
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), inner, 0);
    expected.insert(expected.end(), last, 0);
    EXPECT_TRUE(broken.samples == expected) << c.voice << " at " << rate;

    const std::vector<Mark> moved = broken.wordsAndSentences();
    ASSERT_EQ(moved.size(), plain.marks.size()) << c.voice;
    for (std::size_t i = 0; i < plain.marks.size(); ++i) {
      const Mark& before = plain.marks[i];
      const Mark& after = moved[i];
      // The mark of "jumps" itself moves too, hence >= and not >. The break at the end moves no
      // mark, as nothing is spoken after it.
      const std::uint64_t by = before.sampleBegin >= at ? inner : 0;
      EXPECT_EQ(after.sampleBegin, before.sampleBegin + by) << c.voice << " mark " << i;
    }
    const std::vector<Mark> points = broken.points();
    ASSERT_EQ(points.size(), 2u) << c.voice;
    EXPECT_EQ(points[0].point, 3u) << c.voice;
    // A point at the same byte as a break lies behind the break's zeros, where the word's sound
    // starts.
    EXPECT_EQ(points[0].sampleBegin, at + inner) << c.voice;
    EXPECT_EQ(points[1].point, 4u) << c.voice;
    EXPECT_EQ(points[1].sampleBegin, broken.samples.size()) << c.voice;

    wire::protocol::SpeakJob neutral = rangeJob(c.voice, kText, c.sampleRate);
    // A span over the whole text with all three factors at 1.0 must not send the audio through any
    // processing that alters even one sample.
    neutral.controls.spans = {{0, end, 1.0, 1.0, 1.0}};
    const Answer same = answer(worker_, neutral);
    EXPECT_TRUE(same.samples == plain.samples) << c.voice << ": controls that change nothing";
    EXPECT_EQ(same.marks, plain.marks) << c.voice;
  }
}

// A span's words last 1/rate as long, sound `pitch` times higher and
// `volume` times as loud; the audio before them is untouched.
TEST_F(WorkerControls, SpansChangeTheRatePitchAndVolumeOfTheirWords) {
  static const struct {
    const char* voice;
    std::uint32_t sampleRate;
    double rate, pitch, volume;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", 0, 1.6, 1.3, 1.0},  {"espeak-ng:gmw/en-US", 16000, 0.6, 0.8, 0.5},
      {"flite:cmu_us_slt", 0, 2.0, 1.0, 1.0},     {"flite:cmu_us_slt", 0, 0.7, 1.4, 0.5},
      {"festival:ked_diphone", 0, 1.5, 1.25, 1.0}, {"festival:cmu_us_slt_arctic_hts", 0, 0.75, 0.8, 0.5},
  };
  const std::uint32_t brown = offsetOf(kText, "brown"), over = offsetOf(kText, "over");
  for (const auto& c : kCases) {
    const Answer plain = answer(worker_, rangeJob(c.voice, kText, c.sampleRate));
    ASSERT_EQ(plain.endType, wire::protocol::kEnd) << c.voice;
    wire::protocol::SpeakJob job = rangeJob(c.voice, kText, c.sampleRate);
    // "brown fox jumps", to where "over" begins.
    job.controls.spans = {{brown, over - 1, c.rate, c.pitch, c.volume}};
    const Answer shaped = answer(worker_, job);
    ASSERT_EQ(shaped.endType, wire::protocol::kEnd) << c.voice;
    ASSERT_TRUE(plain.wordAt(brown) && plain.wordAt(over)) << c.voice;
    const std::uint64_t from = *plain.wordAt(brown), to = *plain.wordAt(over);
    // Nothing before the span may change, so its first word must begin at the very same sample.
    // The slices and comparisons below rely on that.
    ASSERT_EQ(shaped.wordAt(brown), from) << c.voice;
    const std::string what = std::string(c.voice) + " rate " + std::to_string(c.rate) + " pitch " +
                             std::to_string(c.pitch) + " volume " + std::to_string(c.volume);

    // The length the audio gained or lost is what the span's words did.
    const double spanned = double(to - from);
    // For example, if the words took 16000 samples and the whole audio became 6000 shorter, they
    // now take 10000, and 10000 / 16000 = 0.625 = 1 / 1.6.
    const double stretched = spanned + (double(shaped.samples.size()) - double(plain.samples.size()));
    EXPECT_NEAR(stretched / spanned, 1.0 / c.rate, 0.15 / c.rate) << what;
    ASSERT_TRUE(shaped.wordAt(over)) << what;
    // The total length alone could hide a change made after the span. The next word's mark, within
    // 1%, shows that the gain or loss lies inside it.
    EXPECT_NEAR(double(*shaped.wordAt(over) - from), stretched, 0.01 * stretched) << what;
    EXPECT_TRUE(std::equal(plain.samples.begin(), plain.samples.begin() + static_cast<std::ptrdiff_t>(from),
                           shaped.samples.begin()))
        << what;

    const std::vector<std::int16_t> before = slice(plain.samples, from, to);
    const std::vector<std::int16_t> after = slice(shaped.samples, from, *shaped.wordAt(over));
    const double f0 = medianF0(before, plain.rate);
    // A median of 0 would mean no pitch was found, and the ratio below divides by it.
    ASSERT_GT(f0, 0) << what;
    EXPECT_NEAR(medianF0(after, shaped.rate) / f0, c.pitch, 0.12 * c.pitch) << what;
    EXPECT_NEAR(rms(after, 0, after.size()) / rms(before, 0, before.size()), c.volume, 0.15 * c.volume) << what;
  }
}

// A text in two pieces: each applies the controls that fall in what it
// spoke, in the whole text's offsets; a break at the second piece's start
// opens its audio.
TEST_F(WorkerControls, PiecesApplyTheControlsOfWhatTheySpoke) {
  static const char* const kVoices[] = {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "festival:ked_diphone"};
  const std::string text = "The sun rose early over the hills. Birds sang loudly in the tall trees.";
  const std::uint32_t cut = offsetOf(text, "Birds"), sang = offsetOf(text, "sang"), in = offsetOf(text, "in the"),
                      trees = offsetOf(text, "trees");
  wire::SpeechControls controls;
  // The first break is at byte 34, the space before "Birds" at 35. It lies in the first piece's
  // range but is expected to wait for the next word, and so to open the second piece.
  controls.breaks = {{cut - 1, 400}, {trees, 50}};
  controls.spans = {{sang, in - 1, 2.0, 1.0, 1.0}};
  controls.points = {{cut, 1}, {trees, 2}};
  for (const char* voice : kVoices) {
    const Answer first = answer(worker_, rangeJob(voice, text, 0, 0, cut));
    const Answer second = answer(worker_, rangeJob(voice, text, 0, cut));
    ASSERT_EQ(first.endType, wire::protocol::kEnd) << voice;
    ASSERT_EQ(second.endType, wire::protocol::kEnd) << voice;
    ASSERT_TRUE(first.spoken && second.spoken) << voice;
    // Everything below assumes that the first piece ends exactly at byte 35. With another cut, the
    // controls would fall to other pieces.
    ASSERT_EQ(first.spoken->end, cut) << voice << ": the engine cuts the text where the test does";

    wire::protocol::SpeakJob job = rangeJob(voice, text, 0, 0, cut);
    // Both pieces get the full set of controls, and each must pick out its own.
    job.controls = controls;
    const Answer firstShaped = answer(worker_, job);
    job.range = wire::protocol::JobRange{cut, kToTheEnd, kWantMarks};
    const Answer secondShaped = answer(worker_, job);
    ASSERT_EQ(firstShaped.endType, wire::protocol::kEnd) << voice;
    ASSERT_EQ(secondShaped.endType, wire::protocol::kEnd) << voice;

    EXPECT_TRUE(firstShaped.samples == first.samples) << voice << ": nothing falls to the first piece";
    EXPECT_TRUE(firstShaped.points().empty()) << voice;

    const std::uint64_t opening = samplesOf(400, second.rate), inner = samplesOf(50, second.rate);
    ASSERT_GT(secondShaped.samples.size(), opening) << voice;
    EXPECT_TRUE(std::all_of(secondShaped.samples.begin(),
                            secondShaped.samples.begin() + static_cast<std::ptrdiff_t>(opening),
                            [](std::int16_t s) { return s == 0; }))
        << voice;
    ASSERT_TRUE(second.wordAt(sang) && second.wordAt(in) && second.wordAt(trees)) << voice;
    // Up to "sang" the second piece is its plain audio after the opening break.
    const std::uint64_t sangAt = *second.wordAt(sang);
    EXPECT_TRUE(std::equal(second.samples.begin(), second.samples.begin() + static_cast<std::ptrdiff_t>(sangAt),
                           secondShaped.samples.begin() + static_cast<std::ptrdiff_t>(opening)))
        << voice;
    // The plain length of the span's words. With 8000 samples at 16000 Hz, rate 2.0 takes away
    // 4000 and the breaks add 6400 and 800, so the piece gains 3200, and 8000 + 3200 - 7200 =
    // 4000, half the plain length.
    const double spanned = double(*second.wordAt(in) - sangAt);
    const double gained = double(secondShaped.samples.size()) - double(second.samples.size());
    EXPECT_NEAR(spanned + gained - double(opening + inner), spanned / 2.0, 0.15 * spanned / 2.0) << voice;

    const std::vector<Mark> points = secondShaped.points();
    ASSERT_EQ(points.size(), 2u) << voice;
    EXPECT_EQ(points[0].point, 1u) << voice;
    // "Birds" need not begin at the piece's first sample, so its plain position is added to the
    // opening break.
    EXPECT_EQ(points[0].sampleBegin, opening + *second.wordAt(cut)) << voice;
    EXPECT_EQ(points[1].point, 2u) << voice;
    EXPECT_EQ(points[1].sampleBegin, *secondShaped.wordAt(trees)) << voice;
    ASSERT_TRUE(secondShaped.wordAt(in)) << voice;
    // Measured from "in", the first word after the span, so the inexact length of the stretched
    // words drops out and the distance can be checked to the sample.
    EXPECT_EQ(*secondShaped.wordAt(trees), *secondShaped.wordAt(in) + (*second.wordAt(trees) - *second.wordAt(in)) + inner)
        << voice << ": the words after the span move by what it took, and after the break by its zeros";
  }
}

// A whole text asked for without marks is answered with its audio and, for
// its points, a marks frame of the points alone.
TEST_F(WorkerControls, AWholeTextReportsItsPointsAlone) {
  const std::uint32_t fox = offsetOf(kText, "fox");
  // No range is given, so no marks are asked for, and sample rate 0 leaves the voice at its own
  // 22050 Hz, which the counts below use.
  wire::protocol::SpeakJob job{"espeak-ng:gmw/en-US", kText, 1.0, 1.0, 0};
  const Answer plain = answer(worker_, job);
  ASSERT_EQ(plain.endType, wire::protocol::kEnd);
  EXPECT_FALSE(plain.marked);
  job.controls.breaks = {{fox, 200}};
  job.controls.points = {{fox, 9}};
  const Answer shaped = answer(worker_, job);
  ASSERT_EQ(shaped.endType, wire::protocol::kEnd);
  // The spoken range is reported for range jobs, and adding controls must not turn this job into
  // one.
  EXPECT_FALSE(shaped.spoken);
  EXPECT_EQ(shaped.samples.size(), plain.samples.size() + samplesOf(200, 22050));
  ASSERT_EQ(shaped.marks.size(), 1u);
  EXPECT_EQ(shaped.marks[0].kind, wire::protocol::kPointMark);
  EXPECT_EQ(shaped.marks[0].point, 9u);
  EXPECT_EQ(shaped.marks[0].textBegin, fox);
  // The point is where the sound after the break begins.
  EXPECT_GE(shaped.marks[0].sampleBegin, samplesOf(200, 22050));
  // The 4410 samples just before the point must be the break's zeros, which ties the point to the
  // break without word marks to locate "fox".
  EXPECT_TRUE(std::all_of(shaped.samples.begin() + static_cast<std::ptrdiff_t>(shaped.marks[0].sampleBegin - samplesOf(200, 22050)),
                          shaped.samples.begin() + static_cast<std::ptrdiff_t>(shaped.marks[0].sampleBegin),
                          [](std::int16_t s) { return s == 0; }));
}

}  // namespace
}  // namespace zo::testing
