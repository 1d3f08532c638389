// Fuzzes the service side of the worker protocol. The input is what a worker
// wrote on its socket: it is read back frame by frame with readFrame and
// relayed with relayRendering, as the synthesizer's pool does. Whatever the
// worker sent (garbage, truncated frames, absurd lengths, wrong types), the
// rendering's callback must see well-formed buffers in order, with the end
// or failure buffer last and only when the relay reports kEnded, and only the
// end buffer may say what part of the text it spoke (a kSpoken frame before
// kEnd). The same bytes are also decoded as a kVoices, kAudio, kMarks,
// kSpoken and kSpeak payload: what decodes must encode back to exactly the
// bytes it came from, a kSpeak's text must be engine text and its speech
// controls (the block after its range) valid for that text.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "service/pool/rendering_relay.h"
#include "wire/engine_text.h"
#include "wire/speech_controls.h"
#include "wire/worker_protocol.h"

namespace {

namespace protocol = zo::wire::protocol;
using zo::wire::AudioBuffer;
using zo::wire::AudioBufferKind;
using zo::service::RelayOutcome;

void relay(const std::uint8_t* data, std::size_t size) {
  int fd = memoryFile("worker", data, size);
  if (fd < 0) return;

  bool ended = false;
  RelayOutcome outcome = zo::service::relayRendering(
      [fd](protocol::Frame& frame) { return protocol::readFrame(fd, frame); },
      [&ended](const AudioBuffer& buffer) {
        check(!ended);
        if (buffer.kind == AudioBufferKind::kFailure || buffer.frameLength == 0) {
          if (buffer.kind == AudioBufferKind::kFailure) check(!buffer.spokenText);
          if (buffer.spokenText) check(buffer.spokenText->begin <= buffer.spokenText->end);
          ended = true;
          return;
        }
        check(!buffer.spokenText);
        check(buffer.kind == AudioBufferKind::kPcm);
        check(buffer.sampleRate > 0 && buffer.sampleRate <= zo::service::kMaxSampleRate);
        check(buffer.int16ChannelData.size() == 1 && buffer.floatChannelData.empty());
        // Reads every sample, so a buffer shorter than it claims shows.
        volatile std::int64_t sum = 0;
        for (std::uint32_t i = 0; i < buffer.frameLength; ++i)
          sum = sum + buffer.int16ChannelData[0][i];
        check(static_cast<std::size_t>(buffer.frameLength) * 2 <= protocol::kMaxPayload);
      });
  check(ended == (outcome == RelayOutcome::kEnded));
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  relay(data, size);

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto voices = protocol::decodeVoices(bytes)) check(protocol::encodeVoices(*voices) == bytes);
  if (auto chunk = protocol::decodeAudio(bytes)) {
    check(chunk->sampleBytes.size() % 2 == 0);
    check(protocol::encodeAudioHeader(chunk->sampleRate) + std::string(chunk->sampleBytes) == bytes);
  }
  if (auto marks = protocol::decodeMarks(bytes)) check(protocol::encodeMarks(*marks) == bytes);
  if (auto spoken = protocol::decodeSpoken(bytes)) {
    check(spoken->begin <= spoken->end);
    check(protocol::encodeSpoken(*spoken) == bytes);
  }
  if (auto job = protocol::decodeSpeak(bytes)) {
    check(zo::wire::isEngineText(job->text));
    check(zo::wire::validControls(job->controls, job->text.size()));
    check(protocol::encodeSpeak(*job) == bytes);
  }
  return 0;
}
