// pickVoice: which installed voice speaks a request; baseName: a voice's
// name without its variant suffix.
//
// pickVoice honours a voice named by identifier when it is of the requested
// tag's language; otherwise it chooses by language. It starts from the
// catalogue's voice for the whole tag and moves to the best-quality variant
// of that voice (same language exactly, same base name); when the catalogue
// has no voice for the tag, or one of another language, it takes the
// best-quality voice among those of the tag's language, exact matches of
// the whole tag first. Quality ties go to the earlier voice in catalogue
// order.
//
// A voice is of the tag's language when its language has the same primary
// language subtag as the tag, read through common::languageCode: compared
// without regard to case, "_" read as "-", deprecated and macrolanguage
// codes as the language they stand for ("no" and "nb", "iw" and "he", "cmn"
// and "zh"), Chinese by the language spoken ("zh-HK", "zh-MO" and "yue"
// Cantonese; "zh", "zh-TW", "zh-Hant" and "cmn" Mandarin): this is
// common::sameLanguage, which zo-say's voice list applies too. A code that
// merely starts with the same letters is another language ("nog" for "no",
// "tlh" for "tl"). An empty tag takes every voice;
// a tag that names no known language ("e", "english") takes only voices
// whose own first subtag is the same text.
//
// Characters are user-perceived characters (extended grapheme clusters);
// lower-casing is the Unicode default mapping, independent of the locale;
// equality and starts-with count canonically equivalent text as equal.
// Strings are UTF-8 (ill-formed sequences read as U+FFFD).
//
// Both functions keep no state and may run on any thread, also while other
// threads read the same catalogue. Neither reports errors: finding no voice
// is an ordinary outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/speech_voice.h"

namespace zo::service {

// The voice to speak with, or nullptr (the synthesizer's default voice).
// `identifier` and `lang` are the request's values as the host sent them;
// nullopt when absent. The result points into `catalogue`.
const wire::SpeechVoice* pickVoice(const wire::VoiceCatalogue& catalogue,
                                       const std::optional<std::string>& identifier,
                                       const std::optional<std::string>& lang);

// Every voice of `lang`'s language, in the order pickVoice ranks them when
// it chooses among those: exact matches of the whole tag first, then the
// others, each in descending quality, ties in catalogue order. Points into
// `catalogue`; empty when no voice speaks the language.
std::vector<const wire::SpeechVoice*> voicesOfLanguage(const wire::VoiceCatalogue& catalogue,
                                                       const std::string& lang);

// `name` with every match of the ICU regular expression "\s*\(.*\)$"
// removed: a trailing parenthesised suffix and the white space before it
// ("Name (Enhanced)" -> "Name"). `.` does not cross a line break and `$`
// also matches just before a line break that ends the name, which stays.
std::string baseName(std::string_view name);
std::string baseName(const wire::SpeechVoice& voice);

}  // namespace zo::service
