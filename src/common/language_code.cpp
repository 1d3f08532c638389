#include "common/language_code.h"

#include <unicode/locid.h>

#include <vector>

namespace zo::common {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool allLetters(std::string_view s) {
  for (char c : s)
    if (!isAsciiLetter(c)) return false;
  return true;
}

// BCP 47: a primary language subtag is two or three letters (ISO 639), or
// five to eight (registered languages); four letters are reserved.
bool isLanguageSubtag(std::string_view s) {
  return ((s.size() >= 2 && s.size() <= 3) || (s.size() >= 5 && s.size() <= 8)) && allLetters(s);
}

// Codes that ICU's canonicalization leaves apart, or reads otherwise, than
// the same-language test needs.
struct Reading {
  std::string_view code;
  std::string_view language;
};
constexpr Reading kReadings[] = {
    // Norwegian, the macrolanguage, as its written standard Bokmål: ICU keeps
    // "no" as a locale of its own, but hosts send "no" and "no-NO" for the
    // Norwegian that espeak-ng's Bokmål voice speaks (it declares "no").
    // Nynorsk ("nn") stays a language of its own.
    {"no", "nb"},
    // Serbo-Croatian: ICU reads it as Serbian in Latin script, but it is
    // Croatian and Bosnian as much as Serbian, each with a voice of its own;
    // espeak-ng's Croatian voice declares "hbs", which must not make it a
    // Serbian voice. The code stays its own.
    {"sh", "sh"},
    {"hbs", "hbs"},
};

// The subtags of a tag, split at '-' and '_'.
std::vector<std::string_view> subtagsOf(std::string_view tag) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = tag.find_first_of("-_", start);
    out.push_back(tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The index of the subtag after the language and its extended language
// subtags (at most three, of three letters each) and the script, if any;
// `script` receives the script.
std::size_t afterScript(const std::vector<std::string_view>& subtags, std::string* script) {
  std::size_t i = 1;
  while (i < subtags.size() && i <= 3 && subtags[i].size() == 3 && allLetters(subtags[i])) ++i;
  if (i < subtags.size() && subtags[i].size() == 4 && allLetters(subtags[i])) {
    if (script != nullptr) *script = subtags[i];
    ++i;
  }
  return i;
}

// "zh" names Chinese, the macrolanguage, and which Chinese is meant shows
// in the rest of the tag. An extended language subtag says it outright
// ("zh-yue" is Cantonese, "zh-cmn" Mandarin, "zh-hak" Hakka). Otherwise the
// region decides: Hong Kong and Macau speak Cantonese, everywhere else
// (China, Taiwan, Singapore, no region at all) Mandarin, the standard. The
// script does not: Traditional characters are written in Taiwan as in Hong
// Kong, so "zh-Hant" and "zh-Hant-TW" are Mandarin. "cmn", explicitly
// Mandarin, stays Mandarin in any region.
std::string chineseCode(std::string_view tag) {
  const std::vector<std::string_view> subtags = subtagsOf(tag);
  if (subtags.size() > 1 && subtags[1].size() == 3 && allLetters(subtags[1])) {
    const std::string extended = asciiLower(subtags[1]);
    return extended == "cmn" ? "zh" : extended;
  }
  const std::string region = regionSubtag(tag);
  return region == "HK" || region == "MO" ? "yue" : "zh";
}

}  // namespace

std::string languageCode(std::string_view tag) {
  std::string primary = asciiLower(tag.substr(0, tag.find_first_of("-_")));
  if (!isLanguageSubtag(primary)) return primary;
  if (primary == "zh") return chineseCode(tag);
  for (const Reading& r : kReadings)
    if (primary == r.code) return std::string(r.language);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale parsed = icu::Locale::forLanguageTag(primary, status);
  if (U_FAILURE(status) || parsed.isBogus()) return primary;
  // Canonicalization applies CLDR's language aliases: deprecated codes,
  // overlong ISO 639-2 codes ("nob" -> "nb") and encompassed languages that
  // CLDR reads as their macrolanguage ("cmn" -> "zh", "zsm" -> "ms",
  // "pes" -> "fa", "swh" -> "sw"). Some aliases also name a script or region
  // ("prs" -> "fa-AF"); only the language is kept.
  icu::Locale canonical = icu::Locale::createCanonical(parsed.getName());
  if (canonical.isBogus() || *canonical.getLanguage() == '\0') return primary;
  return canonical.getLanguage();
}

bool sameLanguage(std::string_view voiceLanguage, std::string_view tag) {
  return tag.empty() || languageCode(voiceLanguage) == languageCode(tag);
}

std::string regionSubtag(std::string_view tag) {
  std::vector<std::string_view> subtags = subtagsOf(tag);
  std::size_t i = afterScript(subtags, nullptr);
  if (i >= subtags.size()) return {};
  std::string_view s = subtags[i];
  bool letters = s.size() == 2 && allLetters(s);
  bool digits = s.size() == 3 && isAsciiDigit(s[0]) && isAsciiDigit(s[1]) && isAsciiDigit(s[2]);
  if (!letters && !digits) return {};
  std::string region(s);
  for (char& c : region)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return region;
}

std::string likelyRegion(std::string_view tag) {
  const std::string language = languageCode(tag);
  if (!isLanguageSubtag(language) || language == "und") return {};
  std::string region = regionSubtag(tag);
  if (!region.empty()) return region;
  std::string script;
  afterScript(subtagsOf(tag), &script);
  std::string likely = language;
  if (!script.empty()) likely += "-" + script;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(likely, status);
  if (U_FAILURE(status) || locale.isBogus()) return {};
  locale.addLikelySubtags(status);
  if (U_FAILURE(status)) return {};
  return locale.getCountry();
}

}  // namespace zo::common
