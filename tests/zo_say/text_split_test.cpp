#include "text_split.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/text_rules.h"
#include "zo_say/text_words.h"

namespace zo::say {
namespace {

using Pieces = std::vector<std::string>;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(SplitText, CutsWhereTheRulesSay) {
  static const struct {
    std::string_view input;
    std::size_t limit;
    Pieces expected;
  } kCases[] = {
      {"", 10, {}},
      {" \t\r\n \xC2\xA0", 10, {}},
      {"  Hello there.  ", 2000, {"Hello there."}},
      // Whole sentences, as many as fit.
      {"One. Two. Three.", 10, {"One. Two.", "Three."}},
      {"One. Two. Three.", 16, {"One. Two. Three."}},
      {"One. Two. Three.", 6, {"One.", "Two.", "Three."}},
      // White space around a piece takes no room in it.
      {"One. Two. Three.", 9, {"One. Two.", "Three."}},
      {"One.      Two.", 4, {"One.", "Two."}},
      {"Is it? Yes! Good.", 12, {"Is it? Yes!", "Good."}},
      // A sentence that does not fit is cut between words; what is left of it
      // starts the next piece, with the sentences after it if they fit.
      {"Alpha beta gamma delta.", 12, {"Alpha beta", "gamma delta."}},
      {"Alpha beta gamma delta. Ok.", 16, {"Alpha beta gamma", "delta. Ok."}},
      // A word that does not fit is cut between characters.
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"ab abcdefghij", 4, {"ab", "abcd", "efgh", "ij"}},
      // Abbreviations do not end a sentence.
      {"Mr. Smith went home. He slept.", 15, {"Mr. Smith went", "home. He slept."}},
      // Counted in grapheme clusters: e + combining acute is one, never split.
      {"e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 2, {"e\xCC\x81" "e\xCC\x81", "e\xCC\x81"}},
      // A family emoji (four people joined by ZWJ) is one cluster.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6 ok", 4,
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6 ok"}},
      // Sentences without spaces between them (Chinese full stops).
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82", 3,
       {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82"}},
      // Ill-formed UTF-8 is repaired as the service would.
      {"a\xFF" "b", 10, {"a\xEF\xBF\xBD" "b"}},
      // Line breaks inside a piece stay; at its ends they are trimmed.
      {"First line\nsecond line.\n\nNext.", 30, {"First line\nsecond line.\n\nNext."}},
      {"First line\nsecond line.\n\nNext.", 24, {"First line\nsecond line.", "Next."}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(splitText(c.input, c.limit), c.expected) << c.input << " at " << c.limit;
  }
}

// A long text at the service's limit: a paragraph of ordinary sentences with
// one sentence far over the limit in the middle.
class LongText : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 60; ++i) text_ += "Sentence number " + std::to_string(i) + " is short enough to fit. ";
    longSentence_ = "This sentence";
    for (int i = 0; i < 500; ++i) longSentence_ += " goes on";
    longSentence_ += " and ends.";
    text_ += longSentence_ + " ";
    for (int i = 60; i < 120; ++i) text_ += "Sentence number " + std::to_string(i) + " comes after it. ";
    pieces_ = splitText(text_, common::kMaxTextCharacters);
  }
  std::string text_;
  std::string longSentence_;
  Pieces pieces_;
};

TEST_F(LongText, NoPieceIsOverTheLimitOrEmpty) {
  ASSERT_GT(longSentence_.size(), common::kMaxTextCharacters);
  ASSERT_GT(pieces_.size(), 2u);
  for (const std::string& piece : pieces_) {
    EXPECT_EQ(common::trimText(piece), piece);
    EXPECT_TRUE(common::isUsableText(piece)) << piece.size() << " bytes: " << piece.substr(0, 60);
  }
}

TEST_F(LongText, PiecesKeepEveryWordInOrder) {
  std::vector<std::string> joined;
  for (const std::string& piece : pieces_)
    for (std::string& word : textWords(piece)) joined.push_back(std::move(word));
  EXPECT_EQ(joined, textWords(text_));
}

TEST_F(LongText, PiecesEndAtSentencesUnlessTheSentenceIsTooLong) {
  const std::size_t longBegin = text_.find(longSentence_);
  const std::size_t longEnd = longBegin + longSentence_.size();
  std::size_t at = 0;
  std::size_t cutsInsideTheLongSentence = 0;
  for (const std::string& piece : pieces_) {
    at = text_.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece.substr(0, 60);
    at += piece.size();
    if (at == text_.size() - 1) continue;  // the last piece, before the trailing space
    // Every cut falls between words: on the space that follows the piece.
    EXPECT_EQ(text_[at], ' ') << piece.substr(piece.size() - 20);
    if (at > longBegin && at < longEnd) {
      ++cutsInsideTheLongSentence;
    } else {
      EXPECT_EQ(piece.back(), '.') << piece.substr(piece.size() - 20);
    }
  }
  EXPECT_GE(cutsInsideTheLongSentence, 1u);
}

TEST(SplitText, FillsPiecesToTheLimitWhenThereIsNoBoundary) {
  const std::string text = repeat("x", 4500);
  const Pieces pieces = splitText(text, common::kMaxTextCharacters);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], repeat("x", 2000));
  EXPECT_EQ(pieces[1], repeat("x", 2000));
  EXPECT_EQ(pieces[2], repeat("x", 500));
}

