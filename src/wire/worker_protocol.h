// The private framed protocol between the service and its engine workers.
//
// Each side writes frames over one stream socket: a 32-bit type, a 32-bit
// payload length, then the payload. Every integer is little-endian; a string
// is its 32-bit byte length followed by its UTF-8 bytes; a float64 is its
// IEEE 754 bit pattern as a 64-bit integer.
//
// service -> worker
//   kListVoices   (empty)
//   kSpeak        str identifier, str text (engine text: see engine_text.h),
//                 f64 speed factor, f64 pitch multiplier,
//                 u32 sample rate of the audio (0: the voice's own),
//                 u32 range: 0 (the whole text) or 1, and with 1:
//                 u32 begin, u32 end, u32 options,
//                 then, only when the job has speech controls
//                 (speech_controls.h): u32 breaks, u32 spans, u32 points,
//                 per break u32 at, u32 ms; per span u32 begin, u32 end,
//                 f64 rate, f64 pitch, f64 volume; per point u32 at, u32 index
// worker -> service
//   kVoices       u32 count, then per voice: str identifier, str name,
//                 str language, i64 quality, i64 gender, u32 n, n x str other languages
//   kAudio        u32 sample rate, then signed 16-bit samples to the end
//   kEnd          (empty) the utterance is complete
//   kFailed       (empty) the engine could not render the utterance
//   kMarks        u32 count, then per mark: u32 kind, u32 text begin,
//                 u32 text end, u64 first sample, u64 sample after the last,
//                 u32 point index
//   kSpoken       u32 begin, u32 end: the part of the text the audio speaks
// worker -> its Festival voice holder (a child process of the worker)
//   kHolderRender the fields of kSpeak (the text as the holder's voice reads
//                 it) but never a controls block, then f64 CPU seconds the
//                 rendering may take (negative: no deadline)
//
// A worker answers kListVoices with one kVoices frame, and kSpeak with any
// number of kAudio frames followed by exactly one kEnd or kFailed. A sample
// rate other than 0 and the voice's own is reached by resampling in the
// worker: the kAudio frames carry that rate, and mark samples count at it.
// A kSpeak with a range is answered with the audio of the engine's sentences
// from the first that starts at or after byte `begin` of the text up to the
// first that starts at or after byte `end` (to the end of the text when
// `end` is past it); when options has kWantMarks, kMarks frames follow the
// audio; then, before kEnd, one kSpoken frame names the byte range of the
// text that was spoken. The engine reads the whole text either way, so two
// renderings of adjacent ranges of one text meet exactly where the engine
// itself ends a sentence: the end one reports is the begin the other does.
// A kSpeak without a range is answered with audio alone, unless it has
// speech controls with points: then a kMarks frame with the points' marks
// alone follows the audio. A job with controls is answered with the audio
// they shaped (marks and the spoken range as for any job); the worker
// applies them itself, also to what a Festival holder renders. A worker handles
// one request at a time, and exits when its socket reaches end of input.
// A Festival voice holder answers kHolderRender as a worker answers a kSpeak
// with a range, in the voice it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/audio_buffer.h"
#include "wire/speech_controls.h"
#include "wire/speech_voice.h"

namespace zo::wire::protocol {

enum FrameType : std::uint32_t {
  kListVoices = 1,
  kSpeak = 2,
  kVoices = 101,
  kAudio = 102,
  kEnd = 103,
  kFailed = 104,
  kMarks = 105,
  kSpoken = 106,
  kHolderRender = 201,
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

// kSpeak: the part of the text to speak, when not all of it.
inline constexpr std::uint32_t kWantMarks = 1;  // options: send kMarks frames
inline constexpr std::uint32_t kToTheEnd = 0xffffffffu;  // an end past any text
struct JobRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t options = 0;
  bool operator==(const JobRange&) const = default;
};
struct SpeakJob {
  std::string identifier;
  std::string text;
  double speedFactor = 1.0;
  double pitchMultiplier = 1.0;
  std::uint32_t sampleRate = 0;  // of the audio asked for; 0: the voice's own
  // None: the whole text, answered with audio alone.
  std::optional<JobRange> range = std::nullopt;
  // Edits of the audio at its words; empty for none (then the frame is
  // without its controls block).
  SpeechControls controls = {};
  bool operator==(const SpeakJob&) const = default;
};
// The caller passes engine text (isEngineText) and valid controls
// (validControls). decodeSpeak gives nullopt for a payload that is not one
// kSpeak whole, with a range flag other than 0 or 1, whose text is not
// engine text, or with a controls block that is empty, cut short, longer
// than its counts, or not validControls for the text.
std::string encodeSpeak(const SpeakJob& job);
std::optional<SpeakJob> decodeSpeak(std::string_view payload);

// kMarks: where in the audio the engine spoke a word, or began a sentence,
// of the text. Samples count from the first sample of the rendering's audio.
// A sentence mark's text range is empty, at its first word; its samples run
// from where the sentence's audio begins to where its first word begins (a
// first word whose onset was cut away would begin before its sentence).
// A point mark (a SpeechPoint reached) has an empty text range at the
// point's offset, both samples where it falls, and the point's index;
// `point` is 0 on every other mark.
enum MarkKind : std::uint32_t { kWordMark = 1, kSentenceMark = 2, kPointMark = 3 };
struct Mark {
  std::uint32_t kind = kWordMark;
  std::uint32_t textBegin = 0;
  std::uint32_t textEnd = 0;
  std::uint64_t sampleBegin = 0;
  std::uint64_t sampleEnd = 0;
  std::uint32_t point = 0;
  bool operator==(const Mark&) const = default;
};
std::string encodeMarks(const std::vector<Mark>& marks);
std::optional<std::vector<Mark>> decodeMarks(std::string_view payload);

// kSpoken
std::string encodeSpoken(TextRange spoken);
std::optional<TextRange> decodeSpoken(std::string_view payload);

// kHolderRender: a speak job, in the voice the holder holds (its identifier
// is not read), and the CPU time it may take. The job's controls are not
// sent: the worker applies them to what the holder renders. Its text is not checked as
// engine text: the worker has shaped it for the voice.
struct HolderJob {
  SpeakJob speak;
  double cpuSeconds = -1.0;
  bool operator==(const HolderJob&) const = default;
};
std::string encodeHolderJob(const HolderJob& job);
std::optional<HolderJob> decodeHolderJob(std::string_view payload);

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

}  // namespace zo::wire::protocol
