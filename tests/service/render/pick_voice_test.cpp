#include "service/render/pick_voice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zo::service {
namespace {

using wire::SpeechVoice;
using wire::VoiceCatalogue;

SpeechVoice voice(std::string identifier, std::string name, std::string language,
                  std::int64_t quality, std::vector<std::string> otherLanguages = {}) {
  SpeechVoice v;
  v.identifier = std::move(identifier);
  v.name = std::move(name);
  v.language = std::move(language);
  v.quality = quality;
  v.otherLanguages = std::move(otherLanguages);
  return v;
}

// The catalogue's own lookup picks the base voice, so the fixtures steer it
// with other languages: a voice reached only through a private tag such as
// "en-x-base" can be the base voice although better voices share its
// language, and a voice in "fr-FR" that also declares "de-DE" and "en-US"
// is a base voice of another language than those tags.

// Identifiers honoured or dropped.
const VoiceCatalogue& mixed() {
  static const VoiceCatalogue catalogue({
      voice("m:gb", "Brit", "en-GB", 1),
      voice("m:tw", "Mei", "zh-TW", 1),
      voice("m:us", "Sam", "en-US", 1),
      voice("m:us-2", "Kate", "en-US", 2),
      voice("m:fr", "Amelie", "fr-FR", 1),
      voice("m:fr-2", "Thomas", "fr-FR", 2),
  });
  return catalogue;
}

// The base path: which voices count as variants of the base voice.
const VoiceCatalogue& variants() {
  static const VoiceCatalogue catalogue({
      voice("n:other", "Other (Premium)", "en-US", 3),
      voice("n:name", "Name", "en-US", 1, {"en-x-base"}),
      voice("n:gb", "Name (Enhanced)", "en-GB", 3),
      voice("n:lower", "Name (Enhanced)", "en-us", 3),
      voice("n:enh", "Name (Enhanced)", "en-US", 2),
      voice("n:enh-2", "Name(Enhanced)", "en-US", 2),
      voice("n:tie-enh", "Tie (Enhanced)", "en-US", 2),
      voice("n:tie", "Tie", "en-US", 2, {"en-x-tie"}),
      voice("n:loud", "Loud", "en-US", 2, {"en-x-loud"}),
      voice("n:loud-soft", "Loud (Soft)", "en-US", 1),
      voice("n:solo", "Solo (Enhanced)", "en-CA", 1, {"en-x-solo"}),
  });
  return catalogue;
}

// The fallback path: a base voice of another language than the tag, or none.
const VoiceCatalogue& fallback() {
  static const VoiceCatalogue catalogue({
      voice("f:es", "Lucia", "es-ES", 1),
      voice("f:fr", "Amelie", "fr-FR", 3, {"de-DE", "en-US"}),
      voice("f:eno", "Eno", "eno", 3),
      voice("f:gb", "Brit", "en-GB", 3),
      voice("f:us", "Sam", "en-US", 1),
      voice("f:us-2", "Kate", "en-us", 2),
      voice("f:us-3", "Lee", "EN-US", 2),
      voice("f:de", "Hans", "de-DE", 1),
      voice("f:at", "Anna", "de-AT", 2),
  });
  return catalogue;
}

// A voice whose language is empty is the one exact match of an empty tag.
const VoiceCatalogue& blankLanguage() {
  static const VoiceCatalogue catalogue({
      voice("b:fr", "Amelie", "fr-FR", 3),
      voice("b:blank", "Blank", "", 1),
  });
  return catalogue;
}

// Canonically equivalent spellings: "\u00e9" is precomposed e-acute,
// "e\u0301" the same letter as e plus a combining acute accent.
const VoiceCatalogue& unicode() {
  static const VoiceCatalogue catalogue({
      voice("u:zoe", "Zo\u00e9", "\u00e9", 1),
      voice("u:zoe-enh", "Zoe\u0301 (Enhanced)", "e\u0301", 2),
      voice("u:cafe", "Cafe", "E\u0301-CA", 1),
      voice("u:et", "Et", "\u00e9t", 1),
      voice("u:acute", "Acute", "e\u0301-FR", 1),
      voice("u:kelvin", "Kelvin", "\u212a", 1),  // KELVIN SIGN, canonically "K"
      voice("u:circle", "Circle", "e\u20dd-FR", 1),  // e in a combining circle: one character
  });
  return catalogue;
}

// Voices as the service's catalogue has them, in its order: a recorded
// English voice first, then engine voices whose three-letter codes start with
// the letters of other languages' two-letter codes (Hakka and Hawaiian for
// Hausa, Cherokee for Chamorro, Klingon for Tagalog, Nogai for Norwegian,
// Lule Sami for Samoan), and languages written several ways.
const VoiceCatalogue& languages() {
  static const VoiceCatalogue catalogue({
      voice("l:slt", "Slt", "en-US", 2),
      voice("l:hts", "Slt HTS", "en-US", 3, {"en"}),
      voice("l:lp", "Lp", "it-IT", 2),
      voice("l:en-029", "English (Caribbean)", "en-029", 1, {"en"}),
      voice("l:en-gb", "English (Great Britain)", "en-GB", 1, {"en"}),
      voice("l:en-us", "English (America)", "en-US", 1, {"en"}),
      voice("l:chr", "Cherokee", "chr-Qaaa-US-x-west", 1),
      voice("l:cmn", "Chinese (Mandarin)", "zh-CN", 1, {"cmn", "zh-cmn", "zh", "zh-Hans"}),
      voice("l:pinyin", "Chinese (Mandarin, Pinyin)", "cmn-Latn-pinyin", 1,
            {"zh-cmn", "zh", "zh-Latn-pinyin"}),
      voice("l:es", "Spanish (Spain)", "es", 1),
      voice("l:es-419", "Spanish (Latin America)", "es-419", 1, {"es-MX", "es", "es-AR"}),
      voice("l:fr-be", "French (Belgium)", "fr-BE", 1, {"fr"}),
      voice("l:fr-ch", "French (Switzerland)", "fr-CH", 1, {"fr"}),
      voice("l:fr", "French (France)", "fr-FR", 1, {"fr", "fr-CA"}),
      voice("l:hak", "Hakka", "hak", 1),
      voice("l:haw", "Hawaiian", "haw", 1),
      voice("l:he", "Hebrew", "he", 1),
      voice("l:id", "Indonesian", "id", 1),
      voice("l:nb", "Norwegian Bokmal", "nb", 1, {"no", "nb-NO", "no-NO"}),
      voice("l:nog", "Nogai", "nog", 1),
      voice("l:tlh", "Klingon", "tlh-Piqd", 1),
      voice("l:pt", "Portuguese (Portugal)", "pt", 1, {"pt-PT"}),
      voice("l:pt-br", "Portuguese (Brazil)", "pt-BR", 1, {"pt"}),
      voice("l:smj", "Lule Sami", "smj", 1),
      voice("l:yue", "Chinese (Cantonese)", "zh-HK", 1, {"yue", "zh-yue", "zh", "zh-MO"}),
  });
  return catalogue;
}

// espeak-ng's Chinese voices with the languages its catalogue gives them,
// in its order.
const VoiceCatalogue& chinese() {
  static const VoiceCatalogue catalogue({
      voice("c:cmn", "Chinese (Mandarin, latin as English)", "zh-CN", 1,
            {"cmn", "zh-cmn", "zh", "zh-Hans", "zh-Hans-CN", "zh-SG", "zh-Hans-SG", "cmn-CN", "cmn-Hans"}),
      voice("c:pinyin", "Chinese (Mandarin, latin as Pinyin)", "cmn-Latn-pinyin", 1,
            {"zh-cmn", "zh", "zh-Latn-pinyin"}),
      voice("c:hak", "Hakka Chinese", "hak", 1),
      voice("c:yue", "Chinese (Cantonese)", "zh-HK", 1,
            {"yue", "zh-yue", "zh", "zh-MO", "zh-Hant-HK", "zh-Hant-MO", "yue-HK", "yue-Hant"}),
      voice("c:jyutping", "Chinese (Cantonese, latin as Jyutping)", "yue-Latn-jyutping", 1,
            {"yue", "zh-yue", "zh"}),
  });
  return catalogue;
}

struct PickCase {
  const char* what;
  const VoiceCatalogue& (*catalogue)();
  const char* identifier;  // nullptr: absent
  const char* lang;        // nullptr: absent
  const char* expected;    // nullptr: no voice
};

const PickCase kPickCases[] = {
    {"neither identifier nor tag", mixed, nullptr, nullptr, nullptr},
    {"identifier alone, any language", mixed, "m:tw", nullptr, "m:tw"},
    {"unknown identifier alone", mixed, "m:missing", nullptr, nullptr},
    {"unknown identifier with tag", mixed, "m:missing", "en-US", "m:us-2"},
    {"tag alone", mixed, nullptr, "en-US", "m:us-2"},
    {"en-GB voice for en-US", mixed, "m:gb", "en-US", "m:gb"},
    {"zh-TW voice for zh-CN", mixed, "m:tw", "zh-CN", "m:tw"},
    {"en-US voice for fr-FR is dropped", mixed, "m:us", "fr-FR", "m:fr-2"},
    {"language compared lower-cased", mixed, "m:us", "EN-us", "m:us"},
    {"EN-us alone", mixed, nullptr, "EN-us", "m:us-2"},
    {"one-character tag names no language", mixed, "m:gb", "e", nullptr},
    {"identifier with empty tag", mixed, "m:fr", "", "m:fr"},
    {"identifier of another language, fallback", fallback, "f:de", "en-US", "f:us-2"},

    {"best variant: same base name and exact language", variants, nullptr, "en-x-base", "n:enh"},
    {"identifier dropped, nothing for the tag", variants, "n:gb", "fr-FR", nullptr},
    {"earlier variant wins a tie with the base", variants, nullptr, "en-x-tie", "n:tie-enh"},
    {"base better than its variants", variants, nullptr, "en-x-loud", "n:loud"},
    {"base with no other variant", variants, nullptr, "en-x-solo", "n:solo"},

    {"base of another language: exact matches, any case", fallback, nullptr, "EN-us", "f:us-2"},
    {"exact match before a better voice of the language", fallback, nullptr, "de-DE", "f:de"},
    {"no exact match: best of the language", fallback, nullptr, "de-CH", "f:at"},
    {"eno is not English: whole primary subtags", fallback, nullptr, "en-AU", "f:gb"},
    {"underscore tag has no exact match", fallback, nullptr, "en_US", "f:gb"},
    {"unknown identifier, fallback", fallback, "f:missing", "EN-us", "f:us-2"},
    {"one-character tag: no voice", fallback, nullptr, "e", nullptr},
    {"empty tag: best of the catalogue", fallback, nullptr, "", "f:fr"},
    {"no voice for xx-YY", fallback, nullptr, "xx-YY", nullptr},
    {"empty tag: empty language is exact", blankLanguage, nullptr, "", "b:blank"},

    {"variants canonically equivalent", unicode, nullptr, "\u00e9", "u:zoe-enh"},
    {"Unicode lower-casing of the tag", unicode, "u:zoe", "\u00c9", "u:zoe"},
    {"language canonically equivalent", unicode, "u:cafe", "\u00e9-ca", "u:cafe"},
    {"first subtag compared whole, by character", unicode, "u:et", "e\u0301s", nullptr},
    {"e-acute is not e", unicode, "u:acute", "e", nullptr},
    {"e with a combining mark is not e", unicode, "u:circle", "e", nullptr},
    {"language lower-cased canonically", unicode, "u:kelvin", "k", "u:kelvin"},
    {"exact match canonically equivalent", unicode, nullptr, "e\u0301t", "u:et"},

    // A voice of another language never speaks for a tag, however its code
    // is spelt: a tag with no voice of its own language gets none.
    {"tl: Tagalog is not Klingon", languages, nullptr, "tl", nullptr},
    {"ha: Hausa is not Hakka", languages, nullptr, "ha", nullptr},
    {"ch: Chamorro is not Cherokee", languages, nullptr, "ch", nullptr},
    {"sm: Samoan is not Lule Sami", languages, nullptr, "sm", nullptr},
    {"no: Norwegian is Bokmal", languages, nullptr, "no", "l:nb"},
    {"no-NO", languages, nullptr, "no-NO", "l:nb"},
    {"nb-NO", languages, nullptr, "nb-NO", "l:nb"},
    {"NO_no: case and underscore", languages, nullptr, "NO_no", "l:nb"},
    {"iw: deprecated code of Hebrew", languages, nullptr, "iw", "l:he"},
    {"in: deprecated code of Indonesian", languages, nullptr, "in", "l:id"},
    {"cmn: Mandarin is Chinese", languages, nullptr, "cmn", "l:cmn"},
    {"hak still reaches Hakka", languages, nullptr, "hak", "l:hak"},
    {"nog still reaches Nogai", languages, nullptr, "nog", "l:nog"},
    {"tlh reaches Klingon", languages, nullptr, "tlh", "l:tlh"},
    // A bare language tag gets the voice of its likely region.
    {"fr: France", languages, nullptr, "fr", "l:fr"},
    {"pt: Brazil", languages, nullptr, "pt", "l:pt-br"},
    {"es: Spain", languages, nullptr, "es", "l:es"},
    {"zh: Mandarin", languages, nullptr, "zh", "l:cmn"},
    {"zh-CN", languages, nullptr, "zh-CN", "l:cmn"},
    {"zh-HK: Cantonese", languages, nullptr, "zh-HK", "l:yue"},
    {"zh-TW: Mandarin", languages, nullptr, "zh-TW", "l:cmn"},
    {"en: best quality first", languages, nullptr, "en", "l:hts"},
    {"en-GB", languages, nullptr, "en-GB", "l:en-gb"},
    {"es-MX: Latin America", languages, nullptr, "es-MX", "l:es-419"},
    {"pt-PT", languages, nullptr, "pt-PT", "l:pt"},
    // The identifier check uses the same languages.
    {"Bokmal voice for no", languages, "l:nb", "no", "l:nb"},
    {"Hebrew voice for iw", languages, "l:he", "iw", "l:he"},
    {"Pinyin voice for zh-CN", languages, "l:pinyin", "zh-CN", "l:pinyin"},
    {"Cantonese voice for zh-TW is dropped", languages, "l:yue", "zh-TW", "l:cmn"},
    {"Nogai voice for no is dropped", languages, "l:nog", "no", "l:nb"},
    {"Cherokee voice for ch is dropped", languages, "l:chr", "ch", nullptr},
    {"Klingon voice for tl is dropped", languages, "l:tlh", "tl", nullptr},
    {"English voice for one letter e is dropped", languages, "l:slt", "e", nullptr},
    {"English voice for EN_gb", languages, "l:slt", "EN_gb", "l:slt"},
    {"English voice for ill-formed en--x", languages, "l:en-us", "en--x", "l:en-us"},
    // Tags that name no language in BCP 47 terms.
    {"one letter e: no language", languages, nullptr, "e", nullptr},
    {"english is not a language code", languages, nullptr, "english", nullptr},
    {"empty tag still matches every voice", languages, nullptr, "", "l:hts"},

    // Chinese: Hong Kong, Macau and yue are Cantonese; Taiwan, any script
    // alone, and cmn are Mandarin.
    {"zh", chinese, nullptr, "zh", "c:cmn"},
    {"zh-CN", chinese, nullptr, "zh-CN", "c:cmn"},
    {"zh-Hans", chinese, nullptr, "zh-Hans", "c:cmn"},
    {"zh-TW", chinese, nullptr, "zh-TW", "c:cmn"},
    {"zh-Hant: a script is not a language", chinese, nullptr, "zh-Hant", "c:cmn"},
    {"zh-Hant-TW: Taiwan speaks Mandarin", chinese, nullptr, "zh-Hant-TW", "c:cmn"},
    {"cmn-Hant-TW", chinese, nullptr, "cmn-Hant-TW", "c:cmn"},
    {"cmn-Hant", chinese, nullptr, "cmn-Hant", "c:cmn"},
    {"zh-Latn-pinyin", chinese, nullptr, "zh-Latn-pinyin", "c:pinyin"},
    {"zh-HK", chinese, nullptr, "zh-HK", "c:yue"},
    {"zh-MO", chinese, nullptr, "zh-MO", "c:yue"},
    {"zh-Hant-HK", chinese, nullptr, "zh-Hant-HK", "c:yue"},
    {"yue: Cantonese, not its romanisation", chinese, nullptr, "yue", "c:yue"},
    {"yue-HK", chinese, nullptr, "yue-HK", "c:yue"},
    {"zh-yue", chinese, nullptr, "zh-yue", "c:yue"},
    {"yue-Latn-jyutping", chinese, nullptr, "yue-Latn-jyutping", "c:jyutping"},
    {"hak", chinese, nullptr, "hak", "c:hak"},
    {"Jyutping voice for yue", chinese, "c:jyutping", "yue", "c:jyutping"},
    {"Jyutping voice for zh-HK", chinese, "c:jyutping", "zh-HK", "c:jyutping"},
    {"Cantonese voice for zh-Hant-TW is dropped", chinese, "c:yue", "zh-Hant-TW", "c:cmn"},
    {"Mandarin voice for yue is dropped", chinese, "c:cmn", "yue", "c:yue"},
    {"Pinyin voice for zh-TW", chinese, "c:pinyin", "zh-TW", "c:pinyin"},
};

std::string pickedFor(const PickCase& c) {
  std::optional<std::string> identifier, lang;
  if (c.identifier != nullptr) identifier = c.identifier;
  if (c.lang != nullptr) lang = c.lang;
  const SpeechVoice* picked = pickVoice(c.catalogue(), identifier, lang);
  return picked != nullptr ? picked->identifier : "(none)";
}

std::string expectedFor(const PickCase& c) { return c.expected != nullptr ? c.expected : "(none)"; }

TEST(PickVoice, Cases) {
  for (const auto& c : kPickCases) EXPECT_EQ(pickedFor(c), expectedFor(c)) << c.what;
}

// Several threads pick at once from the same catalogues, as the main queue
// and the request loop do; each keeps its own ICU matcher and iterator.
TEST(PickVoice, ConcurrentCallsAgree) {
  for (const auto& c : kPickCases) c.catalogue();  // built before the threads start
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        for (const auto& c : kPickCases)
          if (pickedFor(c) != expectedFor(c)) ++mismatches;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(PickVoice, EmptyCatalogue) {
  static const struct {
    const char* identifier;
    const char* lang;
  } kCases[] = {{nullptr, nullptr}, {"x", nullptr}, {nullptr, ""}, {"x", "en-US"}};
  const VoiceCatalogue empty;
  for (const auto& c : kCases) {
    std::optional<std::string> identifier, lang;
    if (c.identifier != nullptr) identifier = c.identifier;
    if (c.lang != nullptr) lang = c.lang;
    EXPECT_EQ(pickVoice(empty, identifier, lang), nullptr)
        << (c.identifier ? c.identifier : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(BaseName, Cases) {
  static const struct {
    const char* input;
    const char* expected;
  } kCases[] = {
      {"Name (Enhanced)", "Name"},
      {"Name", "Name"},
      {"Name(Enhanced)", "Name"},
      {"Name  (A) (B)", "Name"},
      {"Name (A (B))", "Name"},
      {"Name (A) B", "Name (A) B"},
      {"(A)", ""},
      {"", ""},
      {"Name (A) ", "Name (A) "},
      {"Name\t(A)", "Name"},
      {"Name\u00a0(A)", "Name"},  // NO-BREAK SPACE is white space
      {"  Name (A)", "  Name"},
      {"Zo\u00e9 (Enhanced)", "Zo\u00e9"},
      // Line breaks: "." stops at one, "$" also matches before one that
      // ends the name (which stays), and "\s" takes them like any space.
      {"Name (Enhanced)\n", "Name\n"},
      {"Name (A)\r\n", "Name\r\n"},
      {"Name (A)\u2028", "Name\u2028"},
      {"Name (A)\n\n", "Name (A)\n\n"},
      {"Name (A\nB)", "Name (A\nB)"},
      {"Name\n(A)", "Name"},
      {"One (x)\nTwo (y)", "One (x)\nTwo"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(baseName(c.input), c.expected) << c.input;
  }
  SpeechVoice v = voice("id", "Name (Premium)", "en-US", 3);
  EXPECT_EQ(baseName(v), "Name");
}

}  // namespace
}  // namespace zo::service
