/*
 * Takes rendered samples, brings them to the output rate if one is set, and either sends them as
 * kAudio frames or keeps them in memory. Samples go from append, through the resampler when the
 * rates differ, to gather, which fills buffer_ for send or passes them to keep. On the way append
 * records runs of digital silence, which later let word marks be moved to where their sound
 * starts. Both silences and marks count samples as appended, so marks must be adjusted to the
 * silences before scaleMarks converts them to the output rate. finish must come last, to push out
 * what the resampler and buffer_ still hold.
 */
#include "worker/audio/audio_sink.h"

#include <unistd.h>

#include <algorithm>
#include <bit>

#include "wire/worker_protocol.h"

namespace zo::worker {

void AudioSink::append(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate) {
  if (count == 0) return;
  // Runs of zero samples at least a millisecond long (a zero crossing is a
  // sample or two), counted in the samples as they come, as marks are.
  const std::uint64_t minimum = std::max<std::uint64_t>(2, sampleRate / 1000);
  // zeroFrom_ outlives the call, so a silence split over two calls is still one run. At 16000 Hz
  // the minimum is 16: zeros at 100 to 119 with sound at 120 give the run [100, 120). Zeros that
  // no sound follows are not recorded.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = appended_ + i;
    if (samples[i] == 0) {
      if (!zeroFrom_) zeroFrom_ = at;
    } else if (zeroFrom_) {
      if (at - *zeroFrom_ >= minimum) silences_.emplace_back(*zeroFrom_, at);
      zeroFrom_.reset();
    }
  }
  appended_ += count;
  appendedRate_ = sampleRate;
  if (outputRate_ == 0 || sampleRate == outputRate_) {
    // The tail of earlier resampled audio must go out before these samples, or the audio would be
    // out of order.
    endResampling();
    gather(samples, count, sampleRate);
    return;
  }
  // A resampler serves one input rate. When the rate changes, the old one is flushed before a new
  // one is made.
  if (resampler_ != nullptr && resampler_->inputRate() != sampleRate) endResampling();
  if (resampler_ == nullptr) resampler_ = std::make_unique<Resampler>(sampleRate, outputRate_);
  resampled_.clear();
  resampler_->process(samples, count, resampled_);
  if (!resampler_->ok()) failed_ = true;
  gather(resampled_.data(), resampled_.size(), outputRate_);
}

void AudioSink::endResampling() {
  if (resampler_ == nullptr) return;
  resampled_.clear();
  resampler_->flush(resampled_);
  if (!resampler_->ok()) failed_ = true;
  gather(resampled_.data(), resampled_.size(), outputRate_);
  // Dropping the resampler makes a second call do nothing and lets later audio start with fresh
  // state.
  resampler_.reset();
}

void AudioSink::scaleMarks(std::vector<wire::protocol::Mark>& marks) const {
  if (outputRate_ == 0 || appendedRate_ == 0 || appendedRate_ == outputRate_) return;
  // The nearest output sample to each instant, as the resampler places them.
  // A rendering's samples stay far below 2^40, so the product fits.
  auto scaled = [this](std::uint64_t sample) {
    // Adding half the divisor rounds to nearest. From 22050 to 16000 Hz, sample 100 gives (1600000
    // + 11025) / 22050 = 73, the exact value being about 72.56.
    return (sample * outputRate_ + appendedRate_ / 2) / appendedRate_;
  };
  for (wire::protocol::Mark& m : marks) {
    m.sampleBegin = scaled(m.sampleBegin);
    m.sampleEnd = scaled(m.sampleEnd);
  }
}

// Returns the end of the silence that `at` lies in, or `at` itself if it lies in none or the
// silence runs past `limit`. With the run [100, 120), at 105 and limit 200 give 120, but limit 110
// gives 105. The binary search relies on append adding runs in rising order.
std::uint64_t AudioSink::soundFrom(std::uint64_t at, std::uint64_t limit) const {
  // The last silence that begins at or before `at`.
  auto after = std::upper_bound(silences_.begin(), silences_.end(), at,
                                [](std::uint64_t v, const auto& run) { return v < run.first; });
  if (after == silences_.begin()) return at;
  const auto& run = *std::prev(after);
  return at < run.second && run.second <= limit ? run.second : at;
}

