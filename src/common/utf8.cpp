/*
 * Converts between UTF-8 bytes and code points, with no shared state. Decoding checks each byte it
 * consumes, while the length and counting functions go by bit patterns alone, so they agree with
 * it only on well-formed text.
 */
#include "common/utf8.h"

namespace zo::common {

Utf8Sequence decodeUtf8(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t trail;
  char32_t codePoint;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  const auto available = static_cast<std::size_t>(end - p);
  for (std::size_t i = 1; i <= trail; ++i) {
    // The bounds test must precede the read of p[i]. The offending byte is not consumed: E2 82 41
    // returns length 2, so the caller resumes at 41.
    if (i >= available || p[i] < low || p[i] > high) return {kReplacementCharacter, i, false};
    codePoint = (codePoint << 6) | (p[i] & 0x3F);
    // Only the second byte has a narrowed range; without this reset E0 A0 80 would fail at its
    // third byte.
    low = 0x80;
    high = 0xBF;
  }
  return {codePoint, trail + 1, true};
}

std::size_t utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // F5 to FF also reach this line and yield 1.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example, U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t codePointCount(std::string_view text, std::size_t cap) {
  std::size_t count = 0;
  for (const char c : text) {
    // Testing before counting makes a cap of 0 return 0.
    if (count == cap) break;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace zo::common
