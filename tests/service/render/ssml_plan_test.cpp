#include "service/render/ssml_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "service/ssml/ssml_reader.h"

namespace zo::service {
namespace {

SsmlPlan plan(const std::string& document) {
  auto read = ssml::readSsml(document);
  if (!std::holds_alternative<ssml::SsmlDocument>(read)) {
    ADD_FAILURE() << "not read: " << document;
    return {};
  }
  return planSsml(std::get<ssml::SsmlDocument>(read));
}

// The joined text keeps words apart where markup stood and ends a sentence
// where s or p says; breaks and marks sit where the next run begins; prosody
// spans cover their runs; what was put in points nowhere.
TEST(SsmlPlan, JoinsRunsAndPlacesControls) {
  static const struct {
    const char* document;
    const char* text;
    std::vector<wire::SpeechBreak> breaks;
    std::vector<wire::SpeechPoint> points;
    std::size_t spans;
  } kCases[] = {
      {"<speak>Hello world.</speak>", "Hello world.", {}, {}, 0},
      {R"(<speak>Hello<break time="300ms"/>world.</speak>)", "Hello world.", {{5, 300}}, {}, 0},
      {R"(<speak>Hello <break time="300ms"/><break time="200ms"/> world.</speak>)", "Hello world.",
       {{5, 300}, {5, 200}}, {}, 0},
      {R"(<speak>One <mark name="a"/>two</speak>)", "One two", {}, {{4, 0}}, 0},
      {"<speak><s>One</s><s>Two</s></speak>", "One. Two", {}, {}, 0},
      {"<speak><p>One.</p><p>Two</p></speak>", "One. Two", {}, {}, 0},
      {R"(<speak>A <prosody rate="slow">b c</prosody> d <prosody rate="slow">e</prosody></speak>)", "A b c d e", {}, {},
       2},
      {R"(<speak><break time="1s"/>Start</speak>)", "Start", {{0, 1000}}, {}, 0},
  };
  for (const auto& c : kCases) {
    const SsmlPlan whole = plan(c.document);
    ASSERT_EQ(whole.passages.size(), 1u) << c.document;
    const SsmlPassage& p = whole.passages[0];
    EXPECT_EQ(p.text, c.text) << c.document;
    EXPECT_EQ(p.sources.size(), p.text.size()) << c.document;
    EXPECT_EQ(p.controls.breaks, c.breaks) << c.document;
    EXPECT_EQ(p.controls.points, c.points) << c.document;
    EXPECT_EQ(p.controls.spans.size(), c.spans) << c.document;
    EXPECT_TRUE(wire::validControls(p.controls, p.text.size())) << c.document;
  }
}

TEST(SsmlPlan, SpansTakeTheirFactorsWithinTheWorkersBounds) {
  const SsmlPassage p = plan(R"(<speak>a <prosody rate="x-slow" pitch="+300%" volume="+20dB">b</prosody></speak>)").passages.at(0);
  ASSERT_EQ(p.controls.spans.size(), 1u);
  const wire::ProsodySpan& s = p.controls.spans[0];
  EXPECT_EQ(p.text.substr(s.begin, s.end - s.begin), "b");
  EXPECT_GE(s.rate, wire::kMinRateOrPitch);
  EXPECT_LE(s.pitch, wire::kMaxRateOrPitch);
  EXPECT_LE(s.volume, wire::kMaxVolume);
  EXPECT_LT(s.rate, 1.0);
  EXPECT_GT(s.pitch, 1.0);
  EXPECT_GT(s.volume, 1.0);
}

// A phoneme element's words are spoken as its IPA: a span over them, white
// space at its ends left out; one element cut by markup inside it is one
// span, two elements side by side two, and another alphabet none.
TEST(SsmlPlan, PhonemesSpanTheirWords) {
  static const struct {
    const char* document;
    std::vector<wire::PhonemeSpan> phonemes;
  } kCases[] = {
      {R"(<speak>A <phoneme alphabet="ipa" ph="kæt"> cat </phoneme> sat.</speak>)", {{2, 5, "kæt"}}},
      {R"(<speak>A <phoneme ph="ə bɪɡ kæt">big <emphasis>cat</emphasis></phoneme>.</speak>)", {{2, 9, "ə bɪɡ kæt"}}},
      {R"(<speak><phoneme ph="ə">a</phoneme> <phoneme ph="ə">a</phoneme></speak>)", {{0, 1, "ə"}, {2, 3, "ə"}}},
      {R"(<speak>A <phoneme alphabet="x-sampa" ph="k{t">cat</phoneme>.</speak>)", {}},
  };
  for (const auto& c : kCases) {
    const SsmlPassage p = plan(c.document).passages.at(0);
    EXPECT_EQ(p.controls.phonemes, c.phonemes) << c.document << " (text \"" << p.text << "\")";
    EXPECT_TRUE(wire::validControls(p.controls, p.text.size())) << c.document;
  }
}

// A change of voice or language starts a passage; a break or a mark before
// it ends the passage before; marks keep their names in order.
TEST(SsmlPlan, VoicesAndLanguagesMakePassages) {
  const SsmlPlan p = plan(
      R"(<speak>Hi <mark name="x"/><voice name="flite:cmu_us_kal">there <break time="100ms"/></voice>)"
      R"(<lang xml:lang="de">Guten Tag</lang> <mark name="y"/>you</speak>)");
  EXPECT_EQ(p.markNames, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(p.passages.size(), 4u);
  EXPECT_EQ(p.passages[0].text, "Hi ");
  EXPECT_EQ(p.passages[0].controls.points, (std::vector<wire::SpeechPoint>{{3, 0}}));
  EXPECT_EQ(p.passages[1].voiceName, "flite:cmu_us_kal");
  EXPECT_EQ(p.passages[1].controls.breaks, (std::vector<wire::SpeechBreak>{{5, 100}}));  // at its end
  EXPECT_EQ(p.passages[2].language, "de");
  EXPECT_EQ(p.passages[2].text, "Guten Tag ");
  EXPECT_EQ(p.passages[2].controls.points, (std::vector<wire::SpeechPoint>{{10, 1}}));
  EXPECT_EQ(p.passages[3].text, "you");
}

}  // namespace
}  // namespace zo::service
