/*
 * Checks the translation of IPA into the phoneme mnemonics espeak-ng reads, which depends on the
 * voice's phoneme table. Each input goes through espeakMnemonics with a table's name and comes
 * back either as a mnemonic string or as no value, so refused input can't be mistaken for text. A
 * second test asks which table names are known at all.
 */
#include "worker/espeak/ipa_phonemes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zo::worker {
namespace {

TEST(IpaPhonemes, IpaBecomesTheMnemonicsOfTheVoicesTable) {
  static const struct {
    const char* name;
    // One mnemonic stands for different sounds in different tables: r is ɹ in en, ʁ in fr and the
    // tap ɾ in es, where the trill is R. In en-us that tap is written * instead.
    const char* table;
    const char* ipa;
    // A symbol without a phoneme refuses the whole string, so ʘa gives no value whatever follows
    // the ʘ. A diacritic the table lacks is only dropped: pʰɪn gives pIn.
    std::optional<std::string> expected;
  } kCases[] = {
      {"British English, a diphthong the table spells its own way", "en", "pətˈeɪtəʊ", "p@t'eItoU"},
      {"American English's flap", "en-us", "bˈʌɾɚ", "b'V*3"},
      {"the approximant r, not its syllabic variant", "en", "ɹˈɛd", "r'Ed"},
      {"nasal vowels and the uvular r in French", "fr", "bɔ̃ʒˈuʁ", "bO~Z'ur"},
      {"Spanish keeps the trill and the tap apart", "es", "ˈpero ˈpeɾo", "'peRo 'pero"},
      {"German's long vowels and ich-sound, ɐ as the nearest it has", "de", "ˈbyːçɐ", "'by:C@"},
      {"Russian's palatalised consonant", "ru", "mˈɑtʲ", "m'At;"},
      {"tie bars and syllable marks join nothing", "en", "t͡ʃɜːt͡ʃ.ɪz", "tS3:tSIz"},
      {"stress and length as hosts type them", "en", "p@'ta:", std::nullopt},
      {"ASCII stress marks", "en", "ˌhɛˈləʊ", ",hE'loU"},
      {"white space between words folds to one space", "en", "  həˈləʊ \t wˈɜːld  ", "h@'loU w'3:ld"},
      {"aspiration, a diacritic the table lacks, is dropped", "en", "pʰɪn", "pIn"},
      {"the nearest sound where the table lacks one", "en", "kæt ɹɛd ɡɪg", "kat rEd gIg"},
      {"a symbol with no phoneme in the table", "en", "ʘa", std::nullopt},
      {"a snowman", "en", "\xE2\x98\x83", std::nullopt},
      {"stress marks alone say nothing", "en", "ˈˌ", std::nullopt},
      {"empty", "en", "", std::nullopt},
      {"ill-formed UTF-8", "en", "p\xC3", std::nullopt},
      {"a table espeak-ng does not have", "xx", "pa", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(espeakMnemonics(c.ipa, c.table), c.expected) << c.name;
}

TEST(IpaPhonemes, KnowsTheTablesOfTheInstalledVoices) {
  for (const char* table : {"en", "en-us", "de", "fr", "es", "ru", "cmn", "hi"}) EXPECT_TRUE(knowsPhonemeTable(table)) << table;
  // fr-fr is a language code and no table; the French voice definition that lists it leads to the
  // table fr.
  EXPECT_FALSE(knowsPhonemeTable("fr-fr"));
  EXPECT_FALSE(knowsPhonemeTable(""));
}

}  // namespace
}  // namespace zo::worker
