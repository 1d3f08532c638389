#include "wire/speech_voice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::wire {
namespace {

SpeechVoice voice(std::string identifier, std::string language, std::int64_t quality,
                  std::vector<std::string> otherLanguages = {}) {
  SpeechVoice v;
  v.identifier = std::move(identifier);
  v.name = v.identifier;
  v.language = std::move(language);
  v.quality = quality;
  v.otherLanguages = std::move(otherLanguages);
  return v;
}

VoiceCatalogue testCatalogue() {
  return VoiceCatalogue({
      voice("us-basic", "en-US", kQualityBasic),
      voice("gb", "en-GB", kQualityEnhanced),
      voice("eno", "eno", kQualityPremium),
      voice("us-enhanced", "en-US", kQualityEnhanced),
      voice("pt", "pt-BR", kQualityBasic, {"pt-PT"}),
      voice("pinyin", "cmn-Latn-pinyin", kQualityBasic, {"zh-CN"}),
      voice("rp", "en-GB-x-rp", kQualityBasic),
      voice("us-second", "en-US", kQualityEnhanced),
  });
}

TEST(VoiceCatalogue, KeepsVoicesInOrder) {
  VoiceCatalogue catalogue = testCatalogue();
  std::vector<std::string> order;
  for (const SpeechVoice& v : catalogue.voices()) order.push_back(v.identifier);
  EXPECT_EQ(order, (std::vector<std::string>{"us-basic", "gb", "eno", "us-enhanced", "pt",
                                             "pinyin", "rp", "us-second"}));
  EXPECT_TRUE(VoiceCatalogue().voices().empty());
}

TEST(VoiceCatalogue, VoiceWithIdentifierIsExact) {
  static const struct {
    const char* input;
    const char* expected;  // nullptr: no voice
  } kCases[] = {
      {"gb", "gb"},   {"us-second", "us-second"}, {"GB", nullptr},
      {"g", nullptr}, {"gb ", nullptr},           {"", nullptr},
  };
  VoiceCatalogue catalogue = testCatalogue();
  for (const auto& c : kCases) {
    const SpeechVoice* found = catalogue.voiceWithIdentifier(c.input);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.input;
    } else {
      ASSERT_NE(found, nullptr) << c.input;
      EXPECT_EQ(found->identifier, c.expected) << c.input;
    }
  }
}

TEST(VoiceCatalogue, VoiceWithLanguage) {
  static const struct {
    const char* input;
    const char* expected;  // nullptr: no voice
  } kCases[] = {
      // Highest quality, then catalogue order.
      {"en-US", "us-enhanced"},
      // Case and underscore do not matter.
      {"EN-us", "us-enhanced"},
      {"en_US", "us-enhanced"},
      {"En_uS", "us-enhanced"},
      // A tag covers the languages that extend it by whole subtags, not
      // those that merely start with its letters ("eno" for "en").
      {"en", "us-enhanced"},  // of equal quality, the United States first
      {"en-GB", "gb"},
      {"en-gb-x-RP", "rp"},
      {"eno", "eno"},
      // Nothing for the whole tag: subtags are dropped from the end.
      {"en-AU", "gb"},
      {"en-US-x-foo", "us-enhanced"},
      {"en-", "us-enhanced"},  // read as "en"
      // Other languages a voice declares count like its own.
      {"pt-PT", "pt"},
      {"zh-cn", "pinyin"},
      {"zh", "pinyin"},
      {"zh-TW", "pinyin"},
      {"cmn", "pinyin"},
      // No match at any length.
      {"e", nullptr},
      {"xx-YY", nullptr},
      {"-", nullptr},
      {"", nullptr},
  };
  VoiceCatalogue catalogue = testCatalogue();
  for (const auto& c : kCases) {
    const SpeechVoice* found = catalogue.voiceWithLanguage(c.input);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.input << " gave " << found->identifier;
    } else {
      ASSERT_NE(found, nullptr) << c.input;
      EXPECT_EQ(found->identifier, c.expected) << c.input;
    }
  }
}

