// IPA as espeak-ng speaks it: phonemes in its own mnemonics, for its
// "[[ ]]" phoneme input, by the phoneme table of the voice that speaks them.
//
// A table's mnemonics are its own: "r" is a trill in one table and an
// approximant in another, "3" a schwa in one and a long vowel in the next.
// What each mnemonic of each table sounds like in IPA comes from espeak-ng
// itself (ipa_table.inc, made by tools/espeak_ipa/espeak_ipa_table.cpp from
// the installed data), so an IPA string is read back into the mnemonics
// whose sounds it names:
// - at each place, the longest run of symbols that is one phoneme's IPA in
//   the table or the tables it includes (a table's own phoneme before one it
//   includes; among a table's own, a mnemonic spelled as its IPA, then the
//   shortest);
// - where the table has no phoneme for a sound, the nearest it has (æ as a
//   where British English says [a], ɹ as r, ASCII g as ɡ: kNearest);
// - stress marks (ˈ ˌ, and ' , as hosts type them) and the length mark (ː
//   or :) where no phoneme takes it become espeak-ng's ' , and :; white space
//   separates words;
// - tie bars, linking and syllable marks, and combining marks or modifier
//   letters that no phoneme of the table carries (aspiration, a dental or
//   lowered diacritic) are dropped: the sound is the nearest the table has;
// - any other symbol has no phoneme in the table, and the string is not
//   taken at all (nullopt): the caller speaks the words instead.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zo::worker {

// Whether espeak-ng has a phoneme table named `table`.
bool knowsPhonemeTable(std::string_view table);

// `ipa` as espeak-ng mnemonics of `table` (with the tables it includes),
// words separated by single spaces; nullopt when a symbol has no phoneme
// there, when nothing would be spoken, or for an unknown table.
std::optional<std::string> espeakMnemonics(std::string_view ipa, std::string_view table);

}  // namespace zo::worker
