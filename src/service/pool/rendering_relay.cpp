/*
 * Turns the frames a worker sends for one rendering into audio buffers for a callback. The outer
 * function only adds a catch for exhausted memory around a loop that pulls one frame at a time and
 * branches on its type. Audio is passed on as it comes, while the spoken range and the marks wait
 * in locals until the end frame, whose buffer carries them. Any outcome but kEnded leaves it to
 * the caller to end the rendering.
 */
#include "service/pool/rendering_relay.h"

#include <bit>
#include <cstring>
#include <new>
#include <vector>

namespace zo::service {

namespace {

// The worker's marks as the service keeps them; false for a kind that no
// worker sends.
bool speechMarks(const std::vector<wire::protocol::Mark>& marks, std::vector<wire::SpeechMark>& out) {
  out.reserve(marks.size());
  for (const wire::protocol::Mark& mark : marks) {
    wire::SpeechMark kept;
    if (mark.kind == wire::protocol::kWordMark) kept.kind = wire::SpeechMarkKind::kWord;
    else if (mark.kind == wire::protocol::kSentenceMark) kept.kind = wire::SpeechMarkKind::kSentence;
    else if (mark.kind == wire::protocol::kPointMark) kept.kind = wire::SpeechMarkKind::kPoint;
    else return false;
    if (mark.kind == wire::protocol::kPointMark) kept.point = mark.point;
    // An empty range such as 5 to 5 passes. One that runs backwards, such as 5 to 3, rejects the
    // whole list, and relayFrames() then reports a broken worker.
    if (mark.textEnd < mark.textBegin) return false;
    kept.text = wire::TextRange{mark.textBegin, mark.textEnd};
    kept.firstSample = mark.sampleBegin;
    out.push_back(kept);
  }
  return true;
}

RelayOutcome relayFrames(const std::function<bool(wire::protocol::Frame&)>& receive,
                         const wire::BufferCallback& callback, const std::function<void()>& workerDone,
                         AudioBudget* budget, bool wantMarks) {
  wire::protocol::Frame frame;
  std::vector<std::int16_t> samples;
  // Rate of the latest audio chunk that had samples, repeated in the end buffer; it stays 0 when
  // none came.
  double lastRate = 0.0;
  std::optional<wire::TextRange> spoken;
  std::vector<wire::SpeechMark> marks;
  // Kept apart from `marks` because a kMarks frame may hold an empty list: a second frame must
  // still be refused after it.
  bool marked = false;
  for (;;) {
    if (!receive(frame)) return RelayOutcome::kBroken;
    if (frame.type == wire::protocol::kAudio) {
      std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame.payload);
      if (!chunk || chunk->sampleRate == 0 || chunk->sampleRate > kMaxSampleRate)
        return RelayOutcome::kBroken;
      std::size_t count = chunk->sampleBytes.size() / 2;
      // The rate was checked first, so a bad one breaks the relay even in a chunk without samples.
      // An empty chunk costs no budget and leaves lastRate as it was.
      if (count == 0) continue;
      if (budget != nullptr && !budget->take(count, chunk->sampleRate)) return RelayOutcome::kOverBudget;
      samples.resize(count);
      // The payload is plain bytes in little-endian order. Copying them into `samples` gives them
      // the alignment of 16-bit values, and a big-endian host then swaps each one.
      std::memcpy(samples.data(), chunk->sampleBytes.data(), count * 2);
      if constexpr (std::endian::native == std::endian::big)
        for (std::int16_t& s : samples)
          s = static_cast<std::int16_t>(__builtin_bswap16(static_cast<std::uint16_t>(s)));
      // The buffer only points at `channels` and `samples`, and the next chunk overwrites the
      // samples: a callback that needs them after it returns must copy them.
      const std::int16_t* channels[] = {samples.data()};
      wire::AudioBuffer buffer;
      buffer.frameLength = static_cast<std::uint32_t>(count);
      buffer.sampleRate = lastRate = chunk->sampleRate;
      buffer.int16ChannelData = channels;
      callback(buffer);
    } else if (frame.type == wire::protocol::kSpoken && !spoken) {
      spoken = wire::protocol::decodeSpoken(frame.payload);
      if (!spoken) return RelayOutcome::kBroken;
    } else if (frame.type == wire::protocol::kMarks && wantMarks && !marked) {
      marked = true;
      std::optional<std::vector<wire::protocol::Mark>> read = wire::protocol::decodeMarks(frame.payload);
      if (!read || !speechMarks(*read, marks)) return RelayOutcome::kBroken;
    } else if (frame.type == wire::protocol::kEnd && frame.payload.empty()) {
      if (workerDone) workerDone();
      wire::AudioBuffer end;
      end.sampleRate = lastRate;
      end.spokenText = spoken;
      end.marks = marks;
      callback(end);
      return RelayOutcome::kEnded;
    } else if (frame.type == wire::protocol::kFailed) {
      if (workerDone) workerDone();
      // The worker answered: its engine could not render this text.
      wire::AudioBuffer failure;
      failure.kind = wire::AudioBufferKind::kFailure;
      failure.voiceFailed = true;
      callback(failure);
      return RelayOutcome::kEnded;
    } else {
      return RelayOutcome::kBroken;
    }
  }
}

}  // namespace

RelayOutcome relayRendering(const std::function<bool(wire::protocol::Frame&)>& receive,
                            const wire::BufferCallback& callback,
                            const std::function<void()>& workerDone, AudioBudget* budget,
                            bool wantMarks) {
  try {
    return relayFrames(receive, callback, workerDone, budget, wantMarks);
  } catch (const std::bad_alloc&) {
    // A frame, its samples or what the callback keeps of them could not be
    // held: this rendering fails, and what it held is freed on the way out.
    return RelayOutcome::kOverBudget;
  }
}

}  // namespace zo::service
