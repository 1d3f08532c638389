/*
 * Pins down the byte layout of the worker protocol's frames: speak jobs, their control blocks,
 * holder jobs and marks. Expected payloads are built by hand from small little-endian helpers, so
 * an encoder and decoder that agree on a wrong layout still fail. The round-trip tests compare the
 * encoded bytes first, then the decoded value. The tables of broken payloads check that a decoder
 * takes exactly one whole, valid message.
 */
#include "wire/worker_protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zo::wire::protocol {
namespace {

using namespace std::string_literals;

// Shifts rather than a memory copy, so the bytes are the same on any host: le32(1000) is e8 03 00
// 00.
std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// The length counts bytes and nothing terminates the string: "Hi." becomes 03 00 00 00 and three
// characters.
std::string str(const std::string& s) { return le32(static_cast<std::uint32_t>(s.size())) + s; }

// 1.0 and 0.5 as IEEE 754 bit patterns, little-endian.
const std::string kOne = "\x00\x00\x00\x00\x00\x00\xf0\x3f"s;
// The s suffix is needed: converted from a plain char pointer, the string would end at its first
// NUL and be empty.
const std::string kHalf = "\x00\x00\x00\x00\x00\x00\xe0\x3f"s;

// The fields every kSpeak starts with, as the header lays them out.
std::string speakFields(const std::string& identifier, const std::string& text, std::uint32_t sampleRate) {
  // The two doubles are fixed, so a job compared with this must hold 1.0 and 0.5; being unequal,
  // they also show up a swap.
  return str(identifier) + str(text) + kOne + kHalf + le32(sampleRate);
}

// After the common fields comes a flag: 0 for the whole text, or 1 followed by begin, end and
// flags. A default JobRange is still a range, so it is written as 1 and three zeros, not as 0.
TEST(SpeakFrame, LayoutIsTheDocumentedOne) {
  static const struct {
    const char* what;
    SpeakJob job;
    std::string payload;
  } kCases[] = {
      {"whole text", {"flite:cmu_us_slt", "Hi.", 1.0, 0.5, 0}, speakFields("flite:cmu_us_slt", "Hi.", 0) + le32(0)},
      {"whole text at a rate",
       {"espeak-ng:gmw/en-US", "Hi.", 1.0, 0.5, 48000},
       speakFields("espeak-ng:gmw/en-US", "Hi.", 48000) + le32(0)},
      {"range with marks",
       {"festival:kal_diphone", "One. Two.", 1.0, 0.5, 16000, JobRange{5, 0xffffffffu, kWantMarks}},
       speakFields("festival:kal_diphone", "One. Two.", 16000) + le32(1) + le32(5) + le32(0xffffffffu) +
           le32(kWantMarks)},
      {"empty range",
       {"x:y", "", 1.0, 0.5, 0, JobRange{}},
       speakFields("x:y", "", 0) + le32(1) + le32(0) + le32(0) + le32(0)},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(encodeSpeak(c.job), c.payload) << c.what;
    const std::optional<SpeakJob> decoded = decodeSpeak(c.payload);
    ASSERT_TRUE(decoded) << c.what;
    EXPECT_EQ(*decoded, c.job) << c.what;
  }
}

TEST(SpeakFrame, PayloadsThatAreNotOneWholeJobDoNotDecode) {
  const std::string head = speakFields("flite:cmu_us_slt", "Hi.", 0);
  // Sixteen bytes, a complete range with its flag, so that rows can cut it short, add to it or
  // spoil the text before it.
  const std::string range = le32(1) + le32(0) + le32(4) + le32(0);
  static const struct {
    const char* what;
    std::string payload;
  } kCases[] = {
      {"empty", ""},
      {"garbage", "\x05garbage"},
      {"no range flag", head},
      {"flag cut short", head + "\x00\x00"s},
      {"flag neither 0 nor 1", head + le32(2)},
      {"flag 1 without its range", head + le32(1)},
      {"range cut short", head + range.substr(0, range.size() - 1)},
      {"bytes after the whole text's flag", head + le32(0) + "x"},
      {"bytes after the range", head + range + "x"},
      {"text longer than the payload", str("flite:cmu_us_slt") + le32(1000) + "Hi."},
      {"NUL in the text", speakFields("flite:cmu_us_slt", "Hi\0there."s, 0) + le32(0)},
      {"line feed in the text", speakFields("flite:cmu_us_slt", "Hi\nthere.", 0) + le32(0)},
      {"DEL in the text", speakFields("flite:cmu_us_slt", "Hi\x7fthere.", 0) + range},
  };
  for (const auto& c : kCases) EXPECT_FALSE(decodeSpeak(c.payload)) << c.what;
}

// A holder's job is a speak job and its CPU time: the holder's text is
// shaped for its voice and may hold bytes a speak frame would refuse.
TEST(HolderFrame, IsASpeakJobAndItsCpuTime) {
  HolderJob job;
  // The 0x01 byte is a control, which engine text may not hold; the last check relies on it.
  job.speak = {"", "caf\xe9 \x01", 1.0, 0.5, 16000, JobRange{3, 9, kWantMarks}};
  job.cpuSeconds = 0.5;
  const std::string payload = encodeHolderJob(job);
  EXPECT_EQ(payload, encodeSpeak(job.speak) + kHalf);
  const std::optional<HolderJob> decoded = decodeHolderJob(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, job);
  EXPECT_FALSE(decodeHolderJob(payload.substr(0, payload.size() - 1)));
  EXPECT_FALSE(decodeHolderJob(payload + "x"));
  EXPECT_FALSE(decodeSpeak(encodeSpeak(job.speak))) << "a speak frame takes engine text only";
}

std::string f64(double v) {
  std::string out;
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  return out;
}

// A job with controls ends with their block; one without sends today's bytes.
TEST(SpeakFrame, ControlsFollowTheRangeAsTheHeaderLaysThemOut) {
  // The text is 19 bytes, so the point at 19 below sits at its very end, which is allowed; "two"
  // is 4 to 7 and "three" 8 to 13.
  const std::string text = "One two three four.";
  SpeakJob job{"espeak-ng:gmw/en-US", text, 1.0, 0.5, 0, JobRange{0, kToTheEnd, kWantMarks}};
  const std::string plain = speakFields(job.identifier, text, 0) + le32(1) + le32(0) + le32(kToTheEnd) +
                            le32(kWantMarks);
  // No controls means no block at all, not a block with four zero counts.
  EXPECT_EQ(encodeSpeak(job), plain);
  // Two breaks may share an offset; they keep the order given.
  job.controls.breaks = {{4, 250}, {4, 10}};
  job.controls.spans = {{8, 13, 2.0, 0.5, 0.25}};
  job.controls.points = {{0, 7}, {19, 1}};
  job.controls.phonemes = {{4, 7, "tuː"}};
  // Four counts come first, for breaks, spans, points and phonemes, then the entries in that same
  // order. The 4 before the IPA is its length in bytes: t and u take one each, the length mark
  // two.
  const std::string block = le32(2) + le32(1) + le32(2) + le32(1) + le32(4) + le32(250) + le32(4) + le32(10) +
                            le32(8) + le32(13) + f64(2.0) + f64(0.5) + f64(0.25) + le32(0) + le32(7) + le32(19) +
                            le32(1) + le32(4) + le32(7) + le32(4) + "tuː";
  EXPECT_EQ(encodeSpeak(job), plain + block);
  const std::optional<SpeakJob> decoded = decodeSpeak(plain + block);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, job);
  // A whole text without a range carries controls too.
  job.range.reset();
  const std::string whole = speakFields(job.identifier, text, 0) + le32(0);
  EXPECT_EQ(encodeSpeak(job), whole + block);
  ASSERT_TRUE(decodeSpeak(whole + block));
  EXPECT_EQ(*decodeSpeak(whole + block), job);
}

