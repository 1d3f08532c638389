// Where the words and sentences of a text are spoken in its WAV, gathered
// from the pieces the service rendered.
//
// For each piece, the service tells where each word and sentence lies in
// that piece (UTF-16 code units of the piece as sent) and when its sound
// begins (milliseconds from the piece's first sample). placeMarks moves them
// into the whole text (byte offsets of its UTF-8) and the joined WAV (the
// piece's first sample there). Pure; may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "text_split.h"

namespace zo::say {

// Bytes [begin, end) of the whole text, spoken from `ms` milliseconds into
// the joined WAV.
struct SpokenSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::int64_t ms = 0;
  bool operator==(const SpokenSpan&) const = default;
};

struct Timeline {
  std::vector<SpokenSpan> words;      // in text order
  std::vector<SpokenSpan> sentences;  // in text order
};

// The byte offset in the well-formed UTF-8 `text` after its first `units`
// UTF-16 code units: a code point above U+FFFF counts two units, and an
// offset between the two is rounded up to the end of its code point. Past
// the end of `text`, text.size().
std::size_t utf8Offset(std::string_view text, std::int64_t units);

// Adds the marks of one piece to `timeline`. `piece` is where the piece's
// text lies in the whole `text` (splitTextSpans), `firstSample` where the
// piece's samples begin in the joined WAV, `rate` its sample rate (0 is
// read as 1). A mark that starts outside the piece or has a negative
// length or time is left out; one that runs past the piece's end is cut
// there. Pieces must be added in text order.
void placeMarks(std::string_view text, TextSpan piece, std::uint64_t firstSample, std::uint32_t rate,
                std::span<const Mark> words, std::span<const Mark> sentences, Timeline& timeline);

}  // namespace zo::say
