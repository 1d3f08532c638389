// The request lines zo-say writes and the replies it reads, as values.
//
// See the README's protocol section: one compact JSON object per line each
// way, replies behind the __ZO_TTS__ marker. Pure; may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zo::say {

inline constexpr std::string_view kReplyMarker = "__ZO_TTS__";

struct SpeakOptions {
  std::string voice;  // empty: not sent
  std::string lang;   // empty: not sent
  std::optional<double> rate;
  std::optional<double> pitch;
  bool boundaries = false;  // false: not sent
  std::optional<std::uint32_t> sampleRate = std::nullopt;  // Hz, 8000 to 48000; unset: not sent
  bool stream = false;      // false: not sent
  std::optional<double> volume = std::nullopt;  // 0.0 to 1.0; unset: not sent
  bool ssml = false;        // false: not sent; true: the text is an SSML document
};

// Where a word or a sentence of a piece is spoken: `length` UTF-16 code
// units of the request's text from unit `start`, its sound from `ms`
// milliseconds into the reply's WAV.
struct Mark {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::int64_t ms = 0;
  bool operator==(const Mark&) const = default;
};

struct VoiceInfo {
  std::string id;
  std::string name;
  std::string lang;
  int quality = 0;  // 1 basic, 2 enhanced, 3 premium
  int gender = 0;   // 0 unspecified, 1 male, 2 female
};

// {"id":7,"cmd":"voices"}, no line feed.
std::string voicesRequest(std::int64_t id);

// {"cmd":"cancel","id":7}, no line feed.
std::string cancelRequest(std::int64_t id);

// {"id":7,"text":"...","voice":"...","lang":"...","rate":0.5,"pitch":1.0,"sampleRate":16000,
//  "boundaries":true,"volume":0.5,"ssml":true,"stream":true}
// with only the options that are set, no line feed. `text` must be valid
// UTF-8 (splitText's pieces are).
std::string speakRequest(std::int64_t id, std::string_view text, const SpeakOptions& options);

struct Reply {
  bool ready = false;      // {"ready":true}
  std::int64_t id = 0;
  bool ok = false;
  std::string error;       // when !ok: the service's message
  std::string wav;         // base64, as sent
  std::string voice;
  std::int64_t ms = 0;
  std::vector<VoiceInfo> voices;
  std::vector<Mark> words;      // when asked for: in text order
  std::vector<Mark> sentences;  // when asked for: in text order
  bool marked = false;          // both "words" and "sentences" were there, as arrays
  // A streamed request's replies: a part carries "part" (its number from 0)
  // with its "wav"; the last one "done" with the number of "parts".
  std::optional<std::int64_t> part;
  bool done = false;
  std::int64_t parts = 0;
};

// The reply in `json` (the line after the marker, without the line feed),
// or nullopt when it is not a JSON object. Missing or mistyped fields keep
// their defaults; a word or sentence that is not three integers is left out.
std::optional<Reply> parseReply(std::string_view json);

}  // namespace zo::say
