// Which language a BCP 47 tag names, and the region it most likely means.
//
// One language is written several ways: with a deprecated code ("iw" for
// Hebrew, "in" for Indonesian), with the code of a language encompassed by a
// macrolanguage where the macrolanguage is meant ("cmn" for Chinese), or, for
// Norwegian, as "no" as well as "nb". languageCode reads a tag's primary
// language subtag through these equivalences, so that two tags are of the
// same language exactly when their codes are equal, and a code that merely
// starts with another's letters ("nog", Nogai, for "no") is another language.
// Chinese is read as the language spoken: "zh" in Hong Kong or Macau is
// Cantonese, like "yue"; elsewhere, and in any script, Mandarin.
//
// sameLanguage is the rule voice selection and zo-say's voice list share
// for whether a voice speaks the language a host asked for.
//
// The functions are pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zo::common {

// The code of the language `tag` names. The primary language subtag is what
// comes before the first '-' or '_', compared without regard to ASCII case.
// When it is a well-formed language subtag (two, three or five to eight
// ASCII letters), the result is ICU's canonical code for it ("iw" -> "he",
// "in" -> "id", "cmn" -> "zh", "tl" -> "fil", "mo" -> "ro"), with "no" read
// as "nb"; otherwise the subtag itself, ASCII lower-cased ("e" -> "e",
// "" -> ""). A "zh" tag is read by the rest of it: an extended language
// subtag names the language ("zh-yue" -> "yue", "zh-cmn" -> "zh"), else
// region HK or MO gives "yue" ("zh-HK", "zh-Hant-MO") and any other, or
// none, "zh" ("zh-TW", "zh-Hant", "zh-Hant-TW"). Never fails.
std::string languageCode(std::string_view tag);

// Whether a voice whose language is the tag `voiceLanguage` speaks the
// language `tag` names: their languageCode values are equal. An empty `tag`
// asks for no language and takes every voice.
bool sameLanguage(std::string_view voiceLanguage, std::string_view tag);

// The region subtag of `tag`, upper-case ("en-GB-x-rp" -> "GB", "es-419" ->
// "419", "zh-Hant-HK" -> "HK"), or empty when it has none ("fr", "e").
std::string regionSubtag(std::string_view tag);

// The region `tag` most likely means, upper-case: its own region subtag when
// it has one ("en-AU" -> "AU"), else the region of CLDR's likely subtags
// (from ICU) for its language and script ("fr" -> "FR", "pt" -> "BR",
// "zh" -> "CN", "zh-Hant" -> "TW", "en" -> "US"). Empty when the tag names
// no language ICU knows ("e", "", "xx").
std::string likelyRegion(std::string_view tag);

}  // namespace zo::common
