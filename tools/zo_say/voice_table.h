// The voice catalogue as people and scripts read it: a filter by language,
// an aligned table and a JSON list. Pure; may run on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace zo::say {

// The voices, in the given order, that speak the language of the BCP 47
// tag `lang` as the service's voice selection reads it
// (common::sameLanguage): the voices that `--lang` with `--voice` may
// reach ("de-DE" takes "de", "no" takes "nb", "zh-TW" Mandarin and not
// Cantonese). An empty `lang` takes every voice.
std::vector<VoiceInfo> voicesOfLanguage(std::span<const VoiceInfo> voices, std::string_view lang);

// "basic", "enhanced", "premium", or the number itself.
std::string qualityName(int quality);
// "male", "female", or "-" for unspecified.
std::string genderName(int gender);

// One header row (ID LANGUAGE QUALITY GENDER NAME) and one row per voice, in
// the given order, each column padded with spaces to its widest cell plus
// two (widths counted in code points); every row ends in a line feed and no
// row in trailing spaces.
std::string voiceTable(std::span<const VoiceInfo> voices);

// The voices as one line of JSON, in the given order, with the fields the
// service's voices reply gives them, and a line feed:
// [{"id":"espeak-ng:gmw/de","name":"German","lang":"de","quality":1,"gender":1}]
std::string voiceListJson(std::span<const VoiceInfo> voices);

}  // namespace zo::say
