// Test helper: odd texts for a catalogue's voices. Letters of every script the
// voices' languages are written in, long numbers, runs of punctuation, very
// long words, mixed scripts, emoji, combining marks, right-to-left text,
// markup-like text, control characters and texts near the length limit, as a
// host's users might send them.
//
// Each text is a function of the seed, its index and the language it is for,
// so that a finding is replayed from those three alone. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zo::testing {

enum class TextClass {
  kScript,        // words of the voice's own language's letters, with its script's punctuation
  kLongNumber,    // digits, separators, decimals, signs, Roman numerals, native digits
  kPunctuation,   // runs of punctuation and symbols
  kLongWord,      // words of hundreds of letters
  kMixedScripts,  // words of several scripts, and scripts mixed inside words
  kEmoji,         // emoji with ZWJ sequences, skin tones, flags, keycaps
  kCombining,     // letters with many combining marks
  kRightToLeft,   // Hebrew and Arabic with numbers and bidirectional controls
  kMarkup,        // text that looks like SSML, engine markup or Scheme
  kControls,      // control, format, private-use and unassigned characters, lone surrogates
  kNearLimit,     // 1,900 to 2,000 characters
  kInvalid,       // on purpose: empty after trimming, or over the limit
};
inline constexpr int kTextClassCount = 12;

std::string_view className(TextClass kind);

struct OddText {
  TextClass kind;
  // The text as a JSON string literal, quotes included: some texts carry
  // escapes that UTF-8 cannot hold (a lone surrogate).
  std::string json;
  // False only for kInvalid: the service must answer "invalid text".
  bool valid = true;
  // Code points of the text as the service reads it (a lone surrogate as
  // U+FFFD): what a rendering's CPU deadline grows with.
  std::size_t codePoints = 0;
};

class OddTexts {
 public:
  // `languages`: BCP 47 tags, the catalogue's; each gets the script ICU's
  // likely subtags give it.
  OddTexts(std::uint64_t seed, const std::vector<std::string>& languages);

  // Text number `index` of class `kind` for a voice of `language` (one of the
  // tags given above).
  OddText make(std::uint64_t index, TextClass kind, const std::string& language);

  // ISO 15924 script code of each language; languages whose script Unicode
  // does not encode (Klingon's pIqaD) get the letters of "Latn".
  const std::map<std::string, std::string>& scriptOfLanguage() const { return scriptOf_; }
  // The scripts covered, each with the number of letters sampled from.
  std::map<std::string, std::size_t> scripts() const;
  std::uint64_t seed() const { return seed_; }

 private:
  std::uint64_t seed_;
  std::map<std::string, std::string> scriptOf_;
  // Per script: letters (a code point or an exemplar string each).
  std::map<std::string, std::vector<std::string>> letters_;
  // Per language with exemplars of its own: those letters.
  std::map<std::string, std::vector<std::string>> languageLetters_;
  std::map<std::string, std::vector<std::string>> punctuation_;
  std::vector<std::string> scriptNames_;
};

// The script ICU's likely subtags give a BCP 47 tag: its own script subtag
// unless that is private use (Qaaa-Qabx), else that of its language; "Latn"
// when ICU knows neither.
std::string likelyScript(const std::string& tag);

// The number of extended grapheme clusters of UTF-8 `text`.
std::size_t graphemeClusters(std::string_view text);

}  // namespace zo::testing
