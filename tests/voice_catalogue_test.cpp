#include "platform/speech_voice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::platform {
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
      {"en", "gb"},
      {"en-GB", "gb"},
      {"en-gb-x-RP", "rp"},
      {"eno", "eno"},
      // Nothing for the whole tag: subtags are dropped from the end.
      {"en-AU", "gb"},
      {"en-US-x-foo", "us-enhanced"},
      {"en-", "gb"},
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

TEST(VoiceCatalogue, EmptyCatalogueHasNoVoices) {
  VoiceCatalogue catalogue;
  EXPECT_EQ(catalogue.voiceWithLanguage("en-US"), nullptr);
  EXPECT_EQ(catalogue.voiceWithIdentifier("gb"), nullptr);
}

}  // namespace
}  // namespace zo::platform
