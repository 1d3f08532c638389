#include "service/render/pick_voice.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "common/language_code.h"

namespace zo::service {

namespace {

using wire::SpeechVoice;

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

// The language of a tag or of a voice's language, as the same-language test
// compares it. An ASCII tag (every BCP 47 tag is one) is read as
// common::languageCode reads it: its primary language subtag, with
// deprecated and macrolanguage codes as the language they stand for. Other
// text keeps the rule for any string: its first subtag (up to the first
// character that is "-" or "_"), lower-cased and canonical.
LowerText languageOf(std::string_view tag) {
  if (isAscii(tag)) return LowerText{true, common::languageCode(tag), {}};
  icu::UnicodeString text = canonical(tag);
  int32_t end = text.length();
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t c = text.charAt(i);
    if ((c == u'-' || c == u'_') && isCharacterBoundary(text, i) && isCharacterBoundary(text, i + 1)) {
      end = i;
      break;
    }
  }
  std::string utf8;
  text.tempSubString(0, end).toUTF8String(utf8);
  LowerText lower = lowerText(utf8);
  if (lower.ascii) lower.bytes = common::languageCode(lower.bytes);  // e.g. KELVIN SIGN
  return lower;
}

icu::UnicodeString asUnicode(const LowerText& t) {
  return t.ascii ? icu::UnicodeString::fromUTF8(t.bytes) : t.text;
}

bool sameText(const LowerText& a, const LowerText& b) {
  if (a.ascii != b.ascii) return false;
  return a.ascii ? a.bytes == b.bytes : a.text == b.text;
}

// Whether a catalogue voice is of the tag's language; an empty tag takes
// every voice. For ASCII (every BCP 47 tag) this is common::sameLanguage,
// with the voice's side of it ready in the catalogue.
bool speaksLanguage(const wire::VoiceCatalogue& catalogue, const SpeechVoice& voice,
                    const std::string& tag, const LowerText& tagLanguage) {
  if (tag.empty()) return true;
  if (isAscii(voice.language))
    return tagLanguage.ascii && catalogue.languageCodeOf(voice) == tagLanguage.bytes;
  return sameText(languageOf(voice.language), tagLanguage);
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

const SpeechVoice* pickVoice(const wire::VoiceCatalogue& catalogue,
                             const std::optional<std::string>& identifier,
                             const std::optional<std::string>& lang) {
  std::optional<LowerText> tagLanguage;
  if (lang) tagLanguage = languageOf(*lang);
  auto ofTagLanguage = [&](const SpeechVoice& voice) {
    return speaksLanguage(catalogue, voice, *lang, *tagLanguage);
  };

  if (identifier) {
    const SpeechVoice* named = catalogue.voiceWithIdentifier(*identifier);
    if (named != nullptr && (!lang || ofTagLanguage(*named))) return named;
  }
  if (!lang) return nullptr;

  const std::vector<SpeechVoice>& voices = catalogue.voices();
  const SpeechVoice* base = catalogue.voiceWithLanguage(*lang);
  if (base != nullptr && ofTagLanguage(*base)) {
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

  // Exact matches are the voices of the tag's language whose whole language
  // is the tag.
  const LowerText wholeTag = lowerText(*lang);
  const SpeechVoice* bestOfLanguage = nullptr;
  const SpeechVoice* bestExactMatch = nullptr;
  for (const SpeechVoice& voice : voices) {
    if (!ofTagLanguage(voice)) continue;
    keepBetter(bestOfLanguage, voice);
    if (lowerEquals(voice.language, wholeTag)) keepBetter(bestExactMatch, voice);
  }
  return bestExactMatch != nullptr ? bestExactMatch : bestOfLanguage;
}

std::vector<const SpeechVoice*> voicesOfLanguage(const wire::VoiceCatalogue& catalogue, const std::string& lang) {
  const LowerText tagLanguage = languageOf(lang);
  const LowerText wholeTag = lowerText(lang);
  std::vector<const SpeechVoice*> exact, others;
  for (const SpeechVoice& voice : catalogue.voices()) {
    if (speaksLanguage(catalogue, voice, lang, tagLanguage))
      (lowerEquals(voice.language, wholeTag) ? exact : others).push_back(&voice);
  }
  auto better = [](const SpeechVoice* a, const SpeechVoice* b) { return a->quality > b->quality; };
  std::stable_sort(exact.begin(), exact.end(), better);
  std::stable_sort(others.begin(), others.end(), better);
  exact.insert(exact.end(), others.begin(), others.end());
  return exact;
}

}  // namespace zo::service
