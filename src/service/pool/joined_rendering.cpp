/*
 * Buffers from the pieces and from the continuation enter through pieceBuffer(), where take()
 * updates the state under mutex_. The results are left in ready_ and ending_. With the lock
 * released, the continuation is started if needed, and deliver() drains ready_ and then acts on
 * ending_. Once ending_ is set, later buffers change nothing.
 */
#include "service/pool/joined_rendering.h"

#include <new>
#include <utility>

namespace zo::service {

JoinedRendering::JoinedRendering(std::size_t pieces, wire::BufferCallback callback, Continuation continueFrom)
    : pieces_(pieces), callback_(std::move(callback)), continueFrom_(std::move(continueFrom)) {}

wire::BufferCallback JoinedRendering::pieceCallback(std::size_t index) {
  // shared_from_this() needs a shared_ptr to own this object already.
  return [self = shared_from_this(), index](const wire::AudioBuffer& buffer) {
    self->pieceBuffer(index, buffer);
  };
}

void JoinedRendering::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (ending_ == Ending::kNone) fail();
  }
  deliver();
}

void JoinedRendering::pieceBuffer(std::size_t index, const wire::AudioBuffer& buffer) {
  bool continueNow = false;
  {
    std::lock_guard lock(mutex_);
    try {
      continueNow = take(index, buffer);
    } catch (const std::bad_alloc&) {
      // fail() frees memory and allocates none, so it can run here; whatever take() left half
      // stored ends with the rendering.
      fail();
    }
  }
  // Runs unlocked because the continuation may call pieceBuffer() before it returns, and mutex_ is
  // not recursive. It precedes deliver() so that a failed start is handed on by this same call.
  if (continueNow) startContinuation();
  deliver();
}

bool JoinedRendering::take(std::size_t index, const wire::AudioBuffer& buffer) {
  if (ending_ != Ending::kNone) return false;
  const bool continuation = index == kContinuation;
  // kContinuation is the largest size_t, so it must bypass the range check. After a mismatch at
  // piece 1 of 3, next_ stays 1 and whatever pieces 1 and 2 still send is ignored, failures
  // included.
  if (!continuation && (index >= pieces_.size() || (continued_ && index >= next_))) return false;
  if (buffer.kind == wire::AudioBufferKind::kFailure) {
    fail();
    voiceFailed_ = buffer.voiceFailed;
    return false;
  }
  if (buffer.kind != wire::AudioBufferKind::kPcm) return false;
  // A PCM buffer without frames is the end buffer, the one that carries the marks and the spoken
  // range.
  if (buffer.frameLength == 0) {
    if (continuation) {
      addMarks(buffer.marks, continuationStart_);
      ending_ = Ending::kEnd;
      return false;
    }
    Piece& piece = pieces_[index];
    if (piece.done) return false;
    piece.done = true;
    piece.spoken = buffer.spokenText;
    piece.marks.assign(buffer.marks.begin(), buffer.marks.end());
    return queueReadyPieces();
  }
  // Pieces come from workers, which deliver 16-bit samples.
  if (buffer.int16ChannelData.empty()) return false;
  const auto rate = static_cast<std::uint32_t>(buffer.sampleRate);
  const std::int16_t* channel = buffer.int16ChannelData[0];
  // Once piece 0 is queued whole, next_ is at least 1, so a late buffer of it falls through to the
  // done check below.
  if (continuation || (index == 0 && next_ == 0)) {
    // Nothing comes before this audio: it goes on at once.
    Ready& ready = ready_.emplace_back();
    ready.samples.assign(channel, channel + buffer.frameLength);
    ready.sampleRate = rate;
    queuedSamples_ += buffer.frameLength;
    lastRate_ = rate;
    return false;
  }
  Piece& piece = pieces_[index];
  if (piece.done) return false;
  piece.sampleRate = rate;
  piece.samples.insert(piece.samples.end(), channel, channel + buffer.frameLength);
  return false;
}

