#include "voice_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::say {
namespace {

TEST(LanguageMatches, TakesTheTagAndTheTagsUnderIt) {
  static const struct {
    std::string_view lang;
    std::string_view filter;
    bool expected;
  } kCases[] = {
      {"en-US", "", true},          {"en-US", "en", true},          {"en-US", "EN-us", true},
      {"en-GB-x-rp", "en-GB", true}, {"en-US", "en-GB", false},      {"eo", "en", false},
      {"en", "en-US", false},        {"cmn-Latn-pinyin", "cmn", true}, {"cmn", "cm", false},
      {"zh-HK", "zh", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(languageMatches(c.lang, c.filter), c.expected) << c.lang << " / " << c.filter;
}

TEST(VoiceTable, AlignsEveryColumn) {
  const std::vector<VoiceInfo> voices = {
      {"flite:cmu_us_slt", "Slt, US English female", "en-US", 2, 2},
      {"espeak-ng:gmq/nb", "Norwegian Bokm\xC3\xA5l", "nb", 1, 1},
      {"x:y", "Odd", "en-GB-x-rp", 3, 0},
      {"x:z", "Odder", "und", 7, 9},
  };
  EXPECT_EQ(voiceTable(voices),
            "ID                LANGUAGE    QUALITY   GENDER  NAME\n"
            "flite:cmu_us_slt  en-US       enhanced  female  Slt, US English female\n"
            "espeak-ng:gmq/nb  nb          basic     male    Norwegian Bokm\xC3\xA5l\n"
            "x:y               en-GB-x-rp  premium   -       Odd\n"
            "x:z               und         7         -       Odder\n");
}

TEST(VoiceTable, NoVoicesIsTheHeaderAlone) {
  EXPECT_EQ(voiceTable({}), "ID  LANGUAGE  QUALITY  GENDER  NAME\n");
}

}  // namespace
}  // namespace zo::say
