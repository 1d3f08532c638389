/*
 * Checks that espeakText overwrites each emoji skin tone modifier with as many spaces as it has
 * bytes and leaves the bytes around it alone. One table drives the test: each input goes through
 * the function once, and both the text and its length are compared.
 */
#include "worker/espeak/espeak_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zo::worker {
namespace {

TEST(EspeakText, ModifiersBecomeSpacesByteForByte) {
  static const struct {
    const char* name;
    std::string input;
    std::string expected;
  } kCases[] = {
      {"thumbs up, medium skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D    "},
      {"lightest and darkest tones", "a\xF0\x9F\x8F\xBB b\xF0\x9F\x8F\xBF.", "a     b    ."},
      {"two in a row", "\xF0\x9F\x8F\xBC\xF0\x9F\x8F\xBE", "        "},
      {"in a ZWJ sequence", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xE2\x80\x8D\xE2\x99\x82",
       "\xF0\x9F\x91\x8D    \xE2\x80\x8D\xE2\x99\x82"},
      // U+1F3FA (amphora) and U+1F400 (rat) are next to the modifiers, and no modifiers.
      {"neighbours stay", "\xF0\x9F\x8F\xBA\xF0\x9F\x90\x80", "\xF0\x9F\x8F\xBA\xF0\x9F\x90\x80"},
      {"an emoji alone stays", "\xF0\x9F\x91\x8D ok", "\xF0\x9F\x91\x8D ok"},
      {"a cut modifier at the end stays", "x\xF0\x9F\x8F", "x\xF0\x9F\x8F"},
      {"plain text stays", "Hello, world.", "Hello, world."},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    const std::string out = espeakText(c.input);
    EXPECT_EQ(out, c.expected) << c.name;
    // Four bytes must become four spaces: a single one would shift what follows by three bytes,
    // and an offset into the result would no longer fit the input.
    EXPECT_EQ(out.size(), c.input.size()) << c.name;
  }
}

}  // namespace
}  // namespace zo::worker
