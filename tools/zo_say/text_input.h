// The text zo-say is given, made ready to speak: a leading byte order mark
// dropped (it marks the encoding, it is not text), and bytes that are not
// UTF-8 replaced as the service replaces them, with a count, so that zo-say
// can say so rather than speak U+FFFD without a word.
//
// Pure; may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zo::say {

struct InputText {
  std::string text;               // well-formed UTF-8
  std::size_t replaced = 0;       // ill-formed sequences, each now one U+FFFD
  std::size_t firstReplaced = 0;  // byte offset of the first in the input, when replaced > 0
  bool byteOrderMark = false;     // a leading U+FEFF was dropped
};

// `bytes` without a leading UTF-8 byte order mark, and with each ill-formed
// sequence (a maximal subpart, as common::repairUtf8 counts them) replaced
// by U+FFFD.
InputText inputText(std::string_view bytes);

// The warning for standard error when `input` had bytes replaced, naming
// the text as `source` ("chapter.txt", "standard input"), without a line
// feed; empty when nothing was replaced.
std::string replacedWarning(const InputText& input, std::string_view source);

}  // namespace zo::say
