/*
 * Checks how raw input becomes well-formed UTF-8: inputText drops a leading byte order mark,
 * replaces ill-formed bytes and records how many replacements it made and where the first was.
 * replacedWarning turns that record into a message for the user.
 */
#include "text_input.h"

#include <gtest/gtest.h>

#include <string>

namespace zo::say {
namespace {

TEST(InputText, DropsTheByteOrderMarkAndCountsWhatIsReplaced) {
  static const struct {
    const char* what;
    std::string input;
    std::string text;
    // Counts replacements, not bytes: \xE2\x82 is the valid start of one character and counts
    // once, but \x80 cannot follow \xF0, so the three bytes of \xF0\x80\x80 count one by one.
    std::size_t replaced;
    // A byte offset into the raw input: the mark's three bytes and "Ok " put \xFF at 6.
    std::size_t first;
    bool byteOrderMark;
  } kCases[] = {
      {"UTF-8 stays as it is", "Caf\xC3\xA9 \xF0\x9F\x98\x80.", "Caf\xC3\xA9 \xF0\x9F\x98\x80.", 0, 0, false},
      {"a leading byte order mark is dropped", "\xEF\xBB\xBFHello.", "Hello.", 0, 0, true},
      {"only a leading one", "Hi \xEF\xBB\xBFthere.", "Hi \xEF\xBB\xBFthere.", 0, 0, false},
      {"Latin-1: each byte beyond ASCII one U+FFFD", "Caf\xE9 na\xEFve.", "Caf\xEF\xBF\xBD na\xEF\xBF\xBDve.", 2, 3,
       false},
      {"the first counts from the file's first byte", "\xEF\xBB\xBFOk \xFF", "Ok \xEF\xBF\xBD", 1, 6, true},
      {"a truncated sequence is one", "ab\xE2\x82", "ab\xEF\xBF\xBD", 1, 2, false},
      {"an overlong three-byte sequence is three", "\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3, 0,
       false},
      {"a U+FFFD of the text is not counted", "\xEF\xBF\xBD", "\xEF\xBF\xBD", 0, 0, false},
      {"empty", "", "", 0, 0, false},
  };
  for (const auto& c : kCases) {
    const InputText input = inputText(c.input);
    EXPECT_EQ(input.text, c.text) << c.what;
    EXPECT_EQ(input.replaced, c.replaced) << c.what;
    // Without a replacement there is no first one, so the 0 in the table is not compared.
    if (c.replaced > 0) {
      EXPECT_EQ(input.firstReplaced, c.first) << c.what;
    }
    EXPECT_EQ(input.byteOrderMark, c.byteOrderMark) << c.what;
  }
}

TEST(ReplacedWarning, SaysWhatWasReplaced) {
  EXPECT_EQ(replacedWarning(inputText("Caf\xE9 na\xEFve."), "chapter.txt"),
            "chapter.txt is not UTF-8: replaced 2 ill-formed byte sequences with U+FFFD, the first at byte 3 "
            "(convert it first, e.g. iconv -f LATIN1 -t UTF-8)");
  EXPECT_EQ(replacedWarning(inputText("\xFF"), "standard input"),
            "standard input is not UTF-8: replaced 1 ill-formed byte sequence with U+FFFD, the first at byte 0 "
            "(convert it first, e.g. iconv -f LATIN1 -t UTF-8)");
  // A byte order mark alone is no reason to warn.
  EXPECT_EQ(replacedWarning(inputText("\xEF\xBB\xBFok"), "x"), "");
}

}  // namespace
}  // namespace zo::say
