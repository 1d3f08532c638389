#include "common/text_rules.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/utf8.h"

namespace zo::common {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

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
    const Utf8Sequence s = decodeUtf8(data + i, data + size);
    if (!s.wellFormed) return i;
    i += s.length;
  }
  return size;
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

// How a code point's compatibility decomposition begins and ends: the
// non-starters (canonical combining class other than 0) it leads and trails
// with, and whether it is made of nothing else.
struct NonStarters {
  std::size_t leading = 0;
  std::size_t trailing = 0;
  bool only = false;
};

NonStarters nonStarters(char32_t c, const icu::Normalizer2& nfkd, icu::UnicodeString& scratch) {
  // Below U+00A0 nothing decomposes and everything is a starter.
  if (c < 0xA0) return {};
  if (!nfkd.getDecomposition(static_cast<UChar32>(c), scratch)) {
    if (nfkd.getCombiningClass(static_cast<UChar32>(c)) == 0) return {};
    return {1, 1, true};
  }
  NonStarters n;
  std::size_t length = 0;
  bool leading = true;
  for (std::int32_t i = 0; i < scratch.length(); i = scratch.moveIndex32(i, 1)) {
    ++length;
    if (nfkd.getCombiningClass(scratch.char32At(i)) != 0) {
      if (leading) ++n.leading;
      ++n.trailing;
    } else {
      leading = false;
      n.trailing = 0;
    }
  }
  n.only = length > 0 && n.leading == length;
  return n;
}

const icu::Normalizer2* compatibilityDecomposition() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  return U_SUCCESS(status) ? nfkd : nullptr;
}

// Counts the characters of a text one grapheme cluster at a time.
class CharacterTally {
 public:
  explicit CharacterTally(const icu::Normalizer2* nfkd) : nfkd_(nfkd) {}

  // Adds the cluster of bytes [p, end), which are decoded as UTF-8.
  void addCluster(const unsigned char* p, const unsigned char* end) {
    std::size_t codePoints = 0;
    std::size_t joiners = 0;
    while (p < end) {
      if (*p < 0x80) {
        // ASCII: a starter that decomposes to nothing else.
        ++p;
        ++codePoints;
        run_ = 0;
        continue;
      }
      const Utf8Sequence s = decodeUtf8(p, end);
      p += s.length;
      ++codePoints;
      if (nfkd_ == nullptr) continue;
      // Unicode's stream-safe text process (UAX #15): a grapheme joiner goes
      // before a code point that would make the run of non-starters longer
      // than 30; the joiner, a starter, ends the run.
      const NonStarters n = nonStarters(s.codePoint, *nfkd_, scratch_);
      if (run_ + n.leading > kMaxNonStartersPerCharacter) {
        ++joiners;
        run_ = 0;
      }
      run_ = n.only ? run_ + n.leading : n.trailing;
    }
    const std::size_t bySpan =
        (codePoints + kMaxCodePointsPerCharacter - 1) / kMaxCodePointsPerCharacter;
    count_ += std::max<std::size_t>(1 + joiners, bySpan);
  }

  std::size_t count() const { return count_; }

 private:
  const icu::Normalizer2* nfkd_;
  icu::UnicodeString scratch_;
  std::size_t run_ = 0;  // non-starters in a row so far
  std::size_t count_ = 0;
};

