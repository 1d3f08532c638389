// Where to cut one long utterance into pieces that render side by side.
//
// A text is cut only where a sentence ends with terminal punctuation (". ",
// "? ", "! ", "。" ...), into pieces of similar length. These cuts are only
// proposals: each piece is rendered as a range of the whole text, and the
// engine moves every cut to where it starts a sentence itself (see
// joined_rendering.h). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>


namespace zo::common {

// The byte offsets, in order, at which a sentence that ends with terminal
// punctuation is followed by another: where each sentence after the first
// begins (after the white space that ends the one before). `language` (a BCP
// 47 tag) chooses the sentence rules: ICU's sentence breaks for it, less
// those after one of the language's abbreviations (ICU's list, with English
// titles for English) written as a whole word or words, so that "Mr. Smith"
// is one sentence in English and "z. B." none in German while German "Er
// kam." ends one; an abbreviation that is also an ordinary word (French
// "mer.") ends a sentence where a capital follows.
std::vector<std::size_t> sentenceEnds(std::string_view text, std::string_view language);

// The byte offsets, in order, at which the pieces after the first begin: at
// most maxPieces - 1 of them, none when the text holds a single sentence (or
// maxPieces < 2). `language` (a BCP 47 tag) chooses the sentence rules, so
// that "Mr. Smith" is not cut in English.
std::vector<std::size_t> cutsAtSentenceEnds(std::string_view text, std::size_t maxPieces,
                                            std::string_view language);

// The same for a text of `textSize` bytes whose sentenceEnds are `ends`,
// for a caller that needs the ends too.
std::vector<std::size_t> cutsAtEnds(std::size_t textSize, std::size_t maxPieces,
                                    const std::vector<std::size_t>& ends);

}  // namespace zo::common
