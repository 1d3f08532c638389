#include "worker/festival/festival_text.h"

#include "worker/flite/flite_text.h"
#include "worker/text/token_classes.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace zo::worker {

namespace {

bool isMark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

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
    if (U_FAILURE(status)) converter_.reset();
    if (converter_ != nullptr) {
      status = U_ZERO_ERROR;
      ucnv_setFromUCallBack(converter_.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
  }

  // The byte for `c`, or 0 when the set has none.
  unsigned char encode(UChar32 c) {
    if (c < 0x80) return static_cast<unsigned char>(c);
    if (converter_ == nullptr) return 0;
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

// Conventional transliterations of letters that have no decomposition: the
// German, Scandinavian, Icelandic, Polish and Croatian letters (ß -> ss,
// ø -> o, þ -> th, ł -> l, đ -> d) as they are written where the letter is
// not at hand, and the Cyrillic letters of Serbian, Macedonian, Ukrainian and
// Belarusian as Russian writes them (џ -> дж, љ -> ль, ї -> йи).
struct Transliteration {
  char32_t letter;
  const char32_t* as;
};
constexpr Transliteration kTransliterations[] = {
    {U'ß', U"ss"},  {U'ẞ', U"SS"}, {U'æ', U"ae"}, {U'Æ', U"AE"}, {U'œ', U"oe"}, {U'Œ', U"OE"},
    {U'ø', U"o"},   {U'Ø', U"O"},  {U'þ', U"th"}, {U'Þ', U"Th"}, {U'ð', U"d"},  {U'Ð', U"D"},
    {U'đ', U"d"},   {U'Đ', U"D"},  {U'ł', U"l"},  {U'Ł', U"L"},  {U'ı', U"i"},  {U'ħ', U"h"},
    {U'Ħ', U"H"},   {U'ŋ', U"ng"}, {U'Ŋ', U"Ng"}, {U'ſ', U"s"},
    {U'џ', U"дж"},  {U'Џ', U"Дж"}, {U'ђ', U"дж"}, {U'Ђ', U"Дж"}, {U'ћ', U"ч"},  {U'Ћ', U"Ч"},
    {U'љ', U"ль"},  {U'Љ', U"Ль"}, {U'њ', U"нь"}, {U'Њ', U"Нь"}, {U'ј', U"й"},  {U'Ј', U"Й"},
    {U'ѕ', U"дз"},  {U'Ѕ', U"Дз"}, {U'є', U"е"},  {U'Є', U"Е"},  {U'і', U"и"},  {U'І', U"И"},
    {U'ї', U"йи"},  {U'Ї', U"Йи"}, {U'ґ', U"г"},  {U'Ґ', U"Г"},  {U'ў', U"у"},  {U'Ў', U"У"},
};

const char32_t* transliteration(char32_t c) {
  for (const Transliteration& t : kTransliterations)
    if (t.letter == c) return t.as;
  return nullptr;
}

// A character a voice's letter-to-sound rules are asked about: a letter, a
// letter-like number (Ⅳ) or a combining mark.
bool isLetterLike(UChar32 c) { return u_isalpha(c) || isMark(c) || u_charType(c) == U_LETTER_NUMBER; }

// Whether the voice can say `c` as it is: ASCII reaches every voice's own
// token rules, which Festival's voices are written for.
bool says(char32_t c, const FestivalLetters& letters) { return c < 0x80 || letters.contains(c); }

// `c` as letters the voice covers, each transliterated where it must be, or
// nothing.
std::u32string covered(const std::u32string& parts, const FestivalLetters& letters) {
  std::u32string out;
  for (char32_t p : parts) {
    if (says(p, letters)) {
      out.push_back(p);
      continue;
    }
    const char32_t* as = transliteration(p);
    if (as == nullptr) return {};
    for (const char32_t* q = as; *q != 0; ++q)
      if (!says(*q, letters)) return {};
    out += as;
  }
  return out;
}

// The text in the voice's coding, with the origin of each byte.
FestivalText encoded(std::string_view text, FestivalCoding coding, const FestivalLetters& letters) {
  FestivalText out;
  out.bytes.reserve(text.size());
  out.origins.reserve(text.size() + 1);
  const char* name = converterName(coding);
  std::optional<SingleByteEncoder> encoder;
  if (name != nullptr) encoder.emplace(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) nfkd = nullptr;
  icu::UnicodeString decomposition;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto put = [&](char c, std::int32_t origin) {
    out.bytes.push_back(c);
    out.origins.push_back(static_cast<std::uint32_t>(origin));
  };
  auto putSpace = [&](std::int32_t origin) {
    if (out.bytes.empty() || out.bytes.back() != ' ') put(' ', origin);
  };
  // Puts `c` as the voice's coding has it, or says it cannot.
  auto putEncoded = [&](UChar32 c, std::int32_t origin) {
    if (c < 0x80) {
      put(static_cast<char>(c), origin);
      return true;
    }
    if (!encoder) {
      char utf8[4];
      std::int32_t n = 0;
      U8_APPEND_UNSAFE(utf8, n, c);
      for (std::int32_t k = 0; k < n; ++k) put(utf8[k], origin);
      return true;
    }
    if (unsigned char b = encoder->encode(c); b != 0) {
      put(static_cast<char>(b), origin);
      return true;
    }
    return false;
  };
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    if (bytes[i] < 0x80) {
      put(static_cast<char>(bytes[i++]), start);
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    const std::u32string said = festivalLetter(static_cast<char32_t>(c), letters);
    if (said.empty()) {
      // Nothing the voice can say: a mark goes, and so does a letter inside a
      // word, which stays one word; elsewhere a space keeps words apart.
      const bool afterWord = !out.bytes.empty() && !isTokenSpace(out.bytes.back());
      const bool beforeWord = i < length && !isTokenSpace(static_cast<char>(bytes[i]));
      if (!isMark(c) && !(isLetterLike(c) && afterWord && beforeWord)) putSpace(start);
      continue;
    }
    if (said.size() != 1 || said[0] != static_cast<char32_t>(c)) {
      for (char32_t part : said)
        if (!putEncoded(static_cast<UChar32>(part), start)) putSpace(start);
      continue;
    }
    // UTF-8 voices get the character as it was (U+FFFD for ill-formed).
    if (putEncoded(c, start)) continue;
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
  std::size_t run = 0;
  // The bytes of `in` kept for the token being read, cut when it ends.
  std::vector<std::size_t> token;
  auto emitToken = [&]() {
    std::size_t from = 0;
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
    if (isTokenSpace(c)) {
      emitToken();
      out.bytes.push_back(c);
      out.origins.push_back(in.origins[i]);
      run = 0;
      continue;
    }
    run = isTokenPunctuation(c) ? run + 1 : 0;
    if (run <= kMaxFestivalPunctuationRun) token.push_back(i);
  }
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
  const std::size_t words = (other + 7) / 8;
  return ascii.empty() ? std::max<std::size_t>(words, 1) : words + FliteUtteranceBound::words(ascii);
}

FestivalLetters::FestivalLetters(const std::vector<std::string>& symbols, FestivalCoding coding) {
  const char* name = converterName(coding);
  std::unique_ptr<UConverter, ConverterClose> decoder;
  if (name != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    decoder.reset(ucnv_open(name, &status));
    if (U_FAILURE(status)) decoder.reset();
  }
  for (const std::string& symbol : symbols) {
    if (symbol.empty()) continue;
    UChar32 c = -1;
    if (name == nullptr) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(symbol.data());
      const auto length = static_cast<std::int32_t>(symbol.size());
      std::int32_t i = 0;
      U8_NEXT(bytes, i, length, c);
      if (i != length) c = -1;
    } else if (symbol.size() == 1 && decoder != nullptr) {
      UChar units[2];
      UErrorCode status = U_ZERO_ERROR;
      ucnv_reset(decoder.get());
      const int32_t n = ucnv_toUChars(decoder.get(), units, 2, symbol.data(), 1, &status);
      if (U_SUCCESS(status) && n == 1) c = units[0];
    }
    if (c >= 0) letters_.push_back(static_cast<char32_t>(c));
  }
  std::sort(letters_.begin(), letters_.end());
  letters_.erase(std::unique(letters_.begin(), letters_.end()), letters_.end());
}

bool FestivalLetters::contains(char32_t c) const { return std::binary_search(letters_.begin(), letters_.end(), c); }

std::u32string festivalLetter(char32_t c, const FestivalLetters& letters) {
  const auto u = static_cast<UChar32>(c);
  const bool letter = isLetterLike(u);
  if (says(c, letters) || (letters.empty() && !letter)) return std::u32string(1, c);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString decomposition;
  std::u32string base;
  if (U_SUCCESS(status) && nfkd->getDecomposition(u, decomposition)) {
    for (std::int32_t j = 0; j < decomposition.length(); j = decomposition.moveIndex32(j, 1)) {
      const UChar32 part = decomposition.char32At(j);
      if (!isMark(part)) base.push_back(static_cast<char32_t>(part));
    }
  }
  if (letters.empty()) {
    // Rules that predict from trees take the letters of the voice's
    // language, which are not known here, but none of them the numeral
    // characters (Ⅳ): those become the letters they are written with.
    const bool ascii = !base.empty() && std::all_of(base.begin(), base.end(), [](char32_t p) { return p < 0x80; });
    return u_charType(u) == U_LETTER_NUMBER && ascii ? base : std::u32string(1, c);
  }
  if (isMark(u)) return {};
  if (letter) return covered(base.empty() ? std::u32string(1, c) : base, letters);
  // Not a letter: rules that cover letters fail on it as on one they lack
  // when it stands inside a word (фэм—). A digit of another script is the
  // digit, a compatibility form what it is written with (… -> ...), a
  // typographic quote or dash the ASCII one Festival's tokens strip or read.
  if (u_charType(u) == U_DECIMAL_DIGIT_NUMBER && u_charDigitValue(u) >= 0)
    return std::u32string(1, static_cast<char32_t>(U'0' + u_charDigitValue(u)));
  if (!base.empty()) {
    const std::u32string as = covered(base, letters);
    if (!as.empty()) return as;
  }
  switch (c) {
    case U'\u00AB': case U'\u00BB': case U'\u201C': case U'\u201D': case U'\u201E': case U'\u201F':
      return U"\"";
    case U'\u2018': case U'\u2019': case U'\u201A': case U'\u201B': case U'\u2039': case U'\u203A':
    case U'\u02BC':
      return U"'";
    case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2014': case U'\u2015':
    case U'\u2212':
      return U"-";
    default:
      return {};
  }
}

FestivalText festivalText(std::string_view text, FestivalCoding coding, const FestivalLetters& letters) {
  return bounded(encoded(text, coding, letters), coding);
}

}  // namespace zo::worker
