// What one request line asks for: no reply, the voices command, a speak
// request with unusable text, or a valid speak request.
//
// parseRequestLine is pure: it keeps no state from one line to the next and
// may be called from any thread. It never fails and never throws; a line it
// cannot use gives std::monostate.
//
// One reader serves lines of every length: a line held whole and a line
// handed out in pieces (LineReader's) are read alike, piece by piece, and
// what is held for a line stays bounded however long it runs: the members
// read, each cut as below, and a few kilobytes (RapidJSON's stack for
// kMaxRequestDepth levels). Nothing else of the line is kept.
//
// The line is parsed as one JSON text; it gives std::monostate when it is
// not valid JSON (empty, white space only, text after the value, a raw NUL
// byte, a bad escape), when its top-level value is not an object, when it
// nests arrays and objects more than kMaxRequestDepth deep (a bound on the
// memory one line may take), or when memory runs out while reading it. Bytes
// that are not UTF-8 are first replaced by U+FFFD (repairUtf8), so they never
// make a line fail. So is every lone surrogate escape, in keys and values
// alike: a high one ("\ud83d") that the low half of a pair ("\ude00") does
// not directly follow, and a low one that does not end such a pair.
// "Hello \ud83d" reads as "Hello \ufffd", "\ude00\ud83d" as two U+FFFD.
//
// Of the top-level object only "id", "cmd", "text", "voice", "lang", "rate",
// "pitch", "boundaries", "sampleRate", "stream", "ssml" and "volume" are read (exact, case-sensitive); nested values
// and other keys are checked for syntax and ignored. When a key appears twice, the last one
// counts, and a last value of the wrong type counts as missing.
//
// - "id": a number whose value is a whole number that fits in int64 (7, -3,
//   7.0, 7e2, 70e-1, -0), decided exactly from its digits; anything else,
//   including true, false and a string of digits, gives 0. A number of any
//   length is read in bounded memory: it keeps its first kKeptDigits
//   significant digits exactly and a digit 1 for any non-zero one beyond;
//   no decimal between two doubles, nor any whole number in int64, needs that
//   many, so every outcome below is exact.
// - "cmd": the string "voices" exactly gives VoicesCommand, "cancel"
//   CancelCommand: with "id" when it is a whole number as above, without
//   one (every request) when the line has no "id" at all, and no reply when
//   its "id" is anything else, which names no request; nothing else of the
//   line is read. Anything else makes the line a speak request.
// - "text": a string, trimmed with trimText; not a string counts as "". When
//   the trimmed text is longer than kMaxUsableTextBytes or isUsableText fails,
//   the line gives InvalidText; in a streamed request ("stream": true), the
//   bounds are kMaxUsableStreamedTextBytes and kMaxStreamedTextCharacters.
//   No more of a text than the longer of kMaxUsableStreamedTextBytes and
//   ssml::kMaxDocumentBytes after its leading white space is kept: a longer
//   one is only read on far enough to know it is not white space to the end.
// - "voice", "lang": a string (also "") is present, unchanged up to
//   kMaxKeptNameBytes bytes, and a longer one cut there at a character
//   boundary; else absent. No installed voice's identifier or language comes
//   near that length, so the cut chooses the same voice as the whole string
//   would, while voice selection's Unicode comparisons stay cheap (they grow
//   with the square of a tag's length when it is made of combining marks).
// - "rate", "pitch": a number is read as the nearest 64-bit float (beyond the
//   double range: an infinity of its sign; below it: a zero of its sign),
//   then rounded to the nearest 32-bit float, ties to even, with values
//   beyond the float range becoming an infinity of their sign. Not a number
//   (true, false, a string, null) gives the default: kDefaultSpeechRate for
//   rate, 1.0 for pitch. Values are not limited here.
// - "boundaries": exactly true asks for the words and sentences in the
//   result reply; anything else (false, 1, "true", null) counts as absent.
//   SpeakRequest::textOffset then says where the trimmed text begins in the
//   text as sent, in UTF-16 units.
// - "sampleRate": a number whose value is a whole number from
//   kMinRequestSampleRate to kMaxRequestSampleRate, decided as for "id"
//   (16000, 16000.0, 1.6e4); anything else (out of range, fractional, a
//   string, null, a boolean) gives 0, the voice's own rate.
// - "stream": exactly true asks for the audio in parts as it renders
//   (render.h); anything else counts as absent.
// - "ssml": exactly true makes "text" an SSML document (ssml_reader.h);
//   anything else counts as absent. The document's spoken text, not its
//   markup, is held to the character limit: a document that readSsml
//   refuses (its say-as read in "lang", English without one), for its
//   markup (InvalidSsml) or for its spoken text (InvalidText); a document it
//   reads goes with the request (SpeakRequest::document), and the trimmed
//   document is what SpeakRequest::text carries.
// - "volume": a number, read as "rate" is, not limited here (render clamps
//   it into 0..1); not a number gives kDefaultVolume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "service/intake/line_reader.h"
#include "service/intake/repaired_line.h"
#include "service/intake/request_number.h"
#include "service/intake/speak_request.h"

namespace zo::service {

// The deepest nesting of arrays and objects a request line may hold; the
// top-level object is depth 1. Requests need depth 1; the bound only stops a
// hostile line from making the reader's stack grow without limit.
inline constexpr std::size_t kMaxRequestDepth = 1000;

// The longest "voice" or "lang" kept, in UTF-8 bytes.
inline constexpr std::size_t kMaxKeptNameBytes = 1024;

inline constexpr float kDefaultPitch = 1.0f;
inline constexpr float kDefaultVolume = 1.0f;

// The sample rates a host may ask for: telephone audio up to what audio
// devices commonly run at.
inline constexpr std::int64_t kMinRequestSampleRate = 8000;
inline constexpr std::int64_t kMaxRequestSampleRate = 48000;

struct VoicesCommand {
  std::int64_t id = 0;
};

// Stops the speak requests with `id`, or every one in flight.
struct CancelCommand {
  std::optional<std::int64_t> id;
};

struct InvalidText {
  std::int64_t id = 0;
};

// An "ssml" request whose document is not well-formed, or breaks a rule or
// a bound of the markup.
struct InvalidSsml {
  std::int64_t id = 0;
};

// std::monostate: no reply, go on with the next line.
using ParsedLine = std::variant<std::monostate, VoicesCommand, CancelCommand, InvalidText, InvalidSsml, SpeakRequest>;

// `line` is the raw bytes of one request line with its terminator (the line
// feed and a carriage return before it) already removed.
ParsedLine parseRequestLine(std::string_view line);

// The same for a line handed out in pieces: `first` is its first piece; when
// that is not also its last, the rest are taken from `more`, up to and
// including the last one, also when the line is found unusable early.
ParsedLine parseRequestLine(const LinePiece& first, const MorePieces& more);

}  // namespace zo::service
