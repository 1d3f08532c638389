/*
 * Splits UTF-8 text into words and spreads a stretch of speech over them. wordsAfter gives byte
 * ranges, in the form lettersOf takes; the letter counts then serve wordStarts as weights for
 * dividing the phonemes, or the time when phonemes are too few. The functions share no state, and
 * text positions are byte offsets throughout.
 */
#include "worker/espeak/word_groups.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace zo::worker {

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

UChar32 codePointAt(std::string_view text, std::size_t at, std::size_t* next) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  *next = static_cast<std::size_t>(i);
  return c;
}

// ICU's macros give a negative value for ill-formed UTF-8, which thus counts as no word character.
bool isWordCharacter(UChar32 c) {
  return c >= 0 && (u_isalnum(c) || u_charType(c) == U_NON_SPACING_MARK || u_charType(c) == U_COMBINING_SPACING_MARK);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> wordsAfter(std::string_view text, std::size_t begin,
                                                            std::size_t end) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  end = std::min(end, text.size());
  std::size_t i = begin;
  // What is glued to the text before `begin` belongs to the word there.
  while (i < end && !isAsciiSpace(text[i])) ++i;
  while (i < end) {
    std::size_t next = i;
    const UChar32 c = codePointAt(text, i, &next);
    if (!isWordCharacter(c)) {
      i = next;
      continue;
    }
    // A word starts here if white space or punctuation comes before it; its
    // run goes on over letters, digits and apostrophes between them.
    const std::size_t first = i;
    std::size_t last = next;
    i = next;
    while (i < text.size()) {
      const UChar32 d = codePointAt(text, i, &next);
      if (isWordCharacter(d)) {
        // Only a word character moves the end, so an apostrophe is kept just when one follows:
        // "it's" is a word of four bytes, while "dogs'" ends after the s.
        last = i = next;
      } else if (d == '\'' || d == 0x2019) {
        i = next;
      } else {
        break;
      }
    }
    words.emplace_back(first, last);
    i = last;
    // A run glued to this word's end by punctuation ("fox.", "e-mail")
    // is read with it.
    while (i < end && !isAsciiSpace(text[i])) ++i;
  }
  return words;
}

bool startsWordAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  std::size_t next = at;
  if (!u_isalpha(codePointAt(text, at, &next))) return false;
  if (at == 0) return true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 before;
  // Steps back over a whole code point, so that an accented letter before `at` is seen as a
  // letter.
  U8_PREV(bytes, 0, i, before);
  return !isWordCharacter(before);
}

std::size_t lettersOf(std::string_view text, std::pair<std::size_t, std::size_t> word) {
  std::size_t n = 0;
  for (std::size_t i = word.first; i < word.second && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++n;
  return n;
}

std::vector<std::uint64_t> wordStarts(const std::vector<std::size_t>& letters,
                                      const std::vector<std::uint64_t>& phonemes, std::uint64_t begin,
                                      std::uint64_t end) {
  const std::size_t n = letters.size();
  std::vector<std::uint64_t> starts(n, begin);
  if (n < 2) return starts;
  std::size_t total = 0;
  // Each word weighs at least one, so a word without letters still gets a share and the total is
  // never zero.
  for (std::size_t l : letters) total += std::max<std::size_t>(l, 1);
  // The phonemes from `begin` on (the unit's leading pause is not a word's).
  std::vector<std::uint64_t> sounding;
  for (std::uint64_t p : phonemes)
    if (p >= begin && (end <= begin || p < end)) sounding.push_back(p);
  std::size_t before = 0;
  std::size_t lastIndex = 0;
  for (std::size_t k = 1; k < n; ++k) {
    before += std::max<std::size_t>(letters[k - 1], 1);
    const double share = static_cast<double>(before) / static_cast<double>(total);
    const std::size_t p = sounding.size();
    if (p >= n) {
      auto index = static_cast<std::size_t>(std::lround(share * static_cast<double>(p)));
      // With letters {2, 3} and five phonemes the share is 0.4 and the second word gets index 2.
      // The bounds leave a phoneme for the word before and for each word from k on; p >= n keeps
      // them in order, as std::clamp requires.
      index = std::clamp(index, lastIndex + 1, p - (n - k));
      starts[k] = sounding[index];
      lastIndex = index;
    } else {
      const std::uint64_t span = end > begin ? end - begin : 0;
      // Letters {2, 3} over samples 500 to 1500 put the second word at 900. Without a positive
      // span it starts at `begin`.
      starts[k] = begin + static_cast<std::uint64_t>(std::floor(share * static_cast<double>(span)));
    }
    starts[k] = std::max(starts[k], starts[k - 1]);
  }
  return starts;
}

}  // namespace zo::worker
