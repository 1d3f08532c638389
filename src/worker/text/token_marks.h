// The word marks an engine reports, made into one mark per word of the text.
//
// Engines report the words they speak, and a token of the text may be
// spoken as several ("25" as "twenty five", "$1,200" as five words, "e.g."
// as two letters): flite and Festival then give each spoken word the
// token's span, espeak-ng pieces of it that overlap ("25" and "5 ", "3.5",
// ".5 " and ".5 "), or touch ("$" and "1,200"), or only its first letter
// ("e" of "e.g."). A host highlights the text a word came from, once.
// Pure; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "wire/worker_protocol.h"

namespace zo::worker {

// Rewrites the word marks of `marks` (in text order, as an engine reports
// them) so that each names its token: its ends move out to the grapheme
// clusters they fall in (so that no span ends inside a letter with its
// marks or an emoji sequence), its span grows over the ASCII characters
// other than white space that directly follow it ("e" of "e.g." to "e.g.",
// "L" of "L'h\u00f4tel") and on over the letters, digits and symbols beyond
// ASCII that follow up to where the next word mark begins ("caf" to
// "caf\u00e9" where a voice lacks the letter), and over punctuation beyond
// ASCII when letters follow it there in the same run ("L\u2019\u00e9t\u00e9";
// "bien\u2014d\u00e9j\u00e0" when "d\u00e9j\u00e0" has no mark), loses the white space at either end (a span of
// white space alone names the word after it, unless the next mark begins
// there: espeak-ng's places drift after a text it expands), and joins
// into one mark (its first sample, its last sample end) the marks of one
// token: marks whose spans overlap, or that lie in one run without white
// space and meet at a character that is not a letter, or are parted only by
// ASCII characters other than white space ("$" and "1,200"; "e" and "g" of
// "e.g."). Words of a text written without spaces stay apart when they
// meet letter to letter or are parted by punctuation outside ASCII. A
// sentence mark between two marks keeps them apart. The punctuation around
// a word stays in its span, for the service to trim (it keeps the full stop
// of "U.S."). Spans must lie within `text` (UTF-8); sentence marks are left
// as they are.
void joinTokenWords(std::string_view text, std::vector<wire::protocol::Mark>& marks);

}  // namespace zo::worker
