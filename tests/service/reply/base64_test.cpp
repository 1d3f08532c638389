#include "service/reply/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zo::service {
namespace {

// A plain bit-at-a-time encoder, written independently of the table-driven
// one: six bits per character, then '=' to a multiple of four.
std::string referenceBase64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64, Rfc4648TestVectors) {
  static const struct {
    const char* input;
    const char* expected;
  } kCases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(base64(c.input), c.expected) << c.input;
    EXPECT_EQ(base64Size(std::string(c.input).size()), std::string(c.expected).size()) << c.input;
  }
}

// Every byte value in every position of a group, and every length up to a
// few of the encoder's six-byte steps, so each tail and padding form shows.
TEST(Base64, MatchesReferenceForAllBytesAndLengths) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (int shift = 0; shift < 3; ++shift) {
    std::string rotated = all.substr(shift) + all.substr(0, shift);
    EXPECT_EQ(base64(rotated), referenceBase64(rotated)) << "shift " << shift;
  }
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string input;
    for (std::size_t i = 0; i < length; ++i) input += static_cast<char>(0xFF - 37 * i);
    EXPECT_EQ(base64(input), referenceBase64(input)) << "length " << length;
  }
}

TEST(Base64, EncodeIntoWritesExactlyTheEncodedSize) {
  static const struct {
    const char* input;
  } kCases[] = {{""}, {"a"}, {"ab"}, {"abc"}, {"abcdefg"}};
  for (const auto& c : kCases) {
    const std::string input = c.input;
    const std::size_t size = base64Size(input.size());
    std::string out(size + 8, '#');
    encodeBase64Into(out.data() + 4, input);
    EXPECT_EQ(out.substr(0, 4), "####") << c.input;
    EXPECT_EQ(out.substr(4, size), referenceBase64(input)) << c.input;
    EXPECT_EQ(out.substr(4 + size), "####") << c.input;
  }
}

}  // namespace
}  // namespace zo::service

namespace zo::service {
namespace {

// Every way to cut inputs of every length mod 3 into three parts, empty
// parts included: groups that straddle one cut, and two.
TEST(Base64, PartsEncodeAsTheirConcatenation) {
  for (std::size_t length = 0; length <= 14; ++length) {
    std::string input;
    for (std::size_t i = 0; i < length; ++i) input += static_cast<char>(0x80 + 29 * i);
    const std::string_view whole(input);
    for (std::size_t first = 0; first <= length; ++first) {
      for (std::size_t second = first; second <= length; ++second) {
        const std::string_view parts[] = {whole.substr(0, first), whole.substr(first, second - first),
                                          whole.substr(second)};
        EXPECT_EQ(base64(parts), referenceBase64(input))
            << "length " << length << " cuts " << first << ", " << second;
      }
    }
  }
  EXPECT_EQ(base64(std::span<const std::string_view>()), "");
}

}  // namespace
}  // namespace zo::service
