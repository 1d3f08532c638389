#include "wire/engine_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zo::wire {
namespace {

using namespace std::string_literals;

// What the service sent and what the worker gave the engines, before the two
// were one function: controls and DEL become spaces, byte for byte, and
// nothing else changes.
TEST(EngineText, ReplacesControlsAndKeepsEverythingElse) {
  static const struct {
    std::string input;
    std::string output;
  } kCases[] = {
      {"", ""},
      {"Hello, world.", "Hello, world."},
      {"tab\tline\nreturn\rvt\vff\f", "tab line return vt ff "},
      {"a\0b"s, "a b"},
      {"\0"s, " "},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
       "                          "},
      {"bell\x07 escape\x1b[31m red\x1b[0m", "bell  escape [31m red [0m"},
      // DEL: the worker replaced it, the service did not.
      {"Stop.\x7fNext\x7f\x7f.", "Stop. Next  ."},
      {" ~", " ~"},
      // Markup is read as characters: nothing here is an engine's command.
      {"<speak>Hi &amp; <b>bold</b></speak>", "<speak>Hi &amp; <b>bold</b></speak>"},
      {"[[h@'loU]] {x} (y) \\ \"q\" 'r'", "[[h@'loU]] {x} (y) \\ \"q\" 'r'"},
      // UTF-8, and the C1 controls and separators it encodes, stay.
      {"caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x98\x80"},
      {"next\xc2\x85line\xe2\x80\xa8sep\xc2\xa0nbsp", "next\xc2\x85line\xe2\x80\xa8sep\xc2\xa0nbsp"},
      // Bad UTF-8 that the request loop repaired to U+FFFD, and bytes that
      // were never repaired: both pass as they are.
      {"bad \xef\xbf\xbd\xef\xbf\xbd end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"\xff\xfe\x80\xc3", "\xff\xfe\x80\xc3"},
      {"\xc3\n\xa9", "\xc3 \xa9"},
  };
  for (const auto& c : kCases) {
    const std::string cleaned = engineText(c.input);
    EXPECT_EQ(cleaned, c.output) << c.input;
    EXPECT_EQ(isEngineText(c.input), c.input == c.output) << c.input;
    EXPECT_TRUE(isEngineText(cleaned)) << c.input;
  }
}

}  // namespace
}  // namespace zo::wire
