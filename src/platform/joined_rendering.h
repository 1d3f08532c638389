// One rendering made of several pieces rendered side by side.
//
// Each piece gets a callback of its own (pieceCallback), which the pool
// calls like any rendering's callback. The pieces' samples are kept until
// every piece before them is complete; then, in order, each is shaped for
// joining (see shapePiece) and handed to the rendering's callback as one
// 16-bit buffer, and after the last one the end buffer follows. A failure of
// any piece ends the whole rendering with one failure buffer. The rendering's
// callback thus sees its buffers one at a time and in order, as from a single
// worker. Thread-safe: pieces may finish on any threads in any order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio_buffer.h"

namespace zo::platform {

class JoinedRendering : public std::enable_shared_from_this<JoinedRendering> {
 public:
  JoinedRendering(std::size_t pieces, BufferCallback callback);

  // The callback for piece `index`; it keeps this rendering alive.
  BufferCallback pieceCallback(std::size_t index);

 private:
  struct Piece {
    std::vector<std::int16_t> samples;
    std::uint32_t sampleRate = 0;
    bool done = false;
  };

  void pieceBuffer(std::size_t index, const AudioBuffer& buffer);
  void deliverReadyPieces();

  std::mutex mutex_;
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;  // the first piece not yet delivered
  double lastRate_ = 0.0;
  bool ended_ = false;
  BufferCallback callback_;
};

}  // namespace zo::platform