// The iterator keeps a shallow clone of the text it was given; pointing it
// at an empty one leaves nothing that refers to a text that is gone.
void detachText(icu::BreakIterator& breaks) {
  UErrorCode status = U_ZERO_ERROR;
  UText empty = UTEXT_INITIALIZER;
  utext_openUTF8(&empty, "", 0, &status);
  breaks.setText(&empty, status);
  utext_close(&empty);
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
    const Utf8Sequence s = decodeUtf8(p, end);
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
    const Utf8Sequence s = decodeUtf8(begin, end);
    if (!s.wellFormed || !isTrimmedCodePoint(s.codePoint)) break;
    begin += s.length;
  }
  while (end > begin) {
    const unsigned char* last = end - 1;
    while (last > begin && end - last < 4 && (*last & 0xC0) == 0x80) --last;
    const Utf8Sequence s = decodeUtf8(last, end);
    if (!s.wellFormed || last + s.length != end || !isTrimmedCodePoint(s.codePoint)) break;
    end = last;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

std::size_t characterCount(std::string_view text, std::size_t cap) {
  if (text.empty() || cap == 0) return 0;
  // ASCII, as long texts in English are, needs none of the rules: each
  // byte is a character, except that a CR and the LF after it make one.
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  if (bits < 0x80) {
    std::size_t count = text.size();
    for (std::size_t i = 1; i < text.size(); ++i) count -= text[i - 1] == '\r' && text[i] == '\n';
    return std::min(count, cap);
  }
  // No counted character spans more than kMaxCodePointsPerCharacter code
  // points, so a text with more than cap times that many counts `cap` at
  // least: the rest of it need not be looked at.
  const std::size_t spanned = cap > SIZE_MAX / kMaxCodePointsPerCharacter
                                  ? SIZE_MAX
                                  : cap * kMaxCodePointsPerCharacter;
  if (codePointCount(text, spanned + 1) > spanned) return cap;

  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = data + text.size();
  CharacterTally tally(compatibilityDecomposition());
  icu::BreakIterator* breaks = characterBreaks();
  if (breaks == nullptr) {
    // Without ICU's rules, every code point is a cluster of its own.
    for (const unsigned char* p = data; p < end && tally.count() < cap;) {
      const std::size_t length = decodeUtf8(p, end).length;
      tally.addCluster(p, p + length);
      p += length;
    }
    return std::min(tally.count(), cap);
  }

  UErrorCode status = U_ZERO_ERROR;
  UText utf8 = UTEXT_INITIALIZER;
  utext_openUTF8(&utf8, text.data(), static_cast<std::int64_t>(text.size()), &status);
  breaks->setText(&utf8, status);
  if (U_SUCCESS(status)) {
    // With a UTF-8 UText the boundaries are byte offsets.
    std::int32_t from = 0;
    for (std::int32_t to = breaks->next(); to != icu::BreakIterator::DONE && tally.count() < cap;
         to = breaks->next()) {
      tally.addCluster(data + from, data + to);
      from = to;
    }
  } else {
    for (const unsigned char* p = data; p < end && tally.count() < cap;) {
      const std::size_t length = decodeUtf8(p, end).length;
      tally.addCluster(p, p + length);
      p += length;
    }
  }

  detachText(*breaks);
  utext_close(&utf8);
  return std::min(tally.count(), cap);
}

std::vector<bool> graphemeStarts(std::string_view text) {
  std::vector<bool> starts(text.size() + 1, false);
  starts[text.size()] = true;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = data + text.size();
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText utf8 = UTEXT_INITIALIZER;
  if (breaks != nullptr) {
    utext_openUTF8(&utf8, text.data(), static_cast<std::int64_t>(text.size()), &status);
    breaks->setText(&utf8, status);
  }
  if (breaks != nullptr && U_SUCCESS(status)) {
    // With a UTF-8 UText the boundaries are byte offsets.
    for (std::int32_t at = breaks->first(); at != icu::BreakIterator::DONE; at = breaks->next())
      if (static_cast<std::size_t>(at) <= text.size()) starts[static_cast<std::size_t>(at)] = true;
  } else {
    for (const unsigned char* p = data; p < end; p += decodeUtf8(p, end).length) starts[p - data] = true;
  }
  if (breaks != nullptr) {
    detachText(*breaks);
    utext_close(&utf8);
  }
  return starts;
}

bool isUsableText(std::string_view text, std::size_t maxCharacters) {
  return !text.empty() && characterCount(text, maxCharacters + 1) <= maxCharacters;
}

}  // namespace zo::common
