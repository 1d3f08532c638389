#include "wire/worker_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zo::wire::protocol {
namespace {

using namespace std::string_literals;

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::string str(const std::string& s) { return le32(static_cast<std::uint32_t>(s.size())) + s; }

// 1.0 and 0.5 as IEEE 754 bit patterns, little-endian.
const std::string kOne = "\x00\x00\x00\x00\x00\x00\xf0\x3f"s;
const std::string kHalf = "\x00\x00\x00\x00\x00\x00\xe0\x3f"s;

// The fields every kSpeak starts with, as the header lays them out.
std::string speakFields(const std::string& identifier, const std::string& text, std::uint32_t sampleRate) {
  return str(identifier) + str(text) + kOne + kHalf + le32(sampleRate);
}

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

}  // namespace
}  // namespace zo::wire::protocol
