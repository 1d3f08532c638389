// espeak-ng's variants of its language voices: the female form of each
// voice, listed as a voice of its own, and the voice file that loads one
// with a pitch of its own.
//
// espeak-ng loads "gmw/de+f1" as the German voice and then its variant
// !v/f1, which sets the voice's pitch, formants and breath anew (all that
// the language voice had of them is reset) and adds to its stress lengths.
// The catalogue lists one female variant per language voice, after all of
// them: one, because a list of every variant of every voice (131 x 9 female
// ones in Debian 12) would be too long for a host to offer, and the first
// of its female variants because it changes the least besides pitch and
// formants (no breath, no echo), so it is as clear as the voice it comes
// from.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "wire/speech_voice.h"

namespace zo::worker {

// The variant listed for every language voice, a file of espeak-ng's !v/.
inline constexpr const char* kFemaleVariant = "f1";

// The catalogue record of `base` (a language voice's record) with variant
// `variant`: its identifier with "+variant", its name with " (female)", so
// that pickVoice counts it one of base's variants, female, and otherwise
// base's languages and quality.
wire::SpeechVoice espeakVariantVoice(const wire::SpeechVoice& base, std::string_view variant);

// One voice file that loads as espeak-ng loads the language voice `base`
// (a voice file's text) and then the variant `variant` (a variant file's
// text): base's lines without those a variant resets (pitch, formants,
// breath, echo, ... ), then the variant's without its language, name and
// gender, and the two "stressAdd" lines, which add up, as one. Empty when
// either is.
std::string withVariant(std::string_view base, std::string_view variant);

// The phoneme table a voice file (its text) names, as espeak-ng picks it:
// its "phonemes" line, else its first language up to the first "-" ("fr-fr"
// speaks with table "fr"); empty for a file with neither.
std::string phonemeTableOf(std::string_view definition);

}  // namespace zo::worker
