/*
 * Checks a set of controls and decides which rendering of a split text applies one. validControls
 * walks each list once, carrying the last offset along, so order, overlap and range are tested
 * together and the first bad entry ends the check. appliesAt weighs an offset against the spoken
 * range, letting spaces pass to the rendering after them.
 */
#include "wire/speech_controls.h"

#include <cmath>

namespace zo::wire {

namespace {

bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// Whether text[from, to) holds nothing but spaces (engine text has no other
// controls: see engine_text.h).
bool onlySpaces(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < text.size(); ++i)
    if (text[i] != ' ') return false;
  return true;
}

}  // namespace

bool validControls(const SpeechControls& controls, std::size_t textSize) {
  if (controls.breaks.size() + controls.spans.size() + controls.points.size() + controls.phonemes.size() >
      kMaxControlEntries)
    return false;
  std::uint32_t last = 0;
  std::uint64_t total = 0;
  for (const SpeechBreak& b : controls.breaks) {
    // Summed in 64 bits and tested at each entry, so the total cannot wrap.
    total += b.ms;
    if (b.at < last || b.at > textSize || b.ms > kMaxBreakMs || total > kMaxTotalBreakMs) return false;
    last = b.at;
  }
  last = 0;
  for (const ProsodySpan& s : controls.spans) {
    // A span may begin exactly where the one before ended.
    if (s.begin < last || s.begin >= s.end || s.end > textSize) return false;
    if (!within(s.rate, kMinRateOrPitch, kMaxRateOrPitch) || !within(s.pitch, kMinRateOrPitch, kMaxRateOrPitch) ||
        !within(s.volume, 0.0, kMaxVolume))
      return false;
    last = s.end;
  }
  last = 0;
  for (const SpeechPoint& p : controls.points) {
    if (p.at < last || p.at > textSize) return false;
    last = p.at;
  }
  last = 0;
  for (const PhonemeSpan& p : controls.phonemes) {
    if (p.begin < last || p.begin >= p.end || p.end > textSize || p.ipa.empty() || p.ipa.size() > kMaxPhonemeBytes)
      return false;
    last = p.end;
  }
  return true;
}

bool appliesAt(std::string_view text, TextRange spoken, std::uint32_t at) {
  // A rendering that spoke nothing past the text's start (an empty last
  // piece) leaves everything to its neighbours.
  if (spoken.begin == spoken.end && spoken.begin != 0) return false;
  // With "one two" spoken as [0, 3) and [4, 7), offset 3 belongs to the second: it is not below
  // the first's end, and only a space separates it from 4.
  const bool afterBegin = spoken.begin == 0 || at >= spoken.begin || onlySpaces(text, at, spoken.begin);
  const bool beforeEnd =
      spoken.end >= text.size() || (at < spoken.end && !onlySpaces(text, at, spoken.end));
  return afterBegin && beforeEnd;
}

}  // namespace zo::wire
