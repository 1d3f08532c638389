#include "speech/pick_voice.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace zo::speech {

namespace {

using platform::SpeechVoice;

// Comparisons run on NFC text: canonically equivalent strings have the same
// NFC form, and NFC keeps a precomposed character whole, so "é" never starts
// with "e" as it would in NFD. ASCII text is its own NFC form and its
// lower-case form is plain A-Z -> a-z, so ASCII-only text skips ICU.

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The process-wide NFC instance (owned by ICU); nullptr without ICU data,
// in which case text is compared as it stands.
const icu::Normalizer2* nfcNormalizer() {
  static const icu::Normalizer2* const normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return normalizer;
}

icu::UnicodeString nfc(const icu::UnicodeString& text) {
  const icu::Normalizer2* normalizer = nfcNormalizer();
  if (normalizer == nullptr) return text;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer->normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

icu::UnicodeString canonical(std::string_view s) {
  return nfc(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))));
}

// Lower-casing of NFC input gives one result per equivalence class; the
// result is normalised again because case mapping can leave it unnormalised.
icu::UnicodeString canonicalLower(icu::UnicodeString nfcText) {
  nfcText.toLower(icu::Locale::getRoot());
  return nfc(nfcText);
}

// Each thread gets its own iterator: iterators hold the text they walk.
// They are clones of one made once for the process: ICU loads the break
// rules into shared memory on first use and orders that with atomics of its
// own, which ThreadSanitizer cannot see in the uninstrumented library; made
// under a function-local static, the load visibly happens before any thread
// clones it (and later threads skip the lookup). Never freed, so no thread
// can outlive it.
icu::BreakIterator* characterIterator() {
  static const icu::BreakIterator* const prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* it = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) {
      delete it;
      it = nullptr;
    }
    return it;
  }();
  thread_local std::unique_ptr<icu::BreakIterator> iterator(prototype != nullptr ? prototype->clone()
                                                                                 : nullptr);
  return iterator.get();
}

bool isCharacterBoundary(const icu::UnicodeString& text, int32_t offset) {
  if (offset <= 0 || offset >= text.length()) return true;
  icu::BreakIterator* it = characterIterator();
  if (it == nullptr) return true;
  it->setText(text);
  return it->isBoundary(offset);
}

// In ASCII text every byte is a character except CR LF, which is one.
std::size_t asciiCharacterEnd(std::string_view s, std::size_t begin) {
  if (begin + 1 < s.size() && s[begin] == '\r' && s[begin + 1] == '\n') return begin + 2;
  return begin + 1;
}

// A lower-cased, canonical form of some text, kept as bytes when it is
// ASCII (the common case) and as UTF-16 otherwise.
struct LowerText {
  bool ascii = true;
  std::string bytes;         // when ascii
  icu::UnicodeString text;   // when !ascii
};

LowerText lowerText(std::string_view s) {
  LowerText out;
  if (isAscii(s)) {
    out.bytes.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out.bytes[i] = asciiLower(s[i]);
    return out;
  }
  icu::UnicodeString lower = canonicalLower(canonical(s));
  std::string utf8;
  lower.toUTF8String(utf8);
  if (isAscii(utf8)) {  // e.g. KELVIN SIGN, whose NFC form is "K"
    out.bytes = std::move(utf8);
  } else {
    out.ascii = false;
    out.text = std::move(lower);
  }
  return out;
}

// The language prefix: the tag's first two characters (all of it when it
// has fewer), lower-cased.
LowerText languagePrefix(std::string_view tag) {
  if (isAscii(tag)) {
    std::size_t end = 0;
    for (int i = 0; i < 2 && end < tag.size(); ++i) end = asciiCharacterEnd(tag, end);
    return lowerText(tag.substr(0, end));
  }
  icu::UnicodeString text = canonical(tag);
  int32_t end = text.length();
  if (icu::BreakIterator* it = characterIterator()) {
    it->setText(text);
    it->first();
    it->next();
    int32_t second = it->next();
    if (second != icu::BreakIterator::DONE) end = second;
  }
  std::string utf8;
  text.tempSubString(0, end).toUTF8String(utf8);
  return lowerText(utf8);
}

icu::UnicodeString asUnicode(const LowerText& t) {
  return t.ascii ? icu::UnicodeString::fromUTF8(t.bytes) : t.text;
}

