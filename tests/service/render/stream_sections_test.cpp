#include "service/render/stream_sections.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_rules.h"

namespace zo::service {
namespace {

std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

enum class Cut { kWhole, kSentenceEnd, kAfterSpace, kCluster, kCodePoint };

// Each section ends where the cut rule says: after a sentence's full stop,
// after white space (the section is trimmed of it), before a new cluster
// (never before the combining acute accent), or at a code point.
bool endsAsExpected(std::string_view text, const TextSection& section, Cut cut, std::string_view sentenceEnd) {
  const std::string_view before = text.substr(0, section.end);
  switch (cut) {
    case Cut::kWhole:
      return true;
    case Cut::kSentenceEnd:
      return before.ends_with(sentenceEnd);
    case Cut::kAfterSpace:
      return section.end < text.size() && text[section.end] == ' ';
    case Cut::kCluster:
      return text.substr(section.end, 2) != "\xCC\x81";
    case Cut::kCodePoint:
      return section.end == text.size() || (static_cast<unsigned char>(text[section.end]) & 0xC0) != 0x80;
  }
  return false;
}

TEST(StreamSections, CutsByTheTextAloneWithinTheBound) {
  static const struct {
    std::string_view label;
    std::string text;
    std::string_view language;
    Cut cut;
    std::string_view sentenceEnd = {};
  } kCases[] = {
      {"sentences", repeat("The fox ran home. ", 2500), "en-US", Cut::kSentenceEnd, "home."},
      {"German sentences with abbreviations", repeat("Er kam z. B. sp\xC3\xA4t. ", 2500), "de", Cut::kSentenceEnd,
       "sp\xC3\xA4t."},
      {"one sentence of words", repeat("word ", 2500), "en-US", Cut::kAfterSpace},
      {"letters with accents, no space", repeat("e\xCC\x81", 7000), "en-US", Cut::kCluster},
      {"one cluster of 70,000 marks", "a" + repeat("\xCC\x81", 140000), "en-US", Cut::kCodePoint},
      {"2000 characters of three bytes: one request's text", repeat("\xE4\xB8\x80", 6000), "zh", Cut::kWhole},
  };
  for (const auto& c : kCases) {
    const std::string text(common::trimText(c.text));
    const std::vector<TextSection> sections = streamSections(text, c.language);
    ASSERT_FALSE(sections.empty()) << c.label;
    if (c.cut == Cut::kWhole) {
      EXPECT_EQ(sections.size(), 1u) << c.label;
      EXPECT_EQ(sections[0], (TextSection{0, text.size()})) << c.label;
      continue;
    }
    EXPECT_GT(sections.size(), 1u) << c.label;
    EXPECT_EQ(sections.front().begin, 0u) << c.label;
    EXPECT_EQ(sections.back().end, text.size()) << c.label;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const TextSection& s = sections[i];
      const std::string_view body = std::string_view(text).substr(s.begin, s.end - s.begin);
      ASSERT_LT(s.begin, s.end) << c.label << " section " << i;
      EXPECT_LE(body.size(), kSectionBytes) << c.label << " section " << i;
      EXPECT_EQ(common::trimText(body), body) << c.label << " section " << i;
      EXPECT_TRUE(common::isValidUtf8(body)) << c.label << " section " << i;
      if (i + 1 < sections.size()) {
        EXPECT_TRUE(endsAsExpected(text, s, c.cut, c.sentenceEnd)) << c.label << " section " << i;
        // Only white space lies between two sections.
        const std::string_view gap = std::string_view(text).substr(s.end, sections[i + 1].begin - s.end);
        EXPECT_TRUE(common::trimText(gap).empty()) << c.label << " section " << i;
      }
    }
  }
}

// Full sections: a cut falls at the last sentence end that fits, so no
// section but the last is shorter than the bound by more than a sentence.
TEST(StreamSections, SectionsAreFilledToTheLastSentenceThatFits) {
  const std::string sentence = "The fox ran home. ";  // 18 bytes
  const std::string text(common::trimText(repeat(sentence, 3 * kSectionBytes)));
  const std::vector<TextSection> sections = streamSections(text, "en-US");
  for (std::size_t i = 0; i + 1 < sections.size(); ++i)
    EXPECT_GT(sections[i].end - sections[i].begin + sentence.size(), kSectionBytes) << "section " << i;
  // The same text gives the same cuts.
  EXPECT_EQ(streamSections(text, "en-US"), sections);
}

}  // namespace
}  // namespace zo::service
