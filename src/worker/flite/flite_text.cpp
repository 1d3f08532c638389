#include "worker/flite/flite_text.h"

#include "worker/text/token_classes.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zo::worker {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The ASCII that a character outside ASCII is spoken as when it has no
// compatibility decomposition, or "" when it has none.
const char* asciiSpelling(char32_t c) {
  switch (c) {
    // Quotes and apostrophes; flite reads U+2019 itself, but not the others.
    case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2032: case 0x02BC: case 0x2039:
    case 0x203A:
      return "'";
    case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033: case 0x00AB: case 0x00BB:
      return "\"";
    // Hyphens, dashes and the minus sign.
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212:
      return "-";
    case 0x2044:  // the fraction slash of ½
      return "/";
    // Latin letters without a decomposition.
    case 0x00C6: return "AE";
    case 0x00E6: return "ae";
    case 0x0152: return "OE";
    case 0x0153: return "oe";
    case 0x00D8: return "O";
    case 0x00F8: return "o";
    case 0x00DF: return "ss";
    case 0x1E9E: return "SS";
    case 0x00D0: return "D";
    case 0x00F0: return "d";
    case 0x00DE: return "Th";
    case 0x00FE: return "th";
    case 0x0141: return "L";
    case 0x0142: return "l";
    case 0x0110: return "D";
    case 0x0111: return "d";
    case 0x0126: return "H";
    case 0x0127: return "h";
    case 0x0131: return "i";
    case 0x014A: return "NG";
    case 0x014B: return "ng";
    case 0x0166: return "T";
    case 0x0167: return "t";
    case 0x0192: return "f";
    default:
      return "";
  }
}

bool isMark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Appends what flite should read for one code point that is not ASCII (or
// that a decomposition gave). Anything it cannot say becomes one space, and
// runs of those one space only.
void appendSpoken(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  if (isMark(c)) return;
  const char* spelling = asciiSpelling(c);
  if (*spelling != '\0') {
    out += spelling;
  } else if (out.empty() || out.back() != ' ') {
    out.push_back(' ');
  }
}

// `text` in ASCII; origins gets, for each byte given, the offset in `text`
// of the character it came from.
std::string asciiText(std::string_view text, std::vector<std::uint32_t>& origins) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) nfkd = nullptr;
  std::string out;
  out.reserve(text.size());
  icu::UnicodeString decomposition;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const auto from = static_cast<std::uint32_t>(i);
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char>(bytes[i++]));
      origins.push_back(from);
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (nfkd != nullptr && nfkd->getDecomposition(c, decomposition)) {
      for (std::int32_t j = 0; j < decomposition.length(); j = decomposition.moveIndex32(j, 1))
        appendSpoken(out, static_cast<char32_t>(decomposition.char32At(j)));
    } else {
      appendSpoken(out, static_cast<char32_t>(c));
    }
    origins.resize(out.size(), from);
  }
  return out;
}

bool isAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Longer than nearly every English word.
constexpr std::size_t kMaxWordLetters = 16;

enum class CharClass { kLetter, kDigit, kOther };

CharClass classOf(char c) {
  if (isLetter(c)) return CharClass::kLetter;
  if (isDigit(c)) return CharClass::kDigit;
  return CharClass::kOther;
}

// Where to end a piece of the long token starting at `from` in `token`:
// the last change of class within the second half of the longest piece, or
// the longest piece.
std::size_t pieceEnd(std::string_view token, std::size_t from) {
  const std::size_t limit = from + kMaxFliteTokenBytes;
  for (std::size_t at = limit; at > from + kMaxFliteTokenBytes / 2; --at)
    if (classOf(token[at - 1]) != classOf(token[at])) return at;
  return limit;
}

// A token, and the origins of its bytes.
struct Token {
  std::string bytes;
  std::vector<std::uint32_t> origins;
};

void appendToken(FliteText& out, const Token& token) {
  std::size_t from = 0;
  const std::string_view bytes(token.bytes);
  while (bytes.size() - from > kMaxFliteTokenBytes) {
    const std::size_t end = pieceEnd(bytes, from);
    out.bytes.append(bytes.substr(from, end - from));
    out.origins.insert(out.origins.end(), token.origins.begin() + static_cast<std::ptrdiff_t>(from),
                       token.origins.begin() + static_cast<std::ptrdiff_t>(end));
    out.bytes.push_back(' ');
    out.origins.push_back(token.origins[end]);
    from = end;
  }
  out.bytes.append(bytes.substr(from));
  out.origins.insert(out.origins.end(), token.origins.begin() + static_cast<std::ptrdiff_t>(from), token.origins.end());
}

// Shortens runs of punctuation and cuts long tokens; `origins` are those of
// `text`'s bytes.
FliteText boundedTokens(std::string_view text, const std::vector<std::uint32_t>& origins, std::size_t size) {
  FliteText out;
  out.bytes.reserve(text.size() + text.size() / kMaxFliteTokenBytes + 1);
  out.origins.reserve(out.bytes.capacity() + 1);
  Token token;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isTokenSpace(c)) {
      appendToken(out, token);
      token = {};
      out.bytes.push_back(c);
      out.origins.push_back(origins[i]);
      run = 0;
      continue;
    }
    run = isTokenPunctuation(c) ? run + 1 : 0;
    if (run <= kMaxFlitePunctuationRun) {
      token.bytes.push_back(c);
      token.origins.push_back(origins[i]);
    }
  }
  appendToken(out, token);
  out.origins.push_back(static_cast<std::uint32_t>(size));
  return out;
}

}  // namespace

FliteText fliteShaped(std::string_view text) {
  std::vector<std::uint32_t> origins;
  origins.reserve(text.size());
  if (isAscii(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) origins.push_back(static_cast<std::uint32_t>(i));
    return boundedTokens(text, origins, text.size());
  }
  const std::string ascii = asciiText(text, origins);
  return boundedTokens(ascii, origins, text.size());
}

std::string fliteText(std::string_view text) { return fliteShaped(text).bytes; }

std::size_t FliteUtteranceBound::words(std::string_view token) {
  std::size_t words = 0;
  for (std::size_t i = 0; i < token.size();) {
    const char c = token[i];
    if (isLetter(c)) {
      std::size_t end = i;
      bool vowel = false;
      bool lower = false;
      for (; end < token.size() && isLetter(token[end]); ++end) {
        if (token[end] >= 'a') lower = true;
        switch (token[end] | 0x20) {
          case 'a': case 'e': case 'i': case 'o': case 'u': case 'y':
            vowel = true;
            break;
          default:
            break;
        }
      }
      // flite spells out what it cannot pronounce: letters without a vowel,
      // capitals (initials, Roman numerals) and strings longer than words.
      const std::size_t letters = end - i;
      const bool spelled = !vowel || (!lower && letters > 1) || letters > kMaxWordLetters;
      words += spelled ? letters : 1 + letters / 8;
      i = end;
      continue;
    }
    // Hyphens and punctuation inside a token are not read aloud.
    if (isDigit(c) || (c != '-' && !isTokenPunctuation(c))) words += 2;
    ++i;
  }
  return words > 0 ? words : 1;
}

bool FliteUtteranceBound::endsBefore(std::string_view token) const {
  if (words_ == 0) return false;
  if (words_ + words(token) > kMaxWords) return true;
  return afterPhrase_ && words_ >= kMaxWords / 4 * 3;
}

void FliteUtteranceBound::add(std::string_view token, std::string_view punctuation) {
  words_ += words(token);
  afterPhrase_ = punctuation.find_first_of(",;:") != std::string_view::npos;
}

}  // namespace zo::worker
