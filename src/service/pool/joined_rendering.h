// One rendering made of several pieces rendered side by side.
//
// A long text is cut into adjacent ranges, one per piece; each piece renders
// its range on a worker of its own (a range rendering, see worker_protocol.h),
// which moves each cut to where the engine itself starts a sentence and says,
// on its end buffer (AudioBuffer::spokenText), which part of the text its
// audio speaks. Each piece gets a callback of its own (pieceCallback), which
// the pool calls like any rendering's callback.
//
// The first piece's audio is handed on as it comes. Every other piece's audio
// is kept until every piece before it is complete; then, in order, it is
// handed on as one 16-bit buffer, once the part of the text it speaks is
// seen to begin exactly where the part before it ended; after the last piece
// the end buffer follows. Should two neighbours not meet, the pieces from the
// second of them on are dropped and the rest of the text, from where the
// first one ended, is rendered once more as a single range through
// `continueFrom`, whose audio is handed on as it comes. A failure of any piece
// still counted (or of that last range), or a piece that cannot be held in
// memory, ends the whole rendering with one failure buffer, which is the
// voice's own (AudioBuffer::voiceFailed) when that of the piece that ended it
// was.
//
// The marks of each piece (AudioBuffer::marks on its end buffer) count their
// samples from that piece's first sample; the joined end buffer carries the
// marks of every piece handed on, and of the last range, in order, each
// moved by the samples handed on before that piece's audio. Their text
// ranges are the whole text's already and stay as they are.
//
// After each piece's audio (the first piece's included) a part-end buffer
// follows, with the marks of that piece, moved as on the end buffer; the
// last range's audio has none of its own: the end buffer ends it.
//
// The rendering's callback thus sees its buffers one at a time and in order,
// the end or the failure buffer last and once, as from a single worker. It is
// called outside the joiner's lock, on the thread of the piece that made a
// buffer ready (or that of a call already handing buffers on, which then
// hands on the new ones too): a callback that takes its time holds up no
// other piece's worker. Thread-safe: pieces may finish on any threads in any
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "wire/audio_buffer.h"

namespace zo::service {

class JoinedRendering : public std::enable_shared_from_this<JoinedRendering> {
 public:
  // Renders the text from byte `begin` to its end as one range, handing its
  // buffers to the callback given. Called at most once, on a piece's thread,
  // outside the joiner's lock.
  using Continuation = std::function<void(std::uint32_t begin, wire::BufferCallback callback)>;

  // `continueFrom` may be empty: two neighbours that do not meet then fail
  // the rendering.
  JoinedRendering(std::size_t pieces, wire::BufferCallback callback, Continuation continueFrom = nullptr);

  // The callback for piece `index`; it keeps this rendering alive.
  wire::BufferCallback pieceCallback(std::size_t index);

  // Ends the rendering with its failure buffer unless it has ended, for when
  // its pieces cannot all be started. Allocates nothing.
  void abandon();

 private:
  struct Piece {
    std::vector<std::int16_t> samples;
    std::uint32_t sampleRate = 0;
    bool done = false;
    std::optional<wire::TextRange> spoken;
    std::vector<wire::SpeechMark> marks;
  };
  // A buffer waiting to be handed on: audio, or the end of a part and its
  // marks.
  struct Ready {
    std::vector<std::int16_t> samples;
    std::uint32_t sampleRate = 0;
    bool partEnd = false;
    std::vector<wire::SpeechMark> marks;
  };
  enum class Ending { kNone, kEnd, kFailure };

  static constexpr std::size_t kContinuation = static_cast<std::size_t>(-1);

  void pieceBuffer(std::size_t index, const wire::AudioBuffer& buffer);
  // Under the lock: takes one buffer; true when the continuation must start.
  bool take(std::size_t index, const wire::AudioBuffer& buffer);
  // Under the lock: queues the pieces that are ready; true when the
  // continuation must start.
  bool queueReadyPieces();
  // Under the lock: keeps `marks`, moved to audio that begins at sample
  // `start` of the joined rendering; gives the moved marks.
  std::span<const wire::SpeechMark> addMarks(std::span<const wire::SpeechMark> marks, std::uint64_t start);
  void fail();
  void startContinuation();
  // Hands queued buffers on, unless another thread already does.
  void deliver();

  std::mutex mutex_;
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;       // the first piece not yet queued whole
  std::uint32_t spokenTo_ = 0;  // where the text queued so far ends
  std::uint32_t lastRate_ = 0;
  std::uint64_t queuedSamples_ = 0;  // the samples queued so far
  std::uint64_t continuationStart_ = 0;  // where the last range's audio begins
  std::vector<wire::SpeechMark> marks_;  // of the audio queued so far
  bool continued_ = false;     // the pieces from next_ on are dropped
  std::deque<Ready> ready_;
  Ending ending_ = Ending::kNone;  // queued after ready_
  bool voiceFailed_ = false;  // a kFailure ending is the voice's own
  bool delivering_ = false;
  bool delivered_ = false;  // the end or failure buffer has been handed on
  // Used only by the thread that is delivering (or, for continueFrom_, the
  // one that starts the continuation).
  wire::BufferCallback callback_;
  Continuation continueFrom_;
};

}  // namespace zo::service
