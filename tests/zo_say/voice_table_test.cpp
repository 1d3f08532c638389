/*
 * Checks which voices a language tag picks from a catalogue, and the two ways a voice list is
 * printed: JSON for programs and an aligned table for people. The selection test compares ids in
 * catalogue order, so it fixes the order of the result as well as its members. The printing tests
 * compare whole strings, so a change of spacing, escaping or the final newline fails them.
 */
#include "voice_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::say {
namespace {

// Voices as the service lists them: languages as its catalogue publishes
// them, which a prefix of the tag does not find ("de" for "de-DE").
const std::vector<VoiceInfo> kCatalogue = {
    {"flite:cmu_us_slt", "Slt", "en-US", 2, 2},
    {"espeak-ng:gmw/en", "English (Great Britain)", "en-GB", 1, 1},
    {"espeak-ng:gmw/de", "German", "de", 1, 1},
    {"espeak-ng:gmq/nb", "Norwegian Bokm\xC3\xA5l", "nb", 1, 1},
    {"espeak-ng:trk/nog", "Nogai", "nog", 1, 1},
    {"espeak-ng:sit/cmn", "Chinese (Mandarin)", "zh-CN", 1, 1},
    {"espeak-ng:sit/cmn-Latn-pinyin", "Chinese (Pinyin)", "cmn-Latn-pinyin", 1, 1},
    {"espeak-ng:sit/yue", "Chinese (Cantonese)", "zh-HK", 1, 1},
    {"espeak-ng:sit/yue-Latn-jyutping", "Chinese (Jyutping)", "yue-Latn-jyutping", 1, 1},
    {"espeak-ng:sit/hak", "Hakka Chinese", "hak", 1, 1},
};

TEST(VoicesOfLanguage, TakesTheVoicesSelectionWouldReach) {
  // Tags match whatever their case or separator ("DE_ch" finds "de"), and a region does not narrow
  // the result: "en-GB" still gives the en-US voice, first. Chinese is the exception, where
  // "zh-HK" means the Cantonese voices and plain "zh" the Mandarin ones. "n" must find neither
  // "nb" nor "nog", which a bare prefix comparison would.
  static const struct {
    std::string_view lang;
    std::vector<std::string> ids;
  } kCases[] = {
      {"de-DE", {"espeak-ng:gmw/de"}},
      {"DE_ch", {"espeak-ng:gmw/de"}},
      {"en", {"flite:cmu_us_slt", "espeak-ng:gmw/en"}},
      {"en-GB", {"flite:cmu_us_slt", "espeak-ng:gmw/en"}},
      {"no-NO", {"espeak-ng:gmq/nb"}},
      {"zh", {"espeak-ng:sit/cmn", "espeak-ng:sit/cmn-Latn-pinyin"}},
      {"zh-Hant-TW", {"espeak-ng:sit/cmn", "espeak-ng:sit/cmn-Latn-pinyin"}},
      {"cmn", {"espeak-ng:sit/cmn", "espeak-ng:sit/cmn-Latn-pinyin"}},
      {"zh-HK", {"espeak-ng:sit/yue", "espeak-ng:sit/yue-Latn-jyutping"}},
      {"yue", {"espeak-ng:sit/yue", "espeak-ng:sit/yue-Latn-jyutping"}},
      {"hak", {"espeak-ng:sit/hak"}},
      {"n", {}},
      {"fr", {}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> ids;
    for (const VoiceInfo& voice : voicesOfLanguage(kCatalogue, c.lang)) ids.push_back(voice.id);
    EXPECT_EQ(ids, c.ids) << c.lang;
  }
  // An empty tag means no filter, so the whole catalogue comes back.
  EXPECT_EQ(voicesOfLanguage(kCatalogue, "").size(), kCatalogue.size());
}

TEST(VoiceListJson, GivesTheServicesFieldsOnOneLine) {
  // The second voice holds a quote, a backslash and a tab, which must come out escaped, while the
  // UTF-8 letter passes through as it is.
  const std::vector<VoiceInfo> voices = {
      {"flite:cmu_us_slt", "Slt", "en-US", 2, 2},
      {"x:\"q\"", "Bokm\xC3\xA5l \\ tab\t", "nb", 1, 0},
  };
  EXPECT_EQ(voiceListJson(voices),
            "[{\"id\":\"flite:cmu_us_slt\",\"name\":\"Slt\",\"lang\":\"en-US\",\"quality\":2,\"gender\":2},"
            "{\"id\":\"x:\\\"q\\\"\",\"name\":\"Bokm\xC3\xA5l \\\\ tab\\t\",\"lang\":\"nb\",\"quality\":1,"
            "\"gender\":0}]\n");
  EXPECT_EQ(voiceListJson({}), "[]\n");
}

TEST(VoiceTable, AlignsEveryColumn) {
  // Column widths come from the longest cell, here 16 characters for the id, plus two spaces. The
  // last two voices cover values without a word: quality 7 is printed as its number, genders 0 and
  // 9 as "-".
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
