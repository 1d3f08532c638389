#include "worker/text/token_marks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/text_rules.h"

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

// A character that goes on the word before it: a letter, a mark, a digit,
// or a symbol (an emoji and the joiners and modifiers of its sequence). What
// ends a word is white space and punctuation.
bool continuesWord(UChar32 c) {
  if (c < 0 || common::isTrimmedCodePoint(static_cast<char32_t>(c))) return false;
  switch (u_charType(c)) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
      return false;
    default:
      return true;
  }
}

// Whether a letter lies in [at, limit) before white space: letters of the
// same run without white space that no mark of their own names.
bool letterAhead(std::string_view text, const std::vector<bool>& clusters, std::size_t at, std::size_t limit) {
  while (at < limit && at < text.size()) {
    const UChar32 c = codePointAt(text, at);
    if (c < 0 || common::isTrimmedCodePoint(static_cast<char32_t>(c))) return false;
    if (isLetter(c)) return true;
    ++at;
    while (!clusters[at]) ++at;
  }
  return false;
}

// The mark's span made whole: its ends moved out to the grapheme clusters
// they fall in, then grown to the end of its run of ASCII characters other
// than white space (espeak-ng names only "e" of "e.g.", "U" of "U.S.A.",
// "L" of "L'h\u00f4tel"), and on over the letters beyond ASCII, digits and
// symbols after it, and the punctuation beyond ASCII with such letters
// after it in the run ("L\u2019\u00e9t\u00e9", "bien\u2014d\u00e9j\u00e0"
// where "d\u00e9j\u00e0" has no mark), up to `limit`, where the next word's
// span begins (espeak-ng names only "caf" of "caf\u00e9" in voices without
// the letter, only part of a run of emoji); a span of
// white space alone first moves to the word after it unless the next mark
// begins there; then without white space at either end.
void fit(std::string_view text, const std::vector<bool>& clusters, std::size_t limit, wire::protocol::Mark& m) {
  std::size_t begin = std::min<std::size_t>(m.textBegin, text.size());
  std::size_t end = std::clamp<std::size_t>(m.textEnd, begin, text.size());
  while (begin > 0 && !clusters[begin]) --begin;
  while (!clusters[end]) ++end;
  // A span of white space alone names the word after it, where no mark of
  // its own begins: espeak-ng's places drift after a text it expands ("gut"
  // of "z. B. gut." is named by the space before it).
  if (begin < end && std::all_of(text.begin() + begin, text.begin() + end, isAsciiSpace)) {
    std::size_t word = end;
    while (word < text.size() && isAsciiSpace(text[word])) ++word;
    if (word < limit && word < text.size()) {
      begin = word;
      end = word + 1;
      while (!clusters[end]) ++end;
    }
  }
  while (end > begin && end < text.size() && !isAsciiSpace(text[end - 1])) {
    const auto c = static_cast<unsigned char>(text[end]);
    if (c < 0x80) {
      if (isAsciiSpace(text[end])) break;
      ++end;
      continue;
    }
    if (end >= limit) break;
    const UChar32 next = codePointAt(text, end);
    if (!continuesWord(next) && !letterAhead(text, clusters, end, limit)) break;
    ++end;
    while (!clusters[end]) ++end;
  }
  while (begin < end && isAsciiSpace(text[begin])) ++begin;
  while (end > begin && isAsciiSpace(text[end - 1])) --end;
  m.textBegin = static_cast<std::uint32_t>(begin);
  m.textEnd = static_cast<std::uint32_t>(end);
}

// For each word mark, where the first word mark after it that begins
// further on begins, moved back to the start of its cluster: the text's end
// for the last, and for one that a mark out of the text's order follows.
std::vector<std::size_t> nextWordStarts(std::string_view text, const std::vector<bool>& clusters,
                                        const std::vector<wire::protocol::Mark>& marks) {
  std::vector<std::size_t> limits(marks.size(), text.size());
  std::optional<std::size_t> nextBegin;
  std::size_t nextLimit = text.size();
  for (std::size_t k = marks.size(); k-- > 0;) {
    if (marks[k].kind != wire::protocol::kWordMark) continue;
    const std::size_t begin = std::min<std::size_t>(marks[k].textBegin, text.size());
    std::size_t limit = text.size();
    if (nextBegin && *nextBegin > begin) {
      limit = *nextBegin;
      while (limit > 0 && !clusters[limit]) --limit;
    } else if (nextBegin && *nextBegin == begin) {
      limit = nextLimit;  // the same token's next spoken word
    }
    limits[k] = limit;
    nextBegin = begin;
    nextLimit = limit;
  }
  return limits;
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
  const std::vector<bool> clusters = common::graphemeStarts(text);
  const std::vector<std::size_t> limits = nextWordStarts(text, clusters, marks);
  std::vector<wire::protocol::Mark> joined;
  joined.reserve(marks.size());
  for (std::size_t k = 0; k < marks.size(); ++k) {
    wire::protocol::Mark m = marks[k];
    if (m.kind != wire::protocol::kWordMark) {
      joined.push_back(m);
      continue;
    }
    fit(text, clusters, limits[k], m);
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
