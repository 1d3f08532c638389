/*
 * Turns UTF-8 text into the bytes one voice reads, in two passes over a byte string and a parallel
 * array of origins. The first pass converts characters to the voice's coding, and the second
 * shortens punctuation runs and splits long tokens. Both passes keep one origin per output byte
 * plus a final one holding the original size, so an edit that adds or drops a byte must do the
 * same to its origin. The word estimate and the coding lookup stand apart and share no state with
 * the passes.
 */
#include "platform/worker/festival_text.h"

#include "platform/worker/flite_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace zo::platform::worker {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Festival's default punctuation, pre-punctuation and single-character
// symbols together.
bool isPunctuation(char c) {
  switch (c) {
    case '"': case '\'': case '`': case '.': case ',': case ':': case ';':
    case '!': case '?': case '(': case ')': case '{': case '}': case '[': case ']':
      return true;
    default:
      return false;
  }
}

bool isMark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// A null name means the text stays UTF-8, and encoded() then creates no encoder.
const char* converterName(FestivalCoding coding) {
  switch (coding) {
    case FestivalCoding::kLatin1: return "ISO-8859-1";
    case FestivalCoding::kLatin2: return "ISO-8859-2";
    case FestivalCoding::kLatin9: return "ISO-8859-15";
    case FestivalCoding::kUtf8: break;
  }
  return nullptr;
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Encodes code points in one of the ISO-8859 sets, or says it cannot.
class SingleByteEncoder {
 public:
  explicit SingleByteEncoder(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    converter_.reset(ucnv_open(name, &status));
    // Without a converter, encode() still passes ASCII, so accented letters fall back to their
    // base letters through decomposition.
    if (U_FAILURE(status)) converter_.reset();
    if (converter_ != nullptr) {
      status = U_ZERO_ERROR;
      // ICU's default callback writes a substitution byte and reports success. Stopping turns a
      // character the set lacks into an error, which encode() reports as 0.
      ucnv_setFromUCallBack(converter_.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
  }

  // The byte for `c`, or 0 when the set has none.
  unsigned char encode(UChar32 c) {
    if (c < 0x80) return static_cast<unsigned char>(c);
    if (converter_ == nullptr) return 0;
    // Two units hold any code point, as a surrogate pair at most; the append macro does no bounds
    // check.
    UChar units[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(units, length, c);
    char out[4];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter_.get());
    const int32_t n = ucnv_fromUChars(converter_.get(), out, sizeof out, units, length, &status);
    if (U_FAILURE(status) || n != 1) return 0;
    return static_cast<unsigned char>(out[0]);
  }

 private:
  std::unique_ptr<UConverter, ConverterClose> converter_;
};

// The text in the voice's coding, with the origin of each byte.
FestivalText encoded(std::string_view text, FestivalCoding coding) {
  FestivalText out;
  out.bytes.reserve(text.size());
  out.origins.reserve(text.size() + 1);
  const char* name = converterName(coding);
  std::optional<SingleByteEncoder> encoder;
  if (name != nullptr) encoder.emplace(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  // The normalizer is a shared ICU instance that must not be deleted. If it is unavailable,
  // characters that do not fit become spaces.
  if (U_FAILURE(status)) nfkd = nullptr;
  icu::UnicodeString decomposition;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto put = [&](char c, std::int32_t origin) {
    out.bytes.push_back(c);
    out.origins.push_back(static_cast<std::uint32_t>(origin));
  };
  // Adjacent characters that cannot be carried share one space, which keeps the origin of the
  // first.
  auto putSpace = [&](std::int32_t origin) {
    if (out.bytes.empty() || out.bytes.back() != ' ') put(' ', origin);
  };
  for (std::int32_t i = 0; i < length;) {
    // Every byte made from a character gets the offset of that character's first byte, even when
    // it expands: the ligature "ﬁ" gives "f" and "i" with the same origin.
    const std::int32_t start = i;
    if (bytes[i] < 0x80) {
      put(static_cast<char>(bytes[i++]), start);
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (!encoder) {
      // UTF-8 voices get the character as it was (U+FFFD for ill-formed).
      char utf8[4];
      std::int32_t n = 0;
      U8_APPEND_UNSAFE(utf8, n, c);
      for (std::int32_t k = 0; k < n; ++k) put(utf8[k], start);
      continue;
    }
    if (unsigned char b = encoder->encode(c); b != 0) {
      put(static_cast<char>(b), start);
      continue;
    }
    bool any = false;
    if (nfkd != nullptr && nfkd->getDecomposition(c, decomposition)) {
      for (std::int32_t j = 0; j < decomposition.length(); j = decomposition.moveIndex32(j, 1)) {
        const UChar32 part = decomposition.char32At(j);
        if (isMark(part)) continue;
        if (unsigned char b = encoder->encode(part); b != 0) {
          put(static_cast<char>(b), start);
          any = true;
        }
      }
    }
    // A combining mark standing alone vanishes without a space, so "e" followed by U+0301 stays
    // one unbroken "e" instead of splitting its word.
    if (!any && !isMark(c)) putSpace(start);
  }
  out.origins.push_back(static_cast<std::uint32_t>(text.size()));
  return out;
}

// Shortens runs of punctuation and cuts long tokens, keeping the origins.
FestivalText bounded(const FestivalText& in, FestivalCoding coding) {
  FestivalText out;
  out.bytes.reserve(in.bytes.size() + in.bytes.size() / kMaxFestivalTokenBytes + 1);
  out.origins.reserve(out.bytes.capacity() + 1);
  // Counts adjacent punctuation of whatever kind, so "?!?!" is a run of 4. Marks past the limit
  // never enter the token and do not count towards its length.
  std::size_t run = 0;
  // The bytes of `in` kept for the token being read, cut when it ends.
  std::vector<std::size_t> token;
  auto emitToken = [&]() {
    std::size_t from = 0;
    // 250 ASCII bytes come out as pieces of 100, 100 and 50. In UTF-8 a piece may be shorter,
    // because its end backs up to a character start; it keeps at least one byte, so the loop
    // always advances.
    while (token.size() - from > kMaxFestivalTokenBytes) {
      // A piece ends between characters: a UTF-8 byte 10xxxxxx continues one.
      std::size_t end = from + kMaxFestivalTokenBytes;
      if (coding == FestivalCoding::kUtf8) {
        while (end > from + 1 && (static_cast<unsigned char>(in.bytes[token[end]]) & 0xC0) == 0x80) --end;
      }
      for (std::size_t k = from; k < end; ++k) {
        out.bytes.push_back(in.bytes[token[k]]);
        out.origins.push_back(in.origins[token[k]]);
      }
      out.bytes.push_back(' ');
      // The added space has no source byte, so it takes the origin of the next piece's first byte,
      // which keeps the origins in order.
      out.origins.push_back(in.origins[token[end]]);
      from = end;
    }
    for (std::size_t k = from; k < token.size(); ++k) {
      out.bytes.push_back(in.bytes[token[k]]);
      out.origins.push_back(in.origins[token[k]]);
    }
    token.clear();
  };
  for (std::size_t i = 0; i < in.bytes.size(); ++i) {
    const char c = in.bytes[i];
    if (isSpace(c)) {
      emitToken();
      out.bytes.push_back(c);
      out.origins.push_back(in.origins[i]);
      run = 0;
      continue;
    }
    run = isPunctuation(c) ? run + 1 : 0;
    if (run <= kMaxFestivalPunctuationRun) token.push_back(i);
  }
  // The last token has no white space after it to trigger its output.
  emitToken();
  out.origins.push_back(in.origins.back());
  return out;
}

}  // namespace

FestivalCoding festivalCoding(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (lower == "iso-8859-1" || lower == "latin1" || lower == "latin-1") return FestivalCoding::kLatin1;
  if (lower == "iso-8859-2" || lower == "latin2" || lower == "latin-2") return FestivalCoding::kLatin2;
  if (lower == "iso-8859-15" || lower == "latin9" || lower == "latin-9") return FestivalCoding::kLatin9;
  return FestivalCoding::kUtf8;
}

std::size_t festivalWords(std::string_view token) {
  std::size_t other = 0;
  std::string ascii;
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    // A UTF-8 character counts at its first byte, a Latin-1 one at its only.
    if (u >= 0x80) {
      if ((u & 0xC0) != 0x80) ++other;
    } else {
      ascii.push_back(c);
    }
  }
  // Rounds up: 1 to 8 characters make one word, 9 make two. A token without ASCII counts as at
  // least one word, even when empty.
  const std::size_t words = (other + 7) / 8;
  return ascii.empty() ? std::max<std::size_t>(words, 1) : words + FliteUtteranceBound::words(ascii);
}

FestivalText festivalText(std::string_view text, FestivalCoding coding) {
  // Conversion comes first because the limits apply to the voice's own bytes: 60 "ä" are 120 bytes
  // in UTF-8 but 60 in ISO-8859-1, so they stay whole there. Spaces put in by conversion also end
  // tokens before lengths are measured.
  return bounded(encoded(text, coding), coding);
}

}  // namespace zo::platform::worker
