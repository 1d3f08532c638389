/*
 * Holds the WAV image of 16-bit mono samples to one byte layout, whether it comes as a header
 * alone, as the whole image, as base64 text or as text from a stream fed in parts. The image is
 * compared with bytes written out by hand, and the base64 forms are then compared with base64 of
 * that image. A rate or sample count that the 32-bit header fields cannot hold gives an empty
 * optional. A stream takes its appends first and then finish, which also empties it for the next
 * image.
 */
#include "service/reply/wav_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/reply/base64.h"

namespace zo::service {
namespace {

// The expected image, spelled out field by field in little-endian bytes.
std::string le32(std::uint32_t v) {
  // The braces make a string of exactly four characters, so zero bytes stay in it. 22050 is 0x5622
  // and gives 22 56 00 00.
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

// The sizes and the byte rate are passed in rather than worked out here, so a row states them
// independently of the code under test.
std::string expectedHeader(std::uint32_t riffSize, std::uint32_t rate, std::uint32_t byteRate,
                           std::uint32_t dataSize) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside these literals; as plain C strings they would end at
  // the first one. The fixed fields are PCM format 1 with one channel, then 2 bytes per frame and
  // 16 bits per sample.
  return "RIFF"s + le32(riffSize) + "WAVE" + "fmt " + le32(16) + "\x01\x00\x01\x00"s + le32(rate) +
         le32(byteRate) + "\x02\x00\x10\x00"s + "data" + le32(dataSize);
}

// Used on both sides of a comparison so that a mismatch prints as readable bytes.
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Taking each byte as unsigned keeps b >> 4 within 0 to 15; a negative char such as 0xAC would
  // index outside the digits.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

TEST(WavData, HeaderAndSamplesByteForByte) {
  using namespace std::string_literals;
  // The rows for 22050 and for the highest rate are raw bytes, so they check the layout without
  // help from expectedHeader. At 22050 the byte rate is 44100, 0xAC44, stored as 44 AC 00 00. At
  // 2^31 - 1 it is 0xFFFFFFFE, which still fits its field.
  static const struct {
    const char* name;
    std::vector<std::int16_t> samples;
    std::int64_t rate;
    std::string expected;
  } kCases[] = {
      {"empty at 22050", {}, 22050,
       "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xAC\0\0\x02\0\x10\0data\0\0\0\0"s},
      {"one sample -1", {-1}, 22050,
       "RIFF\x26\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xAC\0\0\x02\0\x10\0data\x02\0\0\0\xFF\xFF"s},
      {"-2 and 258 in order", {-2, 258}, 16000,
       expectedHeader(40, 16000, 32000, 4) + "\xFE\xFF\x02\x01"s},
      {"extremes", {-32768, 32767, 0, 1}, 8000,
       expectedHeader(44, 8000, 16000, 8) + "\x00\x80\xFF\x7F\x00\x00\x01\x00"s},
      {"rate 0", {}, 0, expectedHeader(36, 0, 0, 0)},
      {"rate 2^31 - 1", {}, kMaxWavRate,
       "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\xFF\xFF\xFF\x7F\xFE\xFF\xFF\xFF\x02\0\x10\0data\0\0\0\0"s},
  };
  for (const auto& c : kCases) {
    std::optional<std::string> wav = wavData(c.samples, c.rate);
    ASSERT_TRUE(wav.has_value()) << c.name;
    EXPECT_EQ(hex(*wav), hex(c.expected)) << c.name;
  }
}

TEST(WavData, LeavesSamplesUnchanged) {
  const std::vector<std::int16_t> samples = {1, -1, 300};
  // Taken before the call, so that a write to the samples would show as a difference.
  const std::vector<std::int16_t> copy = samples;
  ASSERT_TRUE(wavData(samples, 22050).has_value());
  EXPECT_EQ(samples, copy);
}

TEST(WavData, RefusesRatesOutsideTheHeader) {
  // One past the highest rate would need a byte rate of 2^32, which 32 bits cannot hold. 2^32
  // itself would become the acceptable rate 0 if it were narrowed before the check.
  static const struct {
    std::int64_t rate;
  } kCases[] = {{kMaxWavRate + 1}, {std::int64_t{1} << 32}, {-1}, {INT64_MIN}, {INT64_MAX}};
  const std::vector<std::int16_t> samples = {1, 2};
  for (const auto& c : kCases) {
    EXPECT_FALSE(wavData(samples, c.rate).has_value()) << c.rate;
    EXPECT_FALSE(wavHeader(samples.size(), c.rate).has_value()) << c.rate;
  }
}

// The count bound is checked on wavHeader, which takes only the count, so
// the largest image need not be built.
TEST(WavData, HeaderAtTheSampleCountBound) {
  // The RIFF size is 36 plus two bytes per sample, so the largest count is 2^31 - 19, giving
  // 0xFFFFFFFE. One more sample would give 2^32 and wrap to 0, and 2^31 samples would wrap the
  // data size itself to 0.
  static const struct {
    std::uint64_t count;
    bool fits;
    std::uint32_t riffSize;
  } kCases[] = {
      {0, true, 36},
      {kMaxWavSamples - 1, true, 0xFFFFFFFCu},
      {kMaxWavSamples, true, 0xFFFFFFFEu},
      {kMaxWavSamples + 1, false, 0},
      {std::uint64_t{1} << 31, false, 0},
      {UINT64_MAX, false, 0},
  };
  for (const auto& c : kCases) {
    auto header = wavHeader(c.count, 22050);
    ASSERT_EQ(header.has_value(), c.fits) << c.count;
    if (!c.fits) continue;
    std::string bytes(header->begin(), header->end());
    // The data size is the RIFF size less the 36 header bytes that it also counts.
    EXPECT_EQ(hex(bytes), hex(expectedHeader(c.riffSize, 22050, 44100, c.riffSize - 36))) << c.count;
  }
}

// wavData checks the count before it reads a sample, so a span that claims
// more samples than the bound, over a one-sample buffer, is refused without
// being read (the address sanitizer build would catch a read past it).
TEST(WavData, RefusesTooManySamplesBeforeReading) {
  static const std::int16_t kOne[1] = {7};
  // 2^40 has only zeros in its low 32 bits, so a count narrowed too early would pass for an empty
  // span.
  static const struct {
    std::size_t count;
  } kCases[] = {{kMaxWavSamples + 1}, {std::size_t{1} << 40}};
  for (const auto& c : kCases) {
    std::span<const std::int16_t> claimed(kOne, c.count);
    EXPECT_FALSE(wavData(claimed, 22050).has_value()) << c.count;
  }
}

}  // namespace
}  // namespace zo::service

