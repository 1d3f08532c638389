// The word and sentence marks of a rendering, built one utterance after
// another, for the engines that speak a text as utterances of tokens
// (flite, Festival).
//
// Each engine reads its own utterance structure into SpokenWords (where
// each word sounds in the utterance's wave, and which bytes of the text its
// token came from); WordMarks places them in the rendering's audio, after
// what earlier utterances handed on and less what was cut from the front of
// this one's wave, and opens each utterance with a sentence mark. Used by
// one thread, one instance per rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/worker_protocol.h"

namespace zo::worker {

// One word of an utterance: the text of its token, and where it sounds in
// the utterance's wave, in seconds (from the end of the segment before its
// first segment to the end of its last).
struct SpokenWord {
  std::uint32_t textBegin = 0;
  std::uint32_t textEnd = 0;
  float start = 0;
  float end = 0;
};

class WordMarks {
 public:
  // Appends to `marks`. `speed` is what the samples are sped up by after
  // the engine (the word positions are divided by it), 1 when they are not.
  explicit WordMarks(std::vector<wire::protocol::Mark>& marks, double speed = 1.0)
      : marks_(marks), speed_(speed) {}

  // Adds one utterance's words, in order: its wave is at `rate` Hz,
  // `trimmed` samples were cut from its front and `kept` were handed on
  // (before any change of speed). A word whose start was cut off starts
  // before the utterance's audio, inside the audio before it. An utterance
  // with words opens with a sentence mark, from where its audio begins to
  // where its first word does, at that word's first byte.
  void add(const std::vector<SpokenWord>& words, std::uint32_t rate, std::size_t trimmed, std::size_t kept);

 private:
  std::vector<wire::protocol::Mark>& marks_;
  double speed_;
  double emitted_ = 0;  // samples handed on so far, after the change of speed
};

}  // namespace zo::worker
