#include "platform/worker/audio_sink.h"

#include <unistd.h>

#include <algorithm>
#include <bit>

#include "platform/worker_protocol.h"

namespace zo::platform::worker {

void AudioSink::append(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate) {
  if (count == 0) return;
  if (!buffer_.empty() && sampleRate != sampleRate_) send();
  sampleRate_ = sampleRate;
  appended_ += count;
  while (count > 0) {
    std::size_t take = std::min(count, kFrameSamples - buffer_.size());
    buffer_.insert(buffer_.end(), samples, samples + take);
    samples += take;
    count -= take;
    if (buffer_.size() == kFrameSamples) send();
  }
}

void AudioSink::finish() {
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
