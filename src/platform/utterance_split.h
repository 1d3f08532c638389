// Splitting one long utterance into pieces that render side by side, and
// joining their audio back into what one rendering would have given.
//
// A text is cut only where a sentence ends with terminal punctuation (". ",
// "? ", "! ", "。" ...), into pieces of similar length. Every piece but the
// last is rendered with kLookahead appended: a short word that begins the
// next sentence, so that the engine produces the pause it makes between two
// sentences. shapePiece then cuts that word off again, and trims the leading
// silence of every piece but the first, so that each join carries exactly
// the engine's own pause between sentences, faded at the cut so that it
// cannot click. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zo::platform {

// Starts a new sentence with a vowel and no inner silence, in any language.
inline constexpr std::string_view kLookahead = " A";

// At most `maxPieces` pieces whose concatenation is `text`; one piece when
// the text holds a single sentence (or maxPieces < 2). `language` (a BCP 47
// tag) chooses the sentence rules, so that "Mr. Smith" is not cut in English.
std::vector<std::string> splitAtSentenceEnds(std::string_view text, std::size_t maxPieces,
                                             std::string_view language);

// Shapes the samples of one rendered piece in place for joining: when
// `hasLookahead`, the appended word and what follows it are cut off at the
// end of the pause before it; when `trimLead`, the silence before the first
// sound is removed. Samples quieter than kSilence count as silence.
void shapePiece(std::vector<std::int16_t>& samples, std::uint32_t sampleRate, bool trimLead,
                bool hasLookahead);

inline constexpr int kSilence = 300;  // about -40 dB of full scale

}  // namespace zo::platform
