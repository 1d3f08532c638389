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

namespace zo::platform::worker {

enum class FestivalCoding { kUtf8, kLatin1, kLatin2, kLatin9 };

// The coding a voice declares ("ISO-8859-2", "utf-8"; case is ignored), or
// kUtf8 for a name it does not know.
FestivalCoding festivalCoding(std::string_view name);

// The longest token (a run of characters between white space) Festival is
// given; a longer one is cut into pieces by spaces.
inline constexpr std::size_t kMaxFestivalTokenBytes = 100;

// The longest run of Festival's punctuation ("'`.,:;!?(){}[]) it is given.
inline constexpr std::size_t kMaxFestivalPunctuationRun = 16;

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
// kMaxFestivalTokenBytes (cut between characters). A UTF-8 text within those
// bounds comes back unchanged for kUtf8.
FestivalText festivalText(std::string_view text, FestivalCoding coding);

}  // namespace zo::platform::worker
