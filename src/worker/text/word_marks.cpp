/*
 * Places each utterance's word times in the whole rendering through a running sample total, so
 * calls must follow audio order.
 */
#include "worker/text/word_marks.h"

#include <algorithm>
#include <cmath>

namespace zo::worker {

void WordMarks::add(const std::vector<SpokenWord>& words, std::uint32_t rate, std::size_t trimmed, std::size_t kept) {
  auto sampleAt = [&](float seconds) {
    // With 1000 samples emitted, rate 16000, 800 trimmed and speed 2, 0.25 s gives 1000 + (4000 -
    // 800) / 2 = 2600.
    const double at = emitted_ + (static_cast<double>(seconds) * rate - static_cast<double>(trimmed)) / speed_;
    // A cut-off word in the first utterance can come out negative, which an unsigned cast cannot
    // hold.
    return static_cast<std::uint64_t>(std::max(0.0, std::round(at)));
  };
  const auto begins = static_cast<std::uint64_t>(std::round(emitted_));
  bool sentence = true;
  for (const SpokenWord& word : words) {
    wire::protocol::Mark mark;
    mark.textBegin = word.textBegin;
    mark.textEnd = word.textEnd;
    mark.sampleBegin = sampleAt(word.start);
    mark.sampleEnd = sampleAt(word.end);
    if (sentence) {
      wire::protocol::Mark opening = mark;
      opening.kind = wire::protocol::kSentenceMark;
      opening.textEnd = opening.textBegin;
      opening.sampleBegin = begins;
      opening.sampleEnd = mark.sampleBegin;
      marks_.push_back(opening);
      sentence = false;
    }
    marks_.push_back(mark);
  }
  // Runs even without words, and keeps the fraction so rounding does not accumulate.
  emitted_ += static_cast<double>(kept) / speed_;
}

}  // namespace zo::worker