TEST(SpeakFrame, MalformedControlsDoNotDecode) {
  const std::string text = "One two three.";  // 14 bytes
  // Without a block this is a valid job, so a failure in the table comes from the block added to
  // it.
  const std::string head = speakFields("flite:cmu_us_slt", text, 0) + le32(0);
  auto counts = [](std::uint32_t breaks, std::uint32_t spans, std::uint32_t points, std::uint32_t phonemes = 0) {
    return le32(breaks) + le32(spans) + le32(points) + le32(phonemes);
  };
  auto phonemes = [](std::uint32_t begin, std::uint32_t end, const std::string& ipa) {
    return le32(begin) + le32(end) + le32(static_cast<std::uint32_t>(ipa.size())) + ipa;
  };
  auto span = [](std::uint32_t begin, std::uint32_t end, double rate, double pitch, double volume) {
    return le32(begin) + le32(end) + f64(rate) + f64(pitch) + f64(volume);
  };
  static const struct {
    const char* what;
    std::string block;
  } kCases[] = {
      {"an empty block", counts(0, 0, 0)},
      {"counts cut short", le32(1) + le32(0)},
      {"a break cut short", counts(1, 0, 0) + le32(4)},
      {"bytes after the entries", counts(1, 0, 0) + le32(4) + le32(100) + "x"},
      {"a count past the bytes", counts(1000, 0, 0) + le32(4) + le32(100)},
      {"more entries than the bound", counts(kMaxControlEntries + 1, 0, 0) +
                                          [] {
                                            std::string all;
                                            // Goes one past the bound on purpose, and supplies all
                                            // the bytes the count promises, so the payload is not
                                            // refused for being short.
                                            for (std::size_t i = 0; i <= kMaxControlEntries; ++i)
                                              all += le32(0) + le32(1);
                                            return all;
                                          }()},
      {"a break past the text", counts(1, 0, 0) + le32(15) + le32(100)},
      {"a break too long", counts(1, 0, 0) + le32(4) + le32(kMaxBreakMs + 1)},
      {"breaks longer than their bound together", counts(31, 0, 0) + [] {
         // Each break is within its own bound; it is the sum that is too long, since 30 of them
         // already make kMaxTotalBreakMs.
         std::string all;
         for (int i = 0; i < 31; ++i) all += le32(0) + le32(kMaxBreakMs);
         return all;
       }()},
      {"breaks out of order", counts(2, 0, 0) + le32(8) + le32(1) + le32(4) + le32(1)},
      {"a span past the text", counts(0, 1, 0) + span(4, 15, 1.0, 1.0, 1.0)},
      {"an empty span", counts(0, 1, 0) + span(4, 4, 1.0, 1.0, 1.0)},
      {"a span backwards", counts(0, 1, 0) + span(8, 4, 1.0, 1.0, 1.0)},
      {"overlapping spans", counts(0, 2, 0) + span(0, 8, 1.0, 1.0, 1.0) + span(7, 10, 1.0, 1.0, 1.0)},
      {"spans out of order", counts(0, 2, 0) + span(8, 10, 1.0, 1.0, 1.0) + span(0, 3, 1.0, 1.0, 1.0)},
      {"a rate too fast", counts(0, 1, 0) + span(0, 3, 4.01, 1.0, 1.0)},
      {"a rate too slow", counts(0, 1, 0) + span(0, 3, 0.24, 1.0, 1.0)},
      {"a pitch too high", counts(0, 1, 0) + span(0, 3, 1.0, 4.5, 1.0)},
      {"a pitch of zero", counts(0, 1, 0) + span(0, 3, 1.0, 0.0, 1.0)},
      {"a negative volume", counts(0, 1, 0) + span(0, 3, 1.0, 1.0, -0.1)},
      {"a volume too loud", counts(0, 1, 0) + span(0, 3, 1.0, 1.0, 4.5)},
      {"a rate not a number", counts(0, 1, 0) + span(0, 3, std::nan(""), 1.0, 1.0)},
      {"an infinite volume", counts(0, 1, 0) + span(0, 3, 1.0, 1.0, HUGE_VAL)},
      {"a point past the text", counts(0, 0, 1) + le32(15) + le32(0)},
      {"points out of order", counts(0, 0, 2) + le32(9) + le32(0) + le32(2) + le32(1)},
      {"phonemes past the text", counts(0, 0, 0, 1) + phonemes(4, 15, "ə")},
      {"phonemes over nothing", counts(0, 0, 0, 1) + phonemes(4, 4, "ə")},
      {"phonemes without IPA", counts(0, 0, 0, 1) + phonemes(4, 7, "")},
      {"IPA longer than its bound", counts(0, 0, 0, 1) + phonemes(4, 7, std::string(kMaxPhonemeBytes + 1, 'a'))},
      {"overlapping phonemes", counts(0, 0, 0, 2) + phonemes(0, 5, "a") + phonemes(4, 7, "b")},
      {"IPA cut short", counts(0, 0, 0, 1) + le32(4) + le32(7) + le32(10) + "abc"},
      {"a phoneme count past the bytes", counts(0, 0, 0, 1000) + phonemes(4, 7, "a")},
      {"bytes after the phonemes", counts(0, 0, 0, 1) + phonemes(4, 7, "a") + "x"},
  };
  for (const auto& c : kCases) EXPECT_FALSE(decodeSpeak(head + c.block)) << c.what;
  // Each kind at its bounds decodes.
  const std::string edges = counts(2, 2, 2, 2) + le32(0) + le32(0) + le32(14) + le32(kMaxBreakMs) +
                            span(0, 3, 0.25, 4.0, 0.0) + span(3, 14, 4.0, 0.25, kMaxVolume) + le32(0) + le32(0) +
                            le32(14) + le32(0xffffffffu) + phonemes(0, 3, "w") +
                            phonemes(3, 14, std::string(kMaxPhonemeBytes, 'a'));
  // Limits are inclusive: offsets 0 and 14, a break of 0 or kMaxBreakMs, rate and pitch from 0.25
  // to 4.0, volume from 0 to kMaxVolume. Ends are exclusive, so spans and phonemes may touch at 3,
  // where an overlap of one byte fails above.
  EXPECT_TRUE(decodeSpeak(head + edges));
  std::string longest = counts(30, 0, 0, 0);
  // Equal offsets are in order, so all thirty may sit at 0; one more, as in the table above,
  // fails.
  for (int i = 0; i < 30; ++i) longest += le32(0) + le32(kMaxBreakMs);
  EXPECT_TRUE(decodeSpeak(head + longest)) << "breaks of kMaxTotalBreakMs together";
}

