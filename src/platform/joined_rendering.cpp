/*
 * Collects the samples of pieces that finish in any order and passes them on in piece order. Each
 * piece's callback enters pieceBuffer, which stores samples under the mutex until a zero-length
 * PCM buffer marks the piece done. deliverReadyPieces then hands on the unbroken run of done
 * pieces starting at next_. Once ended_ is set, later buffers are dropped.
 */
#include "platform/joined_rendering.h"

#include "platform/piece_shape.h"

namespace zo::platform {

JoinedRendering::JoinedRendering(std::size_t pieces, BufferCallback callback)
    : pieces_(pieces), callback_(std::move(callback)) {}

BufferCallback JoinedRendering::pieceCallback(std::size_t index) {
  return [self = shared_from_this(), index](const AudioBuffer& buffer) {
    self->pieceBuffer(index, buffer);
  };
}

void JoinedRendering::pieceBuffer(std::size_t index, const AudioBuffer& buffer) {
  std::lock_guard lock(mutex_);
  if (ended_ || index >= pieces_.size()) return;
  Piece& piece = pieces_[index];
  if (buffer.kind == AudioBufferKind::kFailure) {
    ended_ = true;
    // Leaves `piece` dangling, so nothing after this may touch it.
    pieces_.clear();
    callback_(buffer);
    callback_ = nullptr;
    return;
  }
  if (buffer.kind != AudioBufferKind::kPcm || piece.done) return;
  if (buffer.frameLength == 0) {
    piece.done = true;
    deliverReadyPieces();
    return;
  }
  // Pieces come from workers, which deliver 16-bit samples.
  if (buffer.int16ChannelData.empty()) return;
  piece.sampleRate = static_cast<std::uint32_t>(buffer.sampleRate);
  const std::int16_t* channel = buffer.int16ChannelData[0];
  piece.samples.insert(piece.samples.end(), channel, channel + buffer.frameLength);
}

void JoinedRendering::deliverReadyPieces() {
  while (next_ < pieces_.size() && pieces_[next_].done) {
    Piece& piece = pieces_[next_];
    // Of three pieces, the first loses only its appended word, the last only its leading silence,
    // the middle one both.
    shapePiece(piece.samples, piece.sampleRate, next_ > 0, next_ + 1 < pieces_.size());
    if (!piece.samples.empty()) {
      const std::int16_t* channels[] = {piece.samples.data()};
      AudioBuffer out;
      out.frameLength = static_cast<std::uint32_t>(piece.samples.size());
      out.sampleRate = lastRate_ = piece.sampleRate;
      out.int16ChannelData = channels;
      callback_(out);
    }
    // Swapping frees the storage at once, where clear() would keep its capacity.
    std::vector<std::int16_t>().swap(piece.samples);
    ++next_;
  }
  if (next_ == pieces_.size()) {
    AudioBuffer end;
    end.sampleRate = lastRate_;
    ended_ = true;
    callback_(end);
    callback_ = nullptr;
  }
}

}  // namespace zo::platform
