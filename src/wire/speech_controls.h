// Speech controls: edits a rendering's audio takes at the boundaries of its
// words without the text being cut into separate utterances, so that a
// sentence with a pause or a slower phrase inside stays one sentence as the
// engine speaks it.
//
// Every offset is a byte offset into the utterance's whole engine text (for a
// piece of a split utterance too: each piece carries the controls of the
// whole text). A word "at or after" an offset is the first word the engine
// spoke whose text starts at or after it.
//   Break:  `ms` milliseconds of zero samples, inserted where the word at or
//           after `at` begins (at the end of the audio when none follows);
//           exact to the sample at the rate of the audio sent.
//   Span:   the audio from the first word that starts in [begin, end) to the
//           start of the first word at or after `end` (or the end of the
//           audio), time-stretched by `rate` (2 halves its duration),
//           pitch-shifted by `pitch` and scaled by `volume`.
//   Point:  reported as a mark (kPointMark) at the first sample of the word
//           at or after `at` (the end of the audio when none follows).
//   Phonemes: the words in [begin, end) spoken as the IPA `ipa` says, by an
//           engine that takes phonemes (espeak-ng); the others speak the
//           words, as does espeak-ng for IPA it has no phonemes for. Word
//           marks still name the words of the text.
// Pure values and functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/audio_buffer.h"

namespace zo::wire {

struct SpeechBreak {
  std::uint32_t at = 0;
  std::uint32_t ms = 0;
  bool operator==(const SpeechBreak&) const = default;
};

struct ProsodySpan {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  double rate = 1.0;
  double pitch = 1.0;
  double volume = 1.0;
  bool operator==(const ProsodySpan&) const = default;
};

struct SpeechPoint {
  std::uint32_t at = 0;
  std::uint32_t index = 0;  // the caller's name for the point, reported back
  bool operator==(const SpeechPoint&) const = default;
};

struct PhonemeSpan {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::string ipa;  // UTF-8
  bool operator==(const PhonemeSpan&) const = default;
};

// Breaks and points sorted by `at` (equal offsets allowed: breaks at one
// offset add up); spans and phonemes sorted, each non-empty, none
// overlapping another of its kind.
struct SpeechControls {
  std::vector<SpeechBreak> breaks;
  std::vector<ProsodySpan> spans;
  std::vector<SpeechPoint> points;
  std::vector<PhonemeSpan> phonemes;
  bool empty() const { return breaks.empty() && spans.empty() && points.empty() && phonemes.empty(); }
  bool operator==(const SpeechControls&) const = default;
};

// The bounds a valid set of controls keeps (validControls).
inline constexpr std::size_t kMaxControlEntries = 4096;  // of the three kinds together
inline constexpr std::uint32_t kMaxBreakMs = 10000;
// Of all breaks together: five minutes, some 29 MB of zeros at 48 kHz, which
// the worker holds twice while it edits.
inline constexpr std::uint64_t kMaxTotalBreakMs = 300000;
inline constexpr double kMinRateOrPitch = 0.25;
inline constexpr double kMaxRateOrPitch = 4.0;
inline constexpr double kMaxVolume = 4.0;  // from 0, which silences the span
inline constexpr std::size_t kMaxPhonemeBytes = 1024;  // of one span's IPA

// Whether `controls` keeps the order and the bounds above for a text of
// `textSize` bytes: every offset at most textSize, factors finite and in
// range, at most kMaxControlEntries entries in all, breaks of at most
// kMaxBreakMs each and kMaxTotalBreakMs together, IPA of 1 to
// kMaxPhonemeBytes bytes.
bool validControls(const SpeechControls& controls, std::size_t textSize);

// Whether a rendering that spoke `spoken` of `text` applies the control at
// byte `at`, so that of the adjacent renderings of one text exactly one does.
// It does when `at` lies in the spoken range; also when only spaces lie
// between `at` and the spoken range's begin (the word at or after `at` is
// this rendering's first), and not when only spaces lie between `at` and its
// end (that word is the next rendering's). A rendering that ends the text
// applies what lies past its end; one that starts it, what lies before.
bool appliesAt(std::string_view text, TextRange spoken, std::uint32_t at);

}  // namespace zo::wire