TEST(SplitText, CutsOnlyWhereTheServiceEndsASentence) {
  // The service's sentence rules: a title does not end a sentence, so a
  // piece never ends after "Dr." even where the limit falls just after it.
  static const struct {
    std::string_view sentence;  // placed so that the limit falls inside it
    std::string_view after;     // where the limit falls, from its start
    std::string_view lang;
  } kCases[] = {
      {"We met Dr. Smith today.", "We met Dr. ", "en-US"},
      {"We met Dr. Smith today.", "We met Dr. ", ""},
      {"They saw Prof. Li and Mr. Brown there.", "They saw Prof. Li and Mr. ", "en-GB"},
  };
  for (const auto& c : kCases) {
    // Sentences up to where `after` ends at the limit.
    const std::size_t before = common::kMaxTextCharacters - c.after.size();
    std::string text;
    for (int i = 0; text.size() + 40 < before; ++i) text += "Sentence " + std::to_string(i) + " is here. ";
    text += repeat("x", before - text.size() - 2) + ". ";
    text += std::string(c.sentence) + " And the end.";
    ASSERT_GT(text.size(), common::kMaxTextCharacters);
    const Pieces pieces = splitText(text, common::kMaxTextCharacters, std::string(c.lang));
    ASSERT_EQ(pieces.size(), 2u) << c.sentence;
    EXPECT_TRUE(pieces[1].starts_with(c.sentence)) << c.sentence << ": " << pieces[1];
  }
}

TEST(SplitTextSpans, PlaceThePiecesInTheText) {
  static const struct {
    std::string text;
    std::size_t limit;
    std::vector<TextSpan> spans;
  } kCases[] = {
      {"  One. Two three.  ", 2000, {{2, 15}}},
      {"  One. Two three.  ", 10, {{2, 4}, {7, 10}}},
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80 ok.\n\nNext one.", 10, {{0, 14}, {16, 9}}},
      {" \t\n", 10, {}},
  };
  for (const auto& c : kCases) {
    const std::vector<TextSpan> spans = splitTextSpans(c.text, c.limit);
    EXPECT_EQ(spans, c.spans) << c.text;
    // The spans hold splitText's pieces.
    const Pieces pieces = splitText(c.text, c.limit);
    ASSERT_EQ(pieces.size(), spans.size()) << c.text;
    for (std::size_t i = 0; i < spans.size(); ++i)
      EXPECT_EQ(c.text.substr(spans[i].offset, spans[i].size), pieces[i]) << c.text;
  }
}

}  // namespace
}  // namespace zo::say