// A holder renders what the worker asks and the worker applies the
// controls to its audio: the holder's frame has no controls block.
TEST(HolderFrame, CarriesNoControls) {
  HolderJob job;
  job.speak = {"", "One two.", 1.0, 0.5, 0, JobRange{0, kToTheEnd, kWantMarks}};
  job.cpuSeconds = 0.5;
  const std::string plain = encodeHolderJob(job);
  job.speak.controls.breaks = {{4, 100}};
  // The break is dropped without an error, so a holder job with controls does not come back equal
  // after decoding.
  EXPECT_EQ(encodeHolderJob(job), plain);
}

TEST(MarksFrame, EachMarkCarriesItsPointIndex) {
  // A sentence, a word and a point: the point covers no text and no time, and only its index, 42,
  // is not zero.
  const std::vector<Mark> marks = {
      {kSentenceMark, 0, 0, 0, 100, 0},
      {kWordMark, 0, 3, 100, 900, 0},
      {kPointMark, 4, 4, 1200, 1200, 42},
  };
  const std::string payload = encodeMarks(marks);
  // A count, then 32 bytes a mark, so 100 in all. Sample positions take eight bytes; the values
  // here fit in the low four, so the high four are written as zero.
  std::string expected = le32(3);
  for (const Mark& m : marks)
    expected += le32(m.kind) + le32(m.textBegin) + le32(m.textEnd) + le32(static_cast<std::uint32_t>(m.sampleBegin)) +
                le32(0) + le32(static_cast<std::uint32_t>(m.sampleEnd)) + le32(0) + le32(m.point);
  EXPECT_EQ(payload, expected);
  const std::optional<std::vector<Mark>> decoded = decodeMarks(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, marks);
  // Dropping four bytes removes just the last mark's index, the field at the end of the entry.
  EXPECT_FALSE(decodeMarks(payload.substr(0, payload.size() - 4))) << "a mark without its index";
}

}  // namespace
}  // namespace zo::wire::protocol
