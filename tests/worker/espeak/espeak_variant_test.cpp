/*
 * Pins how an espeak-ng voice definition is combined with a variant, how the catalogue record of
 * the result differs from its base, and which phoneme table a definition leads to. Tables of cases
 * drive the two text functions; the record test fills in one base voice, derives the female
 * variant from it and compares field by field.
 */
#include "worker/espeak/espeak_variant.h"

#include <gtest/gtest.h>

#include <string>

namespace zo::worker {
namespace {

TEST(EspeakVariant, MergedVoiceFile) {
  static const struct {
    const char* name;
    // The result is the base without the lines the variant resets, then the variant's lines
    // without its language, name and gender: pitch 82 118 goes, and pitch 140 200 follows tunes.
    // stressAdd is summed by position, so 10 and -20 give -10, and the variant's last four numbers
    // stand alone. If either side is empty the result is empty, not the other side unchanged.
    std::string base, variant, expected;
  } kCases[] = {
      {"what the variant resets goes, the rest stays",
       "name German\nlanguage de\npitch 82 118\nformant 0 100 100 100\ntunes s1 c1 q1 e1\n",
       "language variant\nname female1\ngender female 70\npitch 140 200\nroughness 4\n",
       "name German\nlanguage de\ntunes s1 c1 q1 e1\npitch 140 200\nroughness 4\n"},
      {"stress additions add up", "language hu\nstressAdd 0 0 10 10\n",
       "language variant\nstressAdd -10 -10 -20 -20 0 0 40 60\n",
       "language hu\nstressAdd -10 -10 -10 -10 0 0 40 60\n"},
      {"stress lengths stay the voice's", "language x\nstressLength 150 140 180\n",
       "language variant\nstressAmp 18 18 20\n", "language x\nstressLength 150 140 180\nstressAmp 18 18 20\n"},
      {"comments go, as espeak-ng reads them", "language x // the code\n// pitch 1 2\n",
       "language variant\nbreath 0 2 // soft\n", "language x \n\nbreath 0 2 \n"},
      {"no base", "", "language variant\npitch 1 2\n", ""},
      {"no variant", "language x\n", "", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(withVariant(c.base, c.variant), c.expected) << c.name;
}

TEST(EspeakVariant, CatalogueRecord) {
  wire::SpeechVoice base;
  base.identifier = "espeak-ng:gmw/en-US";
  base.name = "English (America)";
  base.language = "en-US";
  base.otherLanguages = {"en"};
  base.quality = wire::kQualityBasic;
  // Differs from the variant's gender, so a value merely copied from the base would fail below.
  base.gender = wire::kGenderMale;
  const wire::SpeechVoice v = espeakVariantVoice(base, kFemaleVariant);
  EXPECT_EQ(v.identifier, "espeak-ng:gmw/en-US+f1");
  EXPECT_EQ(v.name, "English (America) (female)");
  EXPECT_EQ(v.gender, wire::kGenderFemale);
  EXPECT_EQ(v.language, "en-US");
  EXPECT_EQ(v.otherLanguages, base.otherLanguages);
  EXPECT_EQ(v.quality, base.quality);
}

// The phoneme table a voice file names, as espeak-ng picks it.
TEST(EspeakVoiceFile, NamesItsPhonemeTable) {
  static const struct {
    const char* definition;
    // A phonemes line decides where there is one. Without it a language line does, and of fr-fr
    // followed by fr the result is fr. A definition with neither gives an empty string.
    const char* table;
  } kCases[] = {
      {"name English (America)\nlanguage en-us 2\nlanguage en 3\nphonemes en-us\n", "en-us"},
      {"name French (France)\nlanguage fr-fr\nlanguage fr\n", "fr"},
      {"language pt\nlanguage pt-pt\nphonemes pt-pt\n", "pt-pt"},
      {"  language\tde \r\n", "de"},
      {"name Nothing\n", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(phonemeTableOf(c.definition), c.table) << c.definition;
}

}  // namespace
}  // namespace zo::worker