namespace zo::service {
namespace {

TEST(WavData, Base64OfTheImageWithoutBuildingIt) {
  std::vector<std::int16_t> samples;
  // The image is 44 + 2n bytes long, so n = 0, 1, 2 leaves 2, 1 and 0 bytes over after whole
  // groups of three. Going up to 7 meets each kind of padding at least twice.
  for (int n = 0; n <= 7; ++n) {
    for (std::int64_t rate : {std::int64_t{0}, std::int64_t{8000}, std::int64_t{22050}, kMaxWavRate}) {
      EXPECT_EQ(wavBase64(samples, rate), base64(*wavData(samples, rate))) << n << " at " << rate;
    }
    // Added after the checks, so that n is the number of samples while they run.
    samples.push_back(static_cast<std::int16_t>(-1 - 1000 * n));
  }
  EXPECT_FALSE(wavBase64(samples, kMaxWavRate + 1));
  EXPECT_FALSE(wavBase64(samples, -1));
}

std::string joined(const std::optional<std::vector<std::string>>& pieces) {
  std::string text;
  // value() throws for a refused image, which fails the test instead of reading an empty optional.
  for (const std::string& piece : pieces.value()) text += piece;
  return text;
}

// Appends of every split (empty ones included) end at every offset of a
// base64 group, the header's shared last group among them.
TEST(WavBase64Stream, GivesTheImageOfItsSamplesHoweverTheyCome) {
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 11; ++i) samples.push_back(static_cast<std::int16_t>(0x8001 + 4099 * i));
  const std::span<const std::int16_t> all(samples);
  // With a <= b the three parts cover the samples in order, and any of them may be empty.
  for (std::size_t a = 0; a <= all.size(); ++a) {
    for (std::size_t b = a; b <= all.size(); ++b) {
      WavBase64Stream stream;
      for (auto part : {all.subspan(0, a), all.subspan(a, b - a), all.subspan(b)}) stream.append(part);
      EXPECT_EQ(stream.sampleCount(), all.size());
      EXPECT_EQ(joined(stream.finish(16000)), base64(*wavData(samples, 16000))) << a << ", " << b;
      // Finished, it starts again empty.
      EXPECT_EQ(joined(stream.finish(8000)), base64(*wavData({}, 8000))) << a << ", " << b;
    }
  }
  // Past the first pieces of text, in appends of odd sizes.
  std::vector<std::int16_t> many(3 * WavBase64Stream::kMaxPieceText / 4);
  // The vector holds 3/4 of kMaxPieceText samples, so 1.5 times that many bytes and twice that
  // many base64 characters. With the header added, the text cannot fit in two pieces of that
  // length.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int16_t>(i * 7919);
  WavBase64Stream stream;
  // 4099 samples are 8198 bytes, two more than a multiple of three, so successive appends start at
  // different offsets in a base64 group.
  for (std::size_t at = 0; at < many.size(); at += 4099)
    stream.append(std::span<const std::int16_t>(many).subspan(at, std::min<std::size_t>(4099, many.size() - at)));
  std::optional<std::vector<std::string>> pieces = stream.finish(22050);
  ASSERT_TRUE(pieces);
  EXPECT_GT(pieces->size(), 2u);
  EXPECT_EQ(joined(pieces), *wavBase64(many, 22050));

  // A refused finish drops the samples as well, so they cannot leak into the next image.
  WavBase64Stream refused;
  refused.append(all);
  EXPECT_FALSE(refused.finish(-1));
  EXPECT_EQ(refused.sampleCount(), 0u);
}

}  // namespace
}  // namespace zo::service
