#include "channel/text_rules.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace zo::channel {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

struct Sequence {
  char32_t codePoint;
  std::size_t length;  // when ill-formed: the maximal subpart, at least 1
  bool wellFormed;
};

// Decodes the sequence at `p` (p < end) by the well-formed byte table of the
// Unicode Standard (Table 3-7). The second byte's range depends on the lead
// (E0, ED, F0 and F4 are narrower), which is what rules out overlongs,
// surrogates and code points above U+10FFFF; a byte outside its range ends
// the maximal subpart before it.
Sequence decodeSequence(const unsigned char* p, const unsigned char* end) {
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
    return {0xFFFD, 1, false};
  }
  const auto available = static_cast<std::size_t>(end - p);
  for (std::size_t i = 1; i <= trail; ++i) {
    if (i >= available || p[i] < low || p[i] > high) return {0xFFFD, i, false};
    codePoint = (codePoint << 6) | (p[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {codePoint, trail + 1, true};
}

// The length of the longest well-formed prefix of `bytes`.
std::size_t validPrefixLength(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    while (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    while (i < size && data[i] < 0x80) ++i;
    if (i == size) break;
    const Sequence s = decodeSequence(data + i, data + size);
    if (!s.wellFormed) return i;
    i += s.length;
  }
  return size;
}

std::size_t codePointCount(std::string_view text, std::size_t cap) {
  std::size_t count = 0;
  for (const char c : text) {
    if (count == cap) break;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// One iterator per thread: creating one loads and compiles the rules, which
// costs far more than counting a typical request's text.
icu::BreakIterator* characterBreaks() {
  thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) created.reset();
    return created;
  }();
  return iterator.get();
}

}  // namespace

bool isValidUtf8(std::string_view bytes) { return validPrefixLength(bytes) == bytes.size(); }

std::string repairUtf8(std::string_view bytes) {
  const std::size_t valid = validPrefixLength(bytes);
  std::string out(bytes.substr(0, valid));
  if (valid == bytes.size()) return out;
  out.reserve(bytes.size() + 16);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = data + bytes.size();
  for (const unsigned char* p = data + valid; p < end;) {
    const Sequence s = decodeSequence(p, end);
    if (s.wellFormed) {
      out.append(reinterpret_cast<const char*>(p), s.length);
    } else {
      out.append(kReplacementUtf8);
    }
    p += s.length;
  }
  return out;
}

bool isTrimmedCodePoint(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimText(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  while (begin < end) {
    const Sequence s = decodeSequence(begin, end);
    if (!s.wellFormed || !isTrimmedCodePoint(s.codePoint)) break;
    begin += s.length;
  }
  while (end > begin) {
    const unsigned char* last = end - 1;
    while (last > begin && end - last < 4 && (*last & 0xC0) == 0x80) --last;
    const Sequence s = decodeSequence(last, end);
    if (!s.wellFormed || last + s.length != end || !isTrimmedCodePoint(s.codePoint)) break;
    end = last;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

std::size_t graphemeCount(std::string_view text, std::size_t cap) {
  if (text.empty() || cap == 0) return 0;
  icu::BreakIterator* breaks = characterBreaks();
  if (breaks == nullptr) return codePointCount(text, cap);

  UErrorCode status = U_ZERO_ERROR;
  UText utf8 = UTEXT_INITIALIZER;
  utext_openUTF8(&utf8, text.data(), static_cast<std::int64_t>(text.size()), &status);
  breaks->setText(&utf8, status);
  std::size_t count = 0;
  if (U_SUCCESS(status)) {
    while (count < cap && breaks->next() != icu::BreakIterator::DONE) ++count;
  } else {
    count = codePointCount(text, cap);
  }

  // The iterator keeps a shallow clone of the text; point it at an empty one
  // so that nothing refers to `text` once it is gone.
  UErrorCode detachStatus = U_ZERO_ERROR;
  UText empty = UTEXT_INITIALIZER;
  utext_openUTF8(&empty, "", 0, &detachStatus);
  breaks->setText(&empty, detachStatus);
  utext_close(&empty);
  utext_close(&utf8);
  return count;
}

bool isUsableText(std::string_view text) {
  return !text.empty() && graphemeCount(text, kMaxTextCharacters + 1) <= kMaxTextCharacters;
}

}  // namespace zo::channel
