#include "timeline.h"

#include <algorithm>

#include "common/utf8.h"

namespace zo::say {
namespace {

// Walks a UTF-8 text forwards, counting UTF-16 code units, so that the
// marks of a piece, which come in text order, cost one pass over it.
class UnitCursor {
 public:
  explicit UnitCursor(std::string_view text) : text_(text) {}

  std::size_t seek(std::int64_t units) {
    if (units < units_) byte_ = 0, units_ = 0;
    while (units_ < units && byte_ < text_.size()) {
      const std::size_t length = common::utf8SequenceLength(static_cast<unsigned char>(text_[byte_]));
      byte_ = std::min(byte_ + length, text_.size());
      units_ += length == 4 ? 2 : 1;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::int64_t units_ = 0;
};

void placeEach(std::string_view pieceText, std::size_t pieceOffset, std::int64_t startMs,
               std::span<const Mark> marks, std::vector<SpokenSpan>& into) {
  UnitCursor cursor(pieceText);
  for (const Mark& mark : marks) {
    if (mark.start < 0 || mark.length < 0 || mark.ms < 0) continue;
    const std::size_t begin = cursor.seek(mark.start);
    if (begin >= pieceText.size()) continue;
    // Seeking the end moves the cursor on; the next mark's start, in text
    // order, is seldom before it, and when it is the cursor starts over.
    const std::size_t end = cursor.seek(mark.start + mark.length);
    into.push_back({pieceOffset + begin, pieceOffset + end, startMs + mark.ms});
  }
}

}  // namespace

std::size_t utf8Offset(std::string_view text, std::int64_t units) { return UnitCursor(text).seek(units); }

void placeMarks(std::string_view text, TextSpan piece, std::uint64_t firstSample, std::uint32_t rate,
                std::span<const Mark> words, std::span<const Mark> sentences, Timeline& timeline) {
  if (piece.offset > text.size()) return;
  const std::string_view pieceText = text.substr(piece.offset, piece.size);
  // The piece's marks count whole milliseconds from its own first sample.
  // Added to the whole millisecond of that sample in the joined file, a
  // time may come out one short of the joined file's own count, never past
  // it, so no mark moves into the sound of the word after it.
  const std::int64_t startMs = static_cast<std::int64_t>(firstSample * 1000 / std::max<std::uint32_t>(rate, 1));
  placeEach(pieceText, piece.offset, startMs, words, timeline.words);
  placeEach(pieceText, piece.offset, startMs, sentences, timeline.sentences);
}

}  // namespace zo::say
