#include "common/language_code.h"

#include <gtest/gtest.h>

namespace zo::common {
namespace {

TEST(LanguageCode, Cases) {
  static const struct {
    const char* input;
    const char* expected;
  } kCases[] = {
      // Deprecated codes (from ICU's canonicalization).
      {"iw", "he"},
      {"in", "id"},
      {"ji", "yi"},
      {"jw", "jv"},
      {"mo", "ro"},
      {"tl", "fil"},
      // Encompassed languages that CLDR reads as their macrolanguage, and
      // overlong codes.
      {"cmn", "zh"},
      {"cmn-Latn-pinyin", "zh"},
      {"zsm", "ms"},
      {"pes", "fa"},
      {"prs", "fa"},  // Dari: ICU gives fa-AF, of which the language is kept
      {"swh", "sw"},
      {"arb", "ar"},
      {"nob", "nb"},
      // Norwegian read as Bokmål; Nynorsk stays apart.
      {"no", "nb"},
      {"no-NO", "nb"},
      {"nb", "nb"},
      {"nn", "nn"},
      // Serbo-Croatian stays its own code (ICU would read it as Serbian).
      {"sh", "sh"},
      {"hbs", "hbs"},
      // Languages that ICU keeps apart from the macrolanguage.
      {"yue", "yue"},
      {"hak", "hak"},
      // Codes that start with another's letters are other languages.
      {"nog", "nog"},
      {"tlh-Piqd", "tlh"},
      {"chr-Qaaa-US-x-west", "chr"},
      {"smj", "smj"},
      // Case, '_', and tags that are not well-formed.
      {"EN_us", "en"},
      {"Zh-Hant-TW", "zh"},
      {"en--x", "en"},
      {"english", "english"},
      {"e", "e"},
      {"E-US", "e"},
      {"qaa", "qaa"},
      {"1a", "1a"},
      {"-US", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(languageCode(c.input), c.expected) << c.input;
}

TEST(LanguageCode, Regions) {
  static const struct {
    const char* input;
    const char* region;  // regionSubtag
    const char* likely;  // likelyRegion
  } kCases[] = {
      {"fr", "", "FR"},
      {"pt", "", "BR"},
      {"es", "", "ES"},
      {"en", "", "US"},
      {"zh", "", "CN"},
      {"cmn", "", "CN"},
      {"zh-Hant", "", "TW"},
      {"yue", "", "HK"},
      {"no", "", "NO"},
      {"iw", "", "IL"},
      {"en-GB-x-rp", "GB", "GB"},
      {"en-au", "AU", "AU"},
      {"es-419", "419", "419"},
      {"zh-Hant-HK", "HK", "HK"},
      {"zh-cmn-Hans-CN", "CN", "CN"},
      {"chr-Qaaa-US-x-west", "US", "US"},
      {"en-US-nyc", "US", "US"},
      {"en-x-us", "", "US"},
      {"tlh", "", ""},
      {"e", "", ""},
      {"e-US", "US", ""},
      {"und", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(regionSubtag(c.input), c.region) << c.input;
    EXPECT_EQ(likelyRegion(c.input), c.likely) << c.input;
  }
}

// Chinese is read as the language spoken there: the region says which,
// not the script.
TEST(LanguageCode, ChineseByRegionNotScript) {
  static const struct {
    const char* input;
    const char* expected;
  } kCases[] = {
      {"zh", "zh"},
      {"zh-CN", "zh"},
      {"zh-Hans", "zh"},
      {"zh-SG", "zh"},
      {"zh-TW", "zh"},
      {"zh-Hant", "zh"},
      {"zh-Hant-TW", "zh"},
      {"zh_hant_tw", "zh"},
      {"cmn-Hant-TW", "zh"},
      {"cmn-HK", "zh"},  // Mandarin, said outright, in Hong Kong
      {"zh-cmn-Hant", "zh"},
      {"zh-Latn-pinyin", "zh"},
      {"zh-HK", "yue"},
      {"ZH-hk", "yue"},
      {"zh-MO", "yue"},
      {"zh-Hant-HK", "yue"},
      {"zh-Hans-HK", "yue"},
      {"zh-Hant-MO", "yue"},
      {"zh-yue", "yue"},
      {"zh-yue-CN", "yue"},
      {"yue", "yue"},
      {"yue-Hans-CN", "yue"},
      {"yue-Latn-jyutping", "yue"},
      {"zh-hak", "hak"},
      {"hak-TW", "hak"},
  };
  for (const auto& c : kCases) EXPECT_EQ(languageCode(c.input), c.expected) << c.input;
}

TEST(SameLanguage, Cases) {
  static const struct {
    const char* voice;
    const char* tag;
    bool same;
  } kCases[] = {
      {"de", "de-DE", true},
      {"de-CH", "de", true},
      {"de", "DE_at", true},
      {"de", "", true},  // no language asked for
      {"", "de", false},
      {"nb", "no-NO", true},
      {"he", "iw", true},
      {"nog", "no", false},
      {"en-US", "eno", false},
      {"zh-CN", "zh-Hant-TW", true},
      {"zh-CN", "cmn-Hant-TW", true},
      {"zh-HK", "zh-Hant-TW", false},
      {"zh-HK", "zh-Hant", false},
      {"zh-HK", "yue", true},
      {"yue-Latn-jyutping", "zh-MO", true},
      {"zh-CN", "yue", false},
      {"hak", "zh", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(sameLanguage(c.voice, c.tag), c.same) << c.voice << " for " << c.tag;
}

}  // namespace
}  // namespace zo::common
