// say-as: the words an engine is to say for a say-as element's text, read
// as its interpret-as asks. Pure; any thread.
//
// English (a language tag that is empty, the request's own language taken as
// English, or "en" with any region) is expanded into words:
//   characters, spell-out  "AB1" -> "A B 1" (each character on its own,
//                          letters upper case, so engines spell them)
//   cardinal  "1,234" -> "one thousand two hundred thirty-four", "-3.5" ->
//             "minus three point five" (whole part up to 10^15 - 1)
//   ordinal   "22", "22nd" -> "twenty-second"
//   digits    "0425" -> "zero four two five"
//   telephone "+1 (555) 010-0199" -> "plus one, five five five, zero one
//             zero, zero one nine nine" (a comma between digit groups)
//   date      with format mdy, dmy, ymd, md, dm, ym, my, y, m or d (fields
//             apart by / - . or space; without a format, ymd when the first
//             field has four digits, else mdy): "12/25/2024" -> "December
//             twenty-fifth, twenty twenty-four"; dmy -> "the twenty-fifth of
//             December, ..."
//   time      "14:30" -> "fourteen thirty", "9:05 pm" -> "nine oh five p m",
//             "10:00" -> "ten o'clock"; format hms12 says 14:30 as "two
//             thirty p m"; seconds: "... and seven seconds"
// Other languages: characters and spell-out as above; digits and telephone
// as digits apart ("0 4 2 5", groups apart by commas) and cardinal without
// its group separators, which each engine reads in the language's own words;
// ordinal, date and time as written, for the engine to read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zo::service::ssml {

// What to say for `content` (the element's text, white space folded) read
// as `interpretAs` with `format`, in `language` (a tag as xml:lang writes
// it). std::nullopt when the interpretation is not one of the above, or the
// content is not what it reads (a cardinal that is not a number, a date
// with a 13th month): the content is then spoken as written.
std::optional<std::string> sayAs(std::string_view interpretAs, std::string_view format, std::string_view content,
                                 std::string_view language);

}  // namespace zo::service::ssml
