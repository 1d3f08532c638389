// Follows the utterances of a text through a SpeakRange, for an engine that
// reads every utterance of the text but speaks only those of the range:
// whether the current utterance is spoken, and the bytes of the text the
// spoken ones cover. The range's bounds are utterance starts that the
// engine's break rule made. Used by the worker's one thread.
#pragma once

#include <cstddef>

#include "worker/speech_engine.h"

namespace zo::worker {

class RangeCursor {
 public:
  RangeCursor(SpeakRange& range, std::size_t textSize) : range_(range), textSize_(textSize) {
    // The text's first utterance starts a sentence at byte 0.
    started_ = speaking_ = range.begin == 0;
    range_.spokenBegin = 0;
    range_.spokenEnd = textSize;
    if (speaking_ && range.end == 0) {
      speaking_ = false;
      range_.spokenEnd = 0;
    }
  }

  bool speaking() const { return speaking_; }

  // The break rule starts a sentence at byte `at`, with the next utterance;
  // true when the range has ended there.
  bool sentenceStarts(std::size_t at) {
    if (!started_ && at >= range_.begin) {
      started_ = speaking_ = true;
      range_.spokenBegin = at;
    }
    if (speaking_ && at >= range_.end) {
      range_.spokenEnd = at;
      speaking_ = false;
      return true;
    }
    return false;
  }

  // After the last utterance: a range that never started is empty, at the
  // end of the text.
  void finish() {
    if (!started_) range_.spokenBegin = range_.spokenEnd = textSize_;
  }

 private:
  SpeakRange& range_;
  const std::size_t textSize_;
  bool started_ = false;
  bool speaking_ = false;
};

}  // namespace zo::worker
