/*
 * Passes samples, through a resampler where the rates differ, into one buffer and writes that
 * buffer out as audio frames. append chooses the path, gather fills the buffer and send empties
 * it; both paths meet in gather, so the audio keeps the order of the calls. finish must follow the
 * last append, or the resampler's tail and a partly filled buffer stay behind.
 */
#include "platform/worker/audio_sink.h"

#include <unistd.h>

#include <algorithm>
#include <bit>

#include "platform/worker_protocol.h"

namespace zo::platform::worker {

void AudioSink::append(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate) {
  if (count == 0) return;
  appended_ += count;
  appendedRate_ = sampleRate;
  if (outputRate_ == 0 || sampleRate == outputRate_) {
    // The tail of audio resampled earlier has to go out before these samples.
    endResampling();
    gather(samples, count, sampleRate);
    return;
  }
  // A resampler is made for one input rate, so a new rate drains the old one first.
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
  resampler_.reset();
}

void AudioSink::scaleMarks(std::vector<protocol::Mark>& marks) const {
  if (outputRate_ == 0 || appendedRate_ == 0 || appendedRate_ == outputRate_) return;
  // The nearest output sample to each instant, as the resampler places them.
  // A rendering's samples stay far below 2^40, so the product fits.
  auto scaled = [this](std::uint64_t sample) {
    // Adding half the divisor rounds to nearest: from 22050 to 48000 Hz, sample 100 gives 4811025
    // / 22050 = 218, where plain division would give 217.
    return (sample * outputRate_ + appendedRate_ / 2) / appendedRate_;
  };
  for (protocol::Mark& m : marks) {
    m.sampleBegin = scaled(m.sampleBegin);
    m.sampleEnd = scaled(m.sampleEnd);
  }
}

void AudioSink::gather(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate) {
  if (count == 0) return;
  // A frame's header holds a single rate.
  if (!buffer_.empty() && sampleRate != sampleRate_) send();
  sampleRate_ = sampleRate;
  while (count > 0) {
    // Never zero, as a full buffer is sent at once: 40000 samples into an empty buffer send 32768
    // and leave 7232.
    std::size_t take = std::min(count, kFrameSamples - buffer_.size());
    buffer_.insert(buffer_.end(), samples, samples + take);
    samples += take;
    count -= take;
    if (buffer_.size() == kFrameSamples) send();
  }
}

void AudioSink::finish() {
  endResampling();
  if (!buffer_.empty()) send();
}

void AudioSink::send() {
  // {u32 rate}{s16le samples...}
  std::string payload = protocol::encodeAudioHeader(sampleRate_);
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
  if (!protocol::writeFrame(fd_, protocol::kAudio, payload)) ::_exit(0);
}

}  // namespace zo::platform::worker
