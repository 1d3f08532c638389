#include "base64_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/reply/base64.h"

namespace zo::say {
namespace {

TEST(DecodeBase64, DecodesAndRefuses) {
  using namespace std::string_literals;
  static const struct {
    std::string_view input;
    std::optional<std::string> expected;
  } kCases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"AAD/", "\x00\x00\xFF"s},
      {"+/+/", "\xFB\xFF\xBF"s},
      {"Zg=", std::nullopt},        // length not a multiple of four
      {"Zg", std::nullopt},
      {"Zm9v!A==", std::nullopt},   // outside the alphabet
      {"Zm-v", std::nullopt},       // the URL-safe alphabet is not accepted
      {"Z===", std::nullopt},       // too much padding
      {"Zg==Zg==", std::nullopt},   // padding in the middle
      {"Zm=v", std::nullopt},
      {"Zh==", std::nullopt},       // bits left over under the padding
      {"Zm9=", std::nullopt},
      {"Zm9v\n", std::nullopt},     // no line breaks
  };
  for (const auto& c : kCases) EXPECT_EQ(decodeBase64(c.input), c.expected) << c.input;
}

TEST(DecodeBase64, ReversesTheServicesEncoder) {
  std::string bytes;
  for (int length = 0; length < 300; ++length) {
    EXPECT_EQ(decodeBase64(service::base64(bytes)), bytes) << length;
    bytes.push_back(static_cast<char>(length * 37 + 11));
  }
}

}  // namespace
}  // namespace zo::say