bool JoinedRendering::queueReadyPieces() {
  // One end can release several pieces: if 1 and 2 finished first, the end of piece 0 queues all
  // three.
  while (next_ < pieces_.size() && pieces_[next_].done) {
    Piece& piece = pieces_[next_];
    if (!piece.spoken) {
      // A piece that does not say what it spoke cannot be placed.
      fail();
      return false;
    }
    // If piece 0 spoke up to byte 130 and piece 1 begins at 125, joining them would repeat five
    // bytes of text.
    if (next_ > 0 && piece.spoken->begin != spokenTo_) {
      continued_ = true;
      // Saved now, because the continuation's audio raises queuedSamples_ before its marks arrive
      // on its end buffer.
      continuationStart_ = queuedSamples_;
      for (std::size_t i = next_; i < pieces_.size(); ++i) {
        std::vector<std::int16_t>().swap(pieces_[i].samples);
        std::vector<wire::SpeechMark>().swap(pieces_[i].marks);
      }
      if (!continueFrom_) {
        fail();
        return false;
      }
      return true;
    }
    // The first piece's audio went on as it came, from the first sample.
    const std::span<const wire::SpeechMark> moved = addMarks(piece.marks, next_ == 0 ? 0 : queuedSamples_);
    std::vector<wire::SpeechMark>().swap(piece.marks);
    if (!piece.samples.empty()) {
      queuedSamples_ += piece.samples.size();
      Ready& ready = ready_.emplace_back();
      ready.samples = std::move(piece.samples);
      ready.sampleRate = piece.sampleRate;
      lastRate_ = piece.sampleRate;
    }
    std::vector<std::int16_t>().swap(piece.samples);
    Ready& partEnd = ready_.emplace_back();
    partEnd.sampleRate = lastRate_;
    partEnd.partEnd = true;
    partEnd.marks.assign(moved.begin(), moved.end());
    spokenTo_ = piece.spoken->end;
    ++next_;
  }
  if (next_ == pieces_.size()) ending_ = Ending::kEnd;
  return false;
}

std::span<const wire::SpeechMark> JoinedRendering::addMarks(std::span<const wire::SpeechMark> marks,
                                                          std::uint64_t start) {
  const std::size_t from = marks_.size();
  for (wire::SpeechMark mark : marks) {
    mark.firstSample += start;
    marks_.push_back(mark);
  }
  // The view points into marks_ and lasts only until marks_ next grows or is freed, so the caller
  // copies it at once.
  return std::span<const wire::SpeechMark>(marks_).subspan(from);
}

void JoinedRendering::fail() {
  ending_ = Ending::kFailure;
  ready_.clear();
  for (Piece& piece : pieces_) std::vector<std::int16_t>().swap(piece.samples);
  std::vector<wire::SpeechMark>().swap(marks_);
}

void JoinedRendering::startContinuation() {
  Continuation continueFrom;
  std::uint32_t from = 0;
  {
    std::lock_guard lock(mutex_);
    // Another thread may have ended the rendering since take() released the lock.
    if (ending_ != Ending::kNone) return;
    continueFrom = std::move(continueFrom_);
    from = spokenTo_;
  }
  try {
    continueFrom(from, [self = shared_from_this()](const wire::AudioBuffer& buffer) {
      self->pieceBuffer(kContinuation, buffer);
    });
  } catch (const std::bad_alloc&) {
    std::lock_guard lock(mutex_);
    if (ending_ == Ending::kNone) fail();
  }
}

void JoinedRendering::deliver() {
  std::unique_lock lock(mutex_);
  // The thread already delivering rechecks ready_ under the lock after each callback, so it picks
  // up what this call queued. This also keeps a callback that reenters from nesting deliveries.
  if (delivering_ || delivered_) return;
  delivering_ = true;
  while (!ready_.empty()) {
    Ready ready = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    const std::int16_t* channels[] = {ready.samples.data()};
    wire::AudioBuffer out;
    out.sampleRate = ready.sampleRate;
    if (ready.partEnd) {
      out.kind = wire::AudioBufferKind::kPartEnd;
      out.marks = ready.marks;
    } else {
      out.frameLength = static_cast<std::uint32_t>(ready.samples.size());
      out.int16ChannelData = channels;
    }
    callback_(out);
    lock.lock();
  }
  // Cleared under the same lock hold that found ready_ empty, so no buffer can be queued in
  // between and left behind.
  delivering_ = false;
  if (ending_ == Ending::kNone) return;
  delivered_ = true;
  // The callback and the continuation are released once the last buffer is
  // handed on, outside the lock: releasing a rendering's capture frees it.
  wire::BufferCallback callback = std::move(callback_);
  Continuation continueFrom = std::move(continueFrom_);
  // last.marks is a view, so this local must outlive the callback below.
  std::vector<wire::SpeechMark> marks = std::move(marks_);
  wire::AudioBuffer last;
  if (ending_ == Ending::kFailure) {
    last.kind = wire::AudioBufferKind::kFailure;
    last.voiceFailed = voiceFailed_;
  } else {
    last.sampleRate = lastRate_;
    last.marks = marks;
  }
  lock.unlock();
  callback(last);
}

}  // namespace zo::service
