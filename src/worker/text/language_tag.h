// Language tags in the form the catalogue publishes them.
//
// The engines name their languages loosely: espeak-ng writes "en-gb-x-rp",
// "cmn-latn-pinyin" or "chr-US-Qaaa-x-west". The catalogue carries BCP 47
// tags in canonical case instead, so that hosts, which send tags such as
// "en-GB" or "pt-BR", can compare them.
#pragma once

#include <string>
#include <string_view>

namespace zo::worker {

// `tag` as a well-formed BCP 47 tag in canonical case: language lower-case,
// script in title case, region upper-case, variants, extensions and private
// use lower-case ("en-gb-x-rp" -> "en-GB-x-rp"). '_' counts as '-'. Subtags
// out of place are moved where BCP 47 wants them: a script written after the
// region goes before it, and a subtag that fits nowhere becomes private use
// ("en-us-nyc" -> "en-US-x-nyc"). Deprecated tags that have a preferred
// value take it ("hy-arevmda" -> "hyw"). An empty tag stays empty.
std::string canonicalLanguageTag(std::string_view tag);

}  // namespace zo::worker
