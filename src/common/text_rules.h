// The rules a request's text passes before it is spoken: UTF-8 repair,
// trimming of white space and line breaks, and the length limit counted in
// user-perceived characters (extended grapheme clusters), in the text's
// stream-safe form (see characterCount).
//
// All functions are pure, keep no state that a caller can see, and may be
// called from any thread. None of them fails: bad bytes are replaced or
// simply not trimmed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zo::common {

// The longest text a speak request may carry, in characters as
// characterCount counts them.
inline constexpr std::size_t kMaxTextCharacters = 2000;
// The most combining marks (non-starters) in a row that count as part of one
// character: Unicode's stream-safe text format (UAX #15) allows 30, and each
// further run of up to 30 counts as a character of its own.
inline constexpr std::size_t kMaxNonStartersPerCharacter = 30;
// The most code points one counted character may span: a cluster longer than
// that counts as more than one character (see characterCount).
inline constexpr std::size_t kMaxCodePointsPerCharacter = 31;
// So no usable trimmed text is longer than this in UTF-8.
inline constexpr std::size_t kMaxUsableTextBytes = kMaxTextCharacters * kMaxCodePointsPerCharacter * 4;
// The longest text of a streamed request (its audio goes to the host as it
// renders, so its length costs the service no more memory): a chapter.
inline constexpr std::size_t kMaxStreamedTextCharacters = 100000;
inline constexpr std::size_t kMaxUsableStreamedTextBytes =
    kMaxStreamedTextCharacters * kMaxCodePointsPerCharacter * 4;

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF). Skips ASCII a word at a time, so long lines are cheap.
bool isValidUtf8(std::string_view bytes);

// `bytes` decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD,
// one per maximal subpart (the Unicode Standard's recommended practice, the
// same as the WHATWG decoder): "\xF0\x80\x80" gives three U+FFFD, a truncated
// "\xE2\x82" one. Well-formed input comes back byte for byte.
std::string repairUtf8(std::string_view bytes);

// True for the characters trimText removes: U+0009 to U+000D, U+0020, U+0085
// and the Zs, Zl and Zp characters (U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). U+200B, U+180E and U+FEFF are not in it.
bool isTrimmedCodePoint(char32_t c);

// `text` without its leading and trailing isTrimmedCodePoint characters; a
// view into `text`. Inner characters stay. `text` should be valid UTF-8; an
// ill-formed sequence at either end is kept and ends the trimming there.
std::string_view trimText(std::string_view text);

// The number of characters in the UTF-8 `text` as the length limit counts
// them, but never more than `cap`. Each extended grapheme cluster counts one,
// and more where it is long:
// - Unicode's stream-safe form (UAX #15) puts a grapheme joiner before every
//   combining mark that would make a run of more than 30 non-starters (code
//   points whose compatibility decomposition begins with a mark); each such
//   joiner counts as a character. A letter with up to 30 marks counts one, with
//   31 to 60 marks two.
// - A cluster of more than kMaxCodePointsPerCharacter code points counts at
//   least as many characters as it takes so that none spans more than that:
//   clusters can grow without marks too (emoji joined by ZWJ, Hangul jamo,
//   spacing marks, prepended characters). Emoji of the usual kinds (families
//   with skin tones, tag flags) stay well inside and count one.
// So no text of at most kMaxTextCharacters is longer than kMaxUsableTextBytes.
// The work is bounded by `cap`: a text of more than cap times
// kMaxCodePointsPerCharacter code points counts `cap` without being read
// further. Ill-formed bytes count as U+FFFD.
std::size_t characterCount(std::string_view text, std::size_t cap);

// Where the extended grapheme clusters of the UTF-8 `text` begin, as ICU's
// character break rules have them: element i is true when a cluster begins at
// byte i, and element text.size() (the end) is true, so the vector has
// text.size() + 1 entries. A word or sentence that starts and ends where
// this is true never cuts a letter from its marks or an emoji sequence.
// Without ICU's rules every code point is a cluster; ill-formed bytes are
// one each.
std::vector<bool> graphemeStarts(std::string_view text);

// True when the already trimmed `text` is speakable: at least one and at most
// `maxCharacters` characters as characterCount counts them.
bool isUsableText(std::string_view text, std::size_t maxCharacters = kMaxTextCharacters);

}  // namespace zo::common
