// espeak-ng speaks some runs of words as one unit of its dictionary ("of
// the", "of a", "some of the"): it reports a word event for the first and
// none for the others, and the unit's phonemes follow that one event. These
// helpers find the words a unit holds and where each begins within its
// phonemes, so that each gets a mark of its own.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zo::worker {

// The words of `text` (UTF-8) that begin in bytes [begin, end): runs of
// letters and digits, with apostrophes inside them ("it's"), each after
// white space and any punctuation ("(again)"), as [first byte, byte past
// the last); a word may run on past `end`. What is glued without white
// space to the text before `begin` or to a word found ("'ve" of "I've",
// "S." of "U.S.") is not a word of its own, nor is punctuation or an emoji.
std::vector<std::pair<std::size_t, std::size_t>> wordsAfter(std::string_view text, std::size_t begin,
                                                            std::size_t end);

// Whether a word of `text` (UTF-8) begins at byte `at`: a letter is there,
// and no letter, digit or mark comes right before it.
bool startsWordAt(std::string_view text, std::size_t at);

// The number of letters (code points) of a word of `text`.
std::size_t lettersOf(std::string_view text, std::pair<std::size_t, std::size_t> word);

// Where each of a unit's words begins: `letters` holds each word's letters
// (the first the word the event named), `phonemes` the sample at which
// each of the unit's sounding phonemes begins, in order, `begin` and `end`
// the samples where the unit's sound begins and ends. The unit's phonemes
// are shared among its words in proportion to their letters, each word
// getting at least one while there are as many as words, and a word begins
// with its first phoneme; with fewer phonemes than words the unit's time
// is shared instead. The first word begins at `begin`; the starts never go
// back and stay before `end` where `end` is past `begin`.
std::vector<std::uint64_t> wordStarts(const std::vector<std::size_t>& letters,
                                      const std::vector<std::uint64_t>& phonemes, std::uint64_t begin,
                                      std::uint64_t end);

}  // namespace zo::worker
