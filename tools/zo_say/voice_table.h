// The voice catalogue as people read it: a filter by language and an
// aligned table. Pure; may run on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace zo::say {

// True when the voice's BCP 47 `lang` is `filter` or lies under it
// ("en" takes en-US and en-GB-x-rp; "en-GB" takes en-GB-x-rp, not en-US),
// ignoring case. An empty filter takes every voice.
bool languageMatches(std::string_view lang, std::string_view filter);

// "basic", "enhanced", "premium", or the number itself.
std::string qualityName(int quality);
// "male", "female", or "-" for unspecified.
std::string genderName(int gender);

// One header row (ID LANGUAGE QUALITY GENDER NAME) and one row per voice, in
// the given order, each column padded with spaces to its widest cell plus
// two (widths counted in code points); every row ends in a line feed and no
// row in trailing spaces.
std::string voiceTable(std::span<const VoiceInfo> voices);

}  // namespace zo::say
