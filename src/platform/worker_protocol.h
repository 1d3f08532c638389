// The private framed protocol between the service and its engine workers.
//
// Each side writes frames over one stream socket: a 32-bit type, a 32-bit
// payload length, then the payload. Every integer is little-endian; a string
// is its 32-bit byte length followed by its UTF-8 bytes; a float64 is its
// IEEE 754 bit pattern as a 64-bit integer.
//
// service -> worker
//   kListVoices   (empty)
//   kSpeak        str identifier, str text, f64 speed factor, f64 pitch multiplier
// worker -> service
//   kVoices       u32 count, then per voice: str identifier, str name,
//                 str language, i64 quality, i64 gender, u32 n, n x str other languages
//   kAudio        u32 sample rate, then signed 16-bit samples to the end
//   kEnd          (empty) the utterance is complete
//   kFailed       (empty) the engine could not render the utterance
//
// A worker answers kListVoices with one kVoices frame, and kSpeak with any
// number of kAudio frames followed by exactly one kEnd or kFailed. It handles
// one request at a time, and exits when its socket reaches end of input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speech_voice.h"

namespace zo::platform::protocol {

enum FrameType : std::uint32_t {
  kListVoices = 1,
  kSpeak = 2,
  kVoices = 101,
  kAudio = 102,
  kEnd = 103,
  kFailed = 104,
};

// No frame may carry more than this; a larger length is a broken peer.
inline constexpr std::uint32_t kMaxPayload = 64u << 20;

// The file descriptor on which a worker finds its socket.
inline constexpr int kWorkerSocketFd = 3;

struct Frame {
  std::uint32_t type = 0;
  std::string payload;
};

// Appends little-endian fields to a payload.
class PayloadWriter {
 public:
  void u32(std::uint32_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void str(std::string_view s);
  void bytes(const void* data, std::size_t size);
  std::string& payload() { return payload_; }

 private:
  std::string payload_;
};

// Reads fields back; every read checks the bounds, and after the first
// failed read ok() is false and all further reads give zero values.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view payload) : rest_(payload) {}
  std::uint32_t u32();
  std::int64_t i64();
  double f64();
  std::string str();
  std::string_view rest() const { return rest_; }
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && rest_.empty(); }

 private:
  bool take(std::size_t n, const char** out);
  std::string_view rest_;
  bool ok_ = true;
};

// Blocking frame I/O on a stream socket, retrying on EINTR. writeFrame never
// raises SIGPIPE. Both return false when the peer is gone or breaks the
// protocol (readFrame: end of input, a short frame, or a length over
// kMaxPayload).
bool writeFrame(int fd, std::uint32_t type, std::string_view payload);
bool readFrame(int fd, Frame& frame);

// kSpeak
struct SpeakJob {
  std::string identifier;
  std::string text;
  double speedFactor = 1.0;
  double pitchMultiplier = 1.0;
};
std::string encodeSpeak(const SpeakJob& job);
std::optional<SpeakJob> decodeSpeak(std::string_view payload);

// kVoices
std::string encodeVoices(const std::vector<SpeechVoice>& voices);
std::optional<std::vector<SpeechVoice>> decodeVoices(std::string_view payload);

// kAudio: the rate and a view of the sample bytes (an even number of them).
std::string encodeAudioHeader(std::uint32_t sampleRate);
struct AudioChunk {
  std::uint32_t sampleRate = 0;
  std::string_view sampleBytes;
};
std::optional<AudioChunk> decodeAudio(std::string_view payload);

}  // namespace zo::platform::protocol