// Moves each word mark that lies in digital silence to where that silence
// ends (AudioSink::soundFrom), and the sentence before it, if it ended
// where the word began, along with it.
void startWordsAtTheirSound(std::vector<wire::protocol::Mark>& marks, const AudioSink& sink) {
  for (std::size_t i = 0; i < marks.size(); ++i) {
    wire::protocol::Mark& word = marks[i];
    if (word.kind != wire::protocol::kWordMark) continue;
    const std::uint64_t sound = sink.soundFrom(word.sampleBegin, word.sampleEnd);
    if (sound == word.sampleBegin) continue;
    // Compared before word.sampleBegin is overwritten, as the test needs the old start. The
    // sentence mark must stand directly before its word in the list.
    if (i > 0 && marks[i - 1].kind == wire::protocol::kSentenceMark && marks[i - 1].sampleEnd == word.sampleBegin)
      marks[i - 1].sampleEnd = sound;
    word.sampleBegin = sound;
  }
}

void AudioSink::gather(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate) {
  if (count == 0) return;
  if (keep_) {
    keep(samples, count, sampleRate);
    return;
  }
  // A frame carries one rate, so samples buffered at the old rate leave first.
  if (!buffer_.empty() && sampleRate != sampleRate_) send();
  sampleRate_ = sampleRate;
  while (count > 0) {
    std::size_t take = std::min(count, kFrameSamples - buffer_.size());
    buffer_.insert(buffer_.end(), samples, samples + take);
    samples += take;
    count -= take;
    // A full buffer leaves at once, so buffer_ holds less than a frame when the loop ends and the
    // subtraction above cannot wrap.
    if (buffer_.size() == kFrameSamples) send();
  }
}

void AudioSink::finish() {
  // Must precede the test of buffer_, because flushing can add samples to it.
  endResampling();
  if (!buffer_.empty()) send();
}

void AudioSink::keep(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate) {
  // A keptRate_ of 0 means nothing has been kept yet. Mixed rates mark the sink as failed, though
  // the samples are still appended.
  if (keptRate_ != 0 && keptRate_ != sampleRate) failed_ = true;
  keptRate_ = sampleRate;
  kept_.insert(kept_.end(), samples, samples + count);
}

// Takes a ready-made kAudio payload. It bypasses the resampler, the silence search and the count
// of appended samples; when not keeping, it is forwarded unchanged.
void AudioSink::passFrame(const std::string& payload) {
  if (!keep_) {
    // The service has gone: nobody is left to render for.
    if (!wire::protocol::writeFrame(fd_, wire::protocol::kAudio, payload)) ::_exit(0);
    return;
  }
  std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(payload);
  if (!chunk || chunk->sampleRate == 0) {
    failed_ = true;
    return;
  }
  const std::size_t at = kept_.size();
  const std::size_t count = chunk->sampleBytes.size() / 2;
  if (count == 0) return;
  if (keptRate_ != 0 && keptRate_ != chunk->sampleRate) failed_ = true;
  keptRate_ = chunk->sampleRate;
  kept_.resize(at + count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk->sampleBytes.data());
  // Joins the bytes low first, whatever the host's order: 34 12 becomes 0x1234, and ff ff becomes
  // -1.
  for (std::size_t i = 0; i < count; ++i)
    kept_[at + i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

void AudioSink::sendFrames(const std::vector<std::int16_t>& samples, std::uint32_t sampleRate) {
  std::vector<std::int16_t> held;
  // send works on buffer_ and sampleRate_, so the pending samples and their rate are set aside and
  // put back at the end. They go out after these frames.
  held.swap(buffer_);
  const std::uint32_t heldRate = sampleRate_;
  sampleRate_ = sampleRate;
  for (std::size_t at = 0; at < samples.size(); at += kFrameSamples) {
    const std::size_t take = std::min(kFrameSamples, samples.size() - at);
    buffer_.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.begin() + static_cast<std::ptrdiff_t>(at + take));
    send();
  }
  buffer_.swap(held);
  sampleRate_ = heldRate;
}

void AudioSink::send() {
  // {u32 rate}{s16le samples...}
  std::string payload = wire::protocol::encodeAudioHeader(sampleRate_);
  payload.reserve(payload.size() + 2 * buffer_.size());
  if constexpr (std::endian::native == std::endian::little) {
    // The samples in memory already are the frame's little-endian bytes.
    payload.append(reinterpret_cast<const char*>(buffer_.data()), 2 * buffer_.size());
  } else {
    for (std::int16_t s : buffer_) {
      auto u = static_cast<std::uint16_t>(s);
      payload.push_back(static_cast<char>(u & 0xff));
      payload.push_back(static_cast<char>(u >> 8));
    }
  }
  buffer_.clear();
  if (!wire::protocol::writeFrame(fd_, wire::protocol::kAudio, payload)) ::_exit(0);
}

}  // namespace zo::worker
