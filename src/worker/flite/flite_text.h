// What flite is given to speak, and where its utterances must end.
//
// flite's front end is US English, and it reads bytes. Each byte outside
// ASCII becomes a word of its own that its lexicon cannot say: spoken as
// silence, and at a cost that grows with the square of the token's length,
// since its text analysis splits such a token one byte at a time and copies
// the rest at every step (one letter with 32,000 combining marks took 77 s
// and 3.9 GB; 2,000 family emoji 50 s and 2.4 GB for 0.18 s of silence). Its
// tokenizer writes past the end of its buffer when a token ends in more than
// 306 punctuation characters. And it keeps all of an utterance's structures
// until that utterance's wave is made, about 0.9 MB per second of audio for
// slt, awb and rms: a sentence of numbers or symbols can be read for half an
// hour.
//
// fliteText gives flite a text it can speak within bounds; FliteUtteranceBound
// tells flite_engine where an utterance must end before flite's own sentence
// break would end it. Both are pure and used by the worker's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zo::worker {

// The longest token (a run of characters between white space) that flite is
// given: longer than English words and most web addresses. flite reads a
// longer one letter by letter or digit by digit anyway, in time that grows
// with the square of its length.
inline constexpr std::size_t kMaxFliteTokenBytes = 100;

// The longest run of punctuation flite is given. flite takes such a run as
// one mark however long it is (a sentence ending in 300 full stops sounds the
// same as one ending in three), so a longer run is cut short.
inline constexpr std::size_t kMaxFlitePunctuationRun = 16;

// `text` (UTF-8; ill-formed sequences count as U+FFFD) as flite should get it:
// - in ASCII: letters lose their diacritics and compatibility forms unfold
//   (é -> e, ﬁ -> fi, ² -> 2, ½ -> 1/2, … -> ...); the Latin letters that do
//   not decompose get their usual spelling (æ -> ae, ß -> ss, ø -> o, ł -> l);
//   typographic quotes, apostrophes and dashes become ' " and -; combining
//   marks go; every other character (other scripts, symbols, emoji) becomes a
//   space, where flite would have made silence of it;
// - with no run of flite's punctuation characters ("'`.,:;!?(){}[]) longer
//   than kMaxFlitePunctuationRun;
// - with no token longer than kMaxFliteTokenBytes: a longer one is cut into
//   pieces by spaces, at the last change between letters, digits and other
//   characters in the second half of each piece where there is one.
// ASCII text without long tokens or runs comes back unchanged.
std::string fliteText(std::string_view text);

// fliteText's text, and where each of its bytes came from in the original,
// so that what flite reports about its text is told in the original's
// offsets.
struct FliteText {
  std::string bytes;
  // origins[i] is the offset in the original text of the character bytes[i]
  // came from (a space that cuts a long token: that of the byte after it);
  // origins[bytes.size()] is the original's size.
  std::vector<std::uint32_t> origins;
  // The original offset of byte `at` (clamped to the end).
  std::size_t origin(std::size_t at) const { return origins[at < origins.size() ? at : origins.size() - 1]; }
};
FliteText fliteShaped(std::string_view text);

// Tracks the utterance that flite_engine is gathering tokens into, by an
// estimate of the words flite will make of them: a word of letters counts one
// (and one more for every 8 letters), but a run of letters that flite spells
// out (no vowel, all capitals, longer than 16) a word per letter; a digit
// counts two (numbers are read in words), and so does a symbol flite speaks
// ("%" is "per cent").
class FliteUtteranceBound {
 public:
  // The most words one utterance may hold: far more than a sentence of
  // ordinary words within the length limit, 200 digits, or 400 letters spelled
  // out; at half speed that is up to some 300 s of audio, 250 MB of flite's
  // structures.
  static constexpr std::size_t kMaxWords = 400;

  // True when the utterance so far must end before `token`, a token as flite's
  // tokenizer gives it (its punctuation apart): with it the utterance would
  // hold more than kMaxWords, or it is three quarters full and the last token
  // ended a phrase (a comma, semicolon or colon), which is the better place.
  bool endsBefore(std::string_view token) const;

  // Counts `token`, followed by `punctuation`, into the utterance.
  void add(std::string_view token, std::string_view punctuation);

  // A new utterance begins.
  void clear() { *this = FliteUtteranceBound(); }

  // The estimated words of `token`.
  static std::size_t words(std::string_view token);

 private:
  std::size_t words_ = 0;
  bool afterPhrase_ = false;
};

}  // namespace zo::worker