// Whether `s`, lower-cased, starts with `prefix`, character for character.
bool lowerStartsWith(std::string_view s, const LowerText& prefix) {
  if (isAscii(s)) {
    // The lower-case form of ASCII text is ASCII, and no ASCII text starts
    // with a prefix holding anything else.
    if (!prefix.ascii) return false;
    const std::string& p = prefix.bytes;
    if (p.size() > s.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (asciiLower(s[i]) != p[i]) return false;
    return p.empty() || p.size() == s.size() || asciiCharacterEnd(s, p.size() - 1) == p.size();
  }
  icu::UnicodeString lower = canonicalLower(canonical(s));
  icu::UnicodeString p = asUnicode(prefix);
  return lower.startsWith(p) && isCharacterBoundary(lower, p.length());
}

// Whether `s`, lower-cased, equals `whole`.
bool lowerEquals(std::string_view s, const LowerText& whole) {
  if (isAscii(s)) {
    if (!whole.ascii || whole.bytes.size() != s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (asciiLower(s[i]) != whole.bytes[i]) return false;
    return true;
  }
  return canonicalLower(canonical(s)) == asUnicode(whole);
}

bool canonicalEqual(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return a == b;
  return canonical(a) == canonical(b);
}

// First-best by quality: a later voice replaces the best so far only when
// its quality is strictly greater, so ties go to the earlier voice.
void keepBetter(const SpeechVoice*& best, const SpeechVoice& candidate) {
  if (best == nullptr || candidate.quality > best->quality) best = &candidate;
}

// The compiled suffix pattern, shared by all threads (ICU patterns are
// immutable and thread-safe; matchers are not). Never freed, so no thread
// can outlive it.
const icu::RegexPattern* suffixPattern() {
  static const icu::RegexPattern* const pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexPattern* p =
        icu::RegexPattern::compile(UNICODE_STRING_SIMPLE("\\s*\\(.*\\)$"), 0, status);
    if (U_FAILURE(status)) {
      delete p;
      return static_cast<icu::RegexPattern*>(nullptr);
    }
    return p;
  }();
  return pattern;
}

// The pattern can only match when the name ends with ")", or with ")" and
// one line terminator as ICU counts them (LF, VT, FF, CR, CR LF, NEL,
// U+2028, U+2029); any other name is its own base name, found without ICU.
bool mayEndWithSuffix(std::string_view name) {
  static constexpr std::string_view kTerminators[] = {
      "\r\n", "\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (std::string_view t : kTerminators) {
    if (name.ends_with(t)) {
      name.remove_suffix(t.size());
      break;
    }
  }
  return name.ends_with(')');
}

}  // namespace

std::string baseName(std::string_view name) {
  if (!mayEndWithSuffix(name)) return std::string(name);
  const icu::RegexPattern* pattern = suffixPattern();
  if (pattern == nullptr) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  // One matcher per thread; each call resets it to its own text first.
  thread_local std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
  if (matcher == nullptr) return std::string(name);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  matcher->reset(text);
  icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(), status);
  if (U_FAILURE(status)) return std::string(name);
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

std::string baseName(const SpeechVoice& voice) { return baseName(voice.name); }

const SpeechVoice* pickVoice(const platform::VoiceCatalogue& catalogue,
                             const std::optional<std::string>& identifier,
                             const std::optional<std::string>& lang) {
  std::optional<LowerText> prefix;
  if (lang) prefix = languagePrefix(*lang);

  if (identifier) {
    const SpeechVoice* named = catalogue.voiceWithIdentifier(*identifier);
    if (named != nullptr && (!lang || lowerStartsWith(named->language, *prefix))) return named;
  }
  if (!lang) return nullptr;

  const std::vector<SpeechVoice>& voices = catalogue.voices();
  const SpeechVoice* base = catalogue.voiceWithLanguage(*lang);
  if (base != nullptr && lowerStartsWith(base->language, *prefix)) {
    // The base voice is one of its own variants when it is in the catalogue,
    // and competes with the others on equal terms.
    const std::string baseVoiceName = baseName(*base);
    const SpeechVoice* best = nullptr;
    for (const SpeechVoice& voice : voices) {
      if (canonicalEqual(voice.language, base->language) &&
          canonicalEqual(baseName(voice), baseVoiceName))
        keepBetter(best, voice);
    }
    return best != nullptr ? best : base;
  }

  // Exact matches are the prefix matches whose whole language is the tag.
  const LowerText wholeTag = lowerText(*lang);
  const SpeechVoice* bestPrefixMatch = nullptr;
  const SpeechVoice* bestExactMatch = nullptr;
  for (const SpeechVoice& voice : voices) {
    if (!lowerStartsWith(voice.language, *prefix)) continue;
    keepBetter(bestPrefixMatch, voice);
    if (lowerEquals(voice.language, wholeTag)) keepBetter(bestExactMatch, voice);
  }
  return bestExactMatch != nullptr ? bestExactMatch : bestPrefixMatch;
}

}  // namespace zo::speech
