#include "worker/text/token_marks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace zo::worker {

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The code point that starts at `at`, and the one that ends at `at`.
UChar32 codePointAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return -1;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  return c;
}
UChar32 codePointBefore(std::string_view text, std::size_t at) {
  if (at == 0 || at > text.size()) return -1;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_PREV(bytes, 0, i, c);
  return c;
}

bool isLetter(UChar32 c) {
  if (c < 0) return false;
  return u_isalpha(c) || u_charType(c) == U_NON_SPACING_MARK || u_charType(c) == U_COMBINING_SPACING_MARK;
}

// The mark's span grown to the end of its run of ASCII characters other
// than white space (espeak-ng names only "e" of "e.g.", "U" of "U.S.A."),
// without white space at either end.
void fit(std::string_view text, wire::protocol::Mark& m) {
  std::size_t begin = std::min<std::size_t>(m.textBegin, text.size());
  std::size_t end = std::clamp<std::size_t>(m.textEnd, begin, text.size());
  while (end > begin && end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
         !isAsciiSpace(text[end]) && !isAsciiSpace(text[end - 1]))
    ++end;
  while (begin < end && isAsciiSpace(text[begin])) ++begin;
  while (end > begin && isAsciiSpace(text[end - 1])) --end;
  m.textBegin = static_cast<std::uint32_t>(begin);
  m.textEnd = static_cast<std::uint32_t>(end);
}

// Whether `next` speaks more of the token that `word` speaks.
bool sameToken(std::string_view text, const wire::protocol::Mark& word, const wire::protocol::Mark& next) {
  if (next.textBegin < word.textEnd && next.textEnd > word.textBegin) return true;
  if (next.textBegin < word.textEnd) return false;
  if (next.textBegin == word.textEnd)
    return !(isLetter(codePointBefore(text, word.textEnd)) && isLetter(codePointAt(text, next.textBegin)));
  for (std::size_t i = word.textEnd; i < next.textBegin; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || isAsciiSpace(static_cast<char>(c))) return false;
  }
  return true;
}

}  // namespace

void joinTokenWords(std::string_view text, std::vector<wire::protocol::Mark>& marks) {
  std::vector<wire::protocol::Mark> joined;
  joined.reserve(marks.size());
  for (wire::protocol::Mark m : marks) {
    if (m.kind != wire::protocol::kWordMark) {
      joined.push_back(m);
      continue;
    }
    fit(text, m);
    if (!joined.empty() && joined.back().kind == wire::protocol::kWordMark && sameToken(text, joined.back(), m)) {
      wire::protocol::Mark& word = joined.back();
      word.textBegin = std::min(word.textBegin, m.textBegin);
      word.textEnd = std::max(word.textEnd, m.textEnd);
      word.sampleBegin = std::min(word.sampleBegin, m.sampleBegin);
      word.sampleEnd = std::max(word.sampleEnd, m.sampleEnd);
      continue;
    }
    joined.push_back(m);
  }
  marks = std::move(joined);
}

}  // namespace zo::worker
