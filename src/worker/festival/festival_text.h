// What Festival is given to speak, and where each of its bytes came from.
//
// Festival reads bytes in the character set its voice was built for: UTF-8
// for most, ISO-8859-1 for the Finnish and Italian voices, ISO-8859-2 for
// the Czech ones, ISO-8859-15 for the Catalan one. Given UTF-8, a voice of
// another set reads each letter outside ASCII as two unknown characters
// (a Finnish "Hyvää päivää." lasted 8 s). Its letter-to-sound rules also
// take time that grows fast with a token's length (a token of 3,000 letters
// ran for over a minute), and a run of punctuation says no more than three
// of its marks.
//
// A voice's letter-to-sound rules also cover only some letters, and one
// letter they do not cover (a German sharp s in an Italian text) fails the
// whole text; so a letter outside them is replaced by one they cover.
//
// festivalText converts and bounds a text for one voice's character set and
// keeps, for every byte it gives Festival, the byte of the original text it
// stands for, so that what Festival reports (where its tokens are) can be
// told in the original's offsets. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zo::worker {

enum class FestivalCoding { kUtf8, kLatin1, kLatin2, kLatin9 };

// The coding a voice declares ("ISO-8859-2", "utf-8"; case is ignored), or
// kUtf8 for a name it does not know.
FestivalCoding festivalCoding(std::string_view name);

// The longest token (a run of characters between white space) Festival is
// given; a longer one is cut into pieces by spaces.
inline constexpr std::size_t kMaxFestivalTokenBytes = 100;

// The longest run of Festival's punctuation ("'`.,:;!?(){}[]) it is given.
inline constexpr std::size_t kMaxFestivalPunctuationRun = 16;

// The letters a voice's letter-to-sound rules cover: those a rule of one of
// its rulesets rewrites. Empty for a voice whose rules name none (those that
// predict from trees), which is given every letter.
class FestivalLetters {
 public:
  FestivalLetters() = default;
  // From the symbols the rules rewrite, in bytes of `coding`; a symbol of
  // more than one character (a phone of a later ruleset) is no letter.
  FestivalLetters(const std::vector<std::string>& symbols, FestivalCoding coding);

  bool empty() const { return letters_.empty(); }
  bool contains(char32_t c) const;

 private:
  std::vector<char32_t> letters_;  // sorted
};

// What a voice of `letters` is given for the letter `c` (not ASCII): `c`
// itself where the rules cover it; else its compatibility decomposition
// without combining marks (õ -> o, Ⅳ -> IV), or a conventional
// transliteration (ß -> ss, џ -> дж), where the rules cover every letter of
// it; else nothing. For a voice with letters, any other character outside
// them is given as what it stands for where that is ASCII or covered (a
// digit of another script as the digit, … as ..., a typographic quote or
// dash as the ASCII one), else as nothing. A voice with no letters gets
// every character as it is but the numeral characters, which become the
// letters they are written with.
std::u32string festivalLetter(char32_t c, const FestivalLetters& letters);

struct FestivalText {
  std::string bytes;  // what Festival is given
  // origins[i] is the offset in the original text of the character bytes[i]
  // belongs to; origins[bytes.size()] is the original's size.
  std::vector<std::uint32_t> origins;

  // The original offset of Festival's byte `at` (clamped to the end).
  std::size_t origin(std::size_t at) const { return origins[at < origins.size() ? at : origins.size() - 1]; }
};

// The most words Festival's text analysis makes of one utterance before the
// engine ends it, whatever Festival's own rule says: its time grows faster
// than the words (one token of 100 letters spelled out took 1.6 s, four of
// them in one utterance 14.6 s). A sentence of ordinary words stays under it.
inline constexpr std::size_t kMaxFestivalUtteranceWords = 100;

// An estimate of the words Festival makes of `token` (bytes of the text it is
// given): for ASCII, as flite's estimate (letters it spells out a word each,
// digits two); other characters a word per 8 started.
std::size_t festivalWords(std::string_view token);

// `text` (UTF-8; ill-formed sequences count as U+FFFD) as Festival should get
// it for a voice of `coding`: in that coding, a character it cannot carry
// replaced by its compatibility decomposition without combining marks where
// that fits (ő -> o in ISO-8859-1), else by a space; with no punctuation run
// longer than kMaxFestivalPunctuationRun and no token longer than
// kMaxFestivalTokenBytes (cut between characters). A letter outside
// `letters` becomes festivalLetter's characters, or, where it has none,
// nothing between two letters (a letter) and a space elsewhere. A UTF-8 text within those
// bounds and those letters comes back unchanged for kUtf8.
FestivalText festivalText(std::string_view text, FestivalCoding coding, const FestivalLetters& letters = {});

}  // namespace zo::worker
