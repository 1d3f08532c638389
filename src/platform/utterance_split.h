// Splitting one long utterance into pieces that render side by side, and
// joining their audio back into what one rendering would have given.
//
// A text is cut only where a sentence ends with terminal punctuation (". ",
// "? ", "! ", "。" ...), into pieces of similar length. Every piece but the
// last is rendered with kLookahead appended: a short word that begins the
// next sentence, so that the engine produces the pause it makes between two
// sentences. shapePiece (piece_shape.h) then cuts that word off again, and
// trims the leading silence of every piece but the first, so that each join
// carries exactly the engine's own pause between sentences, faded at the cut
// so that it cannot click. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/piece_shape.h"

namespace zo::platform {

// Starts a new sentence with a vowel and no inner silence, in any language.
inline constexpr std::string_view kLookahead = " A";

// At most `maxPieces` pieces whose concatenation is `text`; one piece when
// the text holds a single sentence (or maxPieces < 2). `language` (a BCP 47
// tag) chooses the sentence rules, so that "Mr. Smith" is not cut in English.
std::vector<std::string> splitAtSentenceEnds(std::string_view text, std::size_t maxPieces,
                                             std::string_view language);


}  // namespace zo::platform
