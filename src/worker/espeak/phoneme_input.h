// espeak-ng's input for a text some of whose words are to be spoken as
// phonemes: each such span of words becomes "[[mnemonics]]" (ipa_phonemes.h),
// read with espeak-ng's phoneme input on, and every position espeak-ng then
// reports is put back into the text as it was.
//
// A span is taken only when it lies wholly in the text read, its words hold
// no punctuation (which would end a clause in the text but not in the
// phonemes: the text's sentences stay as espeak-ng numbers them without
// phonemes) and its IPA has phonemes in the voice's table. Where the text
// itself has "[[" (or a "[" just before a block), which the phoneme input
// would read as phonemes, it gets a space after the first bracket. A text without a span taken is read as it is,
// without phoneme input.
//
// Positions are espeak-ng's: characters (code points) from 1. A word event
// inside a block names the block's n-th word; it is put back on the span's
// n-th word (its last, when the IPA has more words than the text).
//
// Pure values; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/speech_controls.h"

namespace zo::worker {

class PhonemeInput {
 public:
  // `text` is what espeak-ng reads, byte `base` of the whole text on; the
  // spans count bytes of the whole text; `table` is the voice's phoneme table.
  PhonemeInput(std::string_view text, std::size_t base, std::span<const wire::PhonemeSpan> spans,
               std::string_view table);

  // True when no span was taken: `text` is read as it is.
  bool plain() const { return segments_.empty(); }
  // What espeak-ng reads (when not plain).
  const std::string& text() const { return text_; }
  // An event's position and length (characters, from 1) in text(), put back
  // into the text given.
  void restore(int& position, int& length) const;

 private:
  struct Segment {
    std::size_t from = 0, to = 0;        // characters of text() (from 0)
    std::size_t origin = 0, originEnd = 0;  // characters of the text given
    // For a block: where each of its words starts in text(), and where each
    // word of the span starts and ends in the text given.
    std::vector<std::size_t> words;
    std::vector<std::pair<std::size_t, std::size_t>> spanWords;
  };
  std::string text_;
  std::vector<Segment> segments_;  // in order, covering text(), blocks and escapes only
};

}  // namespace zo::worker