// Voices as the service's catalogue has them, in its order, with engine codes
// that start with the letters of other languages' two-letter codes.
VoiceCatalogue languageCatalogue() {
  return VoiceCatalogue({
      voice("slt", "en-US", kQualityEnhanced),
      voice("lp", "it-IT", kQualityEnhanced),
      voice("en-029", "en-029", kQualityBasic, {"en"}),
      voice("en-gb", "en-GB", kQualityBasic, {"en"}),
      voice("en-us", "en-US", kQualityBasic, {"en"}),
      voice("chr", "chr-Qaaa-US-x-west", kQualityBasic),
      voice("cmn", "zh-CN", kQualityBasic, {"cmn", "zh-cmn", "zh", "zh-Hans"}),
      voice("pinyin", "cmn-Latn-pinyin", kQualityBasic, {"zh-cmn", "zh"}),
      voice("es", "es", kQualityBasic),
      voice("es-419", "es-419", kQualityBasic, {"es-MX", "es", "es-AR"}),
      voice("fr-be", "fr-BE", kQualityBasic, {"fr"}),
      voice("fr-ch", "fr-CH", kQualityBasic, {"fr"}),
      voice("fr", "fr-FR", kQualityBasic, {"fr", "fr-CA"}),
      voice("hak", "hak", kQualityBasic),
      voice("he", "he", kQualityBasic),
      voice("hr", "hr", kQualityBasic, {"hbs"}),
      voice("id", "id", kQualityBasic),
      voice("nb", "nb", kQualityBasic, {"no"}),
      voice("nog", "nog", kQualityBasic),
      voice("pt", "pt", kQualityBasic, {"pt-PT"}),
      voice("pt-br", "pt-BR", kQualityBasic, {"pt"}),
      voice("sr", "sr", kQualityBasic),
      voice("tlh", "tlh-Piqd", kQualityBasic),
      voice("yue", "zh-HK", kQualityBasic, {"yue", "zh-yue", "zh", "zh-MO", "zh-Hant-HK"}),
      voice("iw", "iw-IL", kQualityBasic),  // a deprecated code on the voice's side
  });
}

TEST(VoiceCatalogue, VoiceWithLanguageReadsCodesAsTheirLanguage) {
  static const struct {
    const char* input;
    const char* expected;  // nullptr: no voice
  } kCases[] = {
      // Deprecated and macrolanguage codes read as the language they stand for.
      {"no", "nb"},
      {"no-NO", "nb"},
      {"nb-NO", "nb"},
      {"NO_no", "nb"},
      // Both Hebrew voices are candidates; the one of Israel comes first.
      {"iw", "iw"},
      {"he", "iw"},
      {"he-IL", "iw"},
      {"iw-IL", "iw"},
      {"in", "id"},
      {"in-ID", "id"},
      {"cmn", "cmn"},
      {"cmn-CN", "cmn"},
      {"cmn-Latn-pinyin", "pinyin"},
      {"zh-Latn-pinyin", "pinyin"},
      // A Cantonese tag stays Cantonese.
      {"yue", "yue"},
      {"yue-CN", "yue"},
      // Serbo-Croatian is Croatian as much as Serbian: its code stays its own.
      {"hbs", "hr"},
      {"sh", nullptr},
      {"sr", "sr"},
      // No voice of the language: none, whatever shares its letters.
      {"tl", nullptr},
      {"ha", nullptr},
      {"ch", nullptr},
      {"nog", "nog"},
      // Among voices of equal quality, the tag's likely region first.
      {"fr", "fr"},
      {"pt", "pt-br"},
      {"es", "es"},
      {"zh", "cmn"},
      {"zh-CN", "cmn"},
      {"zh-HK", "yue"},
      {"zh-TW", "cmn"},
      {"zh-Hant", "cmn"},  // a script alone does not make Chinese Cantonese
      {"zh-Hant-TW", "cmn"},
      {"zh-Hant-HK", "yue"},
      {"en", "slt"},
      {"en-GB", "en-gb"},
      {"en-AU", "slt"},
      {"es-MX", "es-419"},
      {"pt-PT", "pt"},
      {"fr-CA", "fr"},
      // Tags that name no language.
      {"e", nullptr},
      {"english", nullptr},
      {"-", nullptr},
      {"", nullptr},
  };
  VoiceCatalogue catalogue = languageCatalogue();
  for (const auto& c : kCases) {
    const SpeechVoice* found = catalogue.voiceWithLanguage(c.input);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.input << " gave " << found->identifier;
    } else {
      ASSERT_NE(found, nullptr) << c.input;
      EXPECT_EQ(found->identifier, c.expected) << c.input;
    }
  }
}

// Among voices of equal quality the likely region decides, and quality
// still comes first.
TEST(VoiceCatalogue, LikelyRegionBreaksTiesOnly) {
  VoiceCatalogue catalogue({
      voice("be", "fr-BE", kQualityEnhanced),
      voice("fr", "fr-FR", kQualityBasic),
      voice("ch", "fr-CH", kQualityEnhanced),
      voice("fr-2", "fr-FR", kQualityEnhanced),
  });
  const SpeechVoice* found = catalogue.voiceWithLanguage("fr");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->identifier, "fr-2");
  found = catalogue.voiceWithLanguage("fr-LU");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->identifier, "be");
}

TEST(VoiceCatalogue, EmptyCatalogueHasNoVoices) {
  VoiceCatalogue catalogue;
  EXPECT_EQ(catalogue.voiceWithLanguage("en-US"), nullptr);
  EXPECT_EQ(catalogue.voiceWithIdentifier("gb"), nullptr);
}

}  // namespace
}  // namespace zo::wire
