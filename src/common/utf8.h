// UTF-8 as every process reads and writes it: one sequence decoded by the
// Unicode Standard's table of well-formed bytes, a code point encoded, the
// length a lead byte announces. text_rules builds repair and trimming on
// these; the request reader decodes a line of any length with them.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zo::common {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Sequence {
  char32_t codePoint;  // U+FFFD when ill-formed
  std::size_t length;  // bytes; when ill-formed, the maximal subpart (at least 1)
  bool wellFormed;
};

// The sequence at `p` (p < end). The second byte's range depends on the lead
// (E0, ED, F0 and F4 are narrower), which rules out overlongs, surrogates and
// code points above U+10FFFF; a byte outside its range, or the end, ends the
// maximal subpart before it. So each ill-formed subpart is one U+FFFD, as
// the Unicode Standard recommends and the WHATWG decoder does.
Utf8Sequence decodeUtf8(const unsigned char* p, const unsigned char* end);

// The bytes of the sequence that `lead` begins in well-formed UTF-8 (1 for
// ASCII and for a byte that begins none).
std::size_t utf8SequenceLength(unsigned char lead);

// Appends the UTF-8 of `c` (at most U+10FFFF, not a surrogate).
void appendUtf8(std::string& out, char32_t c);

// The code points of `text`, counted by their lead bytes (every byte that
// does not continue a sequence), up to `cap`.
std::size_t codePointCount(std::string_view text, std::size_t cap = static_cast<std::size_t>(-1));

}  // namespace zo::common
