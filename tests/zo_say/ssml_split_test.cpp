#include "ssml_split.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_rules.h"
#include "zo_say/text_words.h"

namespace zo::say {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The text content of a well-formed document as Expat reads it, or nullopt
// when it is not one.
std::optional<std::string> textContent(std::string_view document) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  std::string text;
  XML_SetUserData(parser, &text);
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int n) {
    static_cast<std::string*>(data)->append(s, static_cast<std::size_t>(n));
  });
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return text;
}

constexpr std::size_t kLimit = 60;  // characters of a piece's spoken text, in these cases

TEST(SplitSsml, ADocumentWithinTheBoundsGoesAsItIs) {
  static const std::string kCases[] = {
      R"(<speak>Hello <break time="2s"/> world.</speak>)",
      R"(  <speak xml:lang="de-DE"><p>Hallo.</p><p>Welt.</p></speak>  )",
      R"(Rootless <emphasis>text</emphasis> too.)",
      R"(<?xml version="1.0"?><speak>Declared.</speak>)",
      // Exactly the limit.
      "<speak>" + repeat("a", kLimit) + "</speak>",
  };
  for (const std::string& c : kCases) {
    const SsmlSplit split = splitSsml(c, kLimit, kMaxSsmlBytes);
    EXPECT_EQ(split.error, "") << c;
    ASSERT_EQ(split.pieces.size(), 1u) << c;
    EXPECT_EQ(split.pieces[0], (SsmlPiece{c, 0, 0, c.size()})) << c;
  }
}

TEST(SplitSsml, ALongDocumentIsCutBetweenTheRootsChildrenEachPieceADocument) {
  const std::string sentence = "This sentence is twenty-nine. ";  // 30 characters
  static const struct {
    std::string document;
    std::string start;  // each piece's root start tag
    std::size_t pieces;
  } kCases[] = {
      // Paragraphs, two to a piece.
      {R"(<speak version="1.1" xml:lang="en-GB">)" + repeat("<p>Short paragraph one.</p>", 6) + "</speak>",
       R"(<speak version="1.1" xml:lang="en-GB">)", 2},
      // Sentence elements and breaks between them; a break adds no text.
      {"<speak xmlns=\"http://www.w3.org/2001/10/synthesis\">" +
           repeat("<s>" + sentence + "</s><break time=\"300ms\"/>\n", 4) + "</speak>",
       "<speak xmlns=\"http://www.w3.org/2001/10/synthesis\">", 2},
      // Text directly inside the root, cut at its sentence ends; a reference
      // stays whole and counts as the character it stands for (29 a sentence).
      {"<speak xml:lang='en-US'>" + repeat("Fish &amp; chips are sold here. ", 5) + "</speak>", "<speak xml:lang='en-US'>",
       3},
      // Without a root, the pieces get a bare one.
      {repeat("<p>A paragraph without a root.</p>", 4), "<speak>", 2},
      // After a declaration, the root's own start tag.
      {R"(<?xml version="1.0" encoding="UTF-8"?><speak xml:lang="fr">)" + repeat("<p>Une phrase assez courte.</p>", 4) +
           "</speak>",
       R"(<speak xml:lang="fr">)", 2},
  };
  for (const auto& c : kCases) {
    const SsmlSplit split = splitSsml(c.document, kLimit, kMaxSsmlBytes);
    ASSERT_EQ(split.error, "") << c.document;
    ASSERT_TRUE(textContent(c.document) || textContent("<x>" + c.document + "</x>")) << c.document;
    EXPECT_EQ(split.pieces.size(), c.pieces) << c.document;
    std::string spoken;
    std::size_t previousEnd = 0;
    for (const SsmlPiece& piece : split.pieces) {
      const std::optional<std::string> text = textContent(piece.document);
      ASSERT_TRUE(text) << "not well-formed: " << piece.document;
      EXPECT_LE(common::characterCount(common::trimText(*text), 1000), kLimit) << piece.document;
      EXPECT_TRUE(piece.document.starts_with(c.start)) << piece.document;
      EXPECT_EQ(piece.prefixBytes, c.start.size()) << piece.document;
      // The piece holds the bytes it names, in document order.
      EXPECT_EQ(piece.document.substr(piece.prefixBytes, piece.sliceBytes),
                c.document.substr(piece.sourceOffset, piece.sliceBytes))
          << piece.document;
      EXPECT_GE(piece.sourceOffset, previousEnd) << piece.document;
      previousEnd = piece.sourceOffset + piece.sliceBytes;
      spoken += splitSsml(piece.document, 1000, kMaxSsmlBytes).text.text() + " ";
    }
    // Together the pieces say all of the document's text content.
    EXPECT_EQ(textWords(spoken), textWords(split.text.text())) << c.document;
  }
}

TEST(SplitSsml, ADocumentOverTheByteBoundIsCutThoughItsTextIsShort) {
  // Markup heavy: 40 paragraphs of one word with a long attribute each.
  const std::string paragraph = R"(<p><prosody rate=")" + repeat("9", 100) + R"(%">word</prosody></p>)";
  const std::string document = "<speak>" + repeat(paragraph, 40) + "</speak>";
  const std::size_t maxBytes = 1000;
  const SsmlSplit split = splitSsml(document, kLimit * 10, maxBytes);
  ASSERT_EQ(split.error, "");
  EXPECT_GT(split.pieces.size(), 1u);
  for (const SsmlPiece& piece : split.pieces) {
    EXPECT_LE(piece.document.size(), maxBytes);
    EXPECT_TRUE(textContent(piece.document)) << piece.document;
  }
}

TEST(SplitSsml, RefusesWhatCannotBeReadOrCutSafely) {
  static const struct {
    std::string document;
    std::string_view says;
  } kCases[] = {
      {"<speak>Hello", "not well-formed"},
      {"<speak><p>Hello</speak>", "mismatched tag"},
      {"<speak>a &undefined; b</speak>", "undefined entity"},
      {R"(<!DOCTYPE speak [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">]><speak>&b;</speak>)", "DOCTYPE"},
      {R"(<!DOCTYPE speak [<!ENTITY x SYSTEM "file:///etc/passwd">]><speak>&x;</speak>)", "DOCTYPE"},
      {R"(<?xml version="1.0"?><!DOCTYPE speak SYSTEM "speak.dtd"><speak>Hi.</speak>)", "DOCTYPE"},
      // A paragraph too long to go alone: never cut inside it.
      {"<speak><p>Short.</p><p>" + repeat("Words go on and on. ", 5) + "</p></speak>", "<p> element at line 1"},
      // A sentence of top-level text too long to go alone.
      {"<speak>" + repeat("word ", 20) + "</speak>", "a sentence at line 1"},
  };
  for (const auto& c : kCases) {
    const SsmlSplit split = splitSsml(c.document, kLimit, kMaxSsmlBytes);
    EXPECT_NE(split.error.find(c.says), std::string::npos) << c.document << ": " << split.error;
    EXPECT_TRUE(split.pieces.empty()) << c.document;
  }
}

TEST(SplitSsml, ADocumentWithNothingToSayGivesNoPieces) {
  for (const std::string_view c : {"<speak> <break time=\"1s\"/> </speak>", "<speak/>", "  "}) {
    const SsmlSplit split = splitSsml(c, kLimit, kMaxSsmlBytes);
    EXPECT_EQ(split.error, "") << c;
    EXPECT_TRUE(split.pieces.empty()) << c;
  }
}

TEST(SsmlText, HoldsTheTextContentAndMapsTheDocumentsBytesIntoIt) {
  //                            0         1         2         3         4
  //                            0123456789012345678901234567890123456789012345
  const std::string document = "<speak><p>Fish &amp; <b>chips</b></p>caf\xC3\xA9</speak>";
  const SsmlSplit split = splitSsml(document, kLimit, kMaxSsmlBytes);
  ASSERT_EQ(split.error, "");
  EXPECT_EQ(split.text.text(), "\nFish & chips\ncaf\xC3\xA9");
  static const struct {
    std::size_t offset;
    bool end;
    std::size_t text;
  } kCases[] = {
      {10, false, 1},   // "Fish" begins
      {14, true, 5},    // and ends
      {15, false, 6},   // "&amp;" is one unit: its start
      {16, true, 7},    // a byte inside it: its end
      {20, true, 7},    // its end
      {0, false, 1},    // in markup: the next text
      {24, false, 8},   // <b>: the next text, "chips"
      {34, true, 13},   // in </b></p>: the end of "chips"
      {37, false, 14},  // "café"
      {42, true, 19},   // its end, after the two bytes of é
      {100, false, 19}, // past the end
  };
  for (const auto& c : kCases)
    EXPECT_EQ(split.text.toText(c.offset, c.end), c.text) << c.offset << (c.end ? " end" : " begin");
}

TEST(PlacePieceSpans, MovesAPiecesSpansIntoTheWholeDocumentsText) {
  const std::string document = R"(<speak xml:lang="en"><p>One two.</p><p>Three four.</p></speak>)";
  // Limit 11: one paragraph to a piece.
  const SsmlSplit split = splitSsml(document, 11, kMaxSsmlBytes);
  ASSERT_EQ(split.pieces.size(), 2u) << split.error;
  const SsmlPiece& second = split.pieces[1];
  ASSERT_EQ(second.document, R"(<speak xml:lang="en"><p>Three four.</p></speak>)");
  // "Three" and "four." in the second piece's document, a sentence of both,
  // and a span in its root's start tag, which is not text of the document.
  Timeline piece;
  piece.words = {{24, 29, 500}, {30, 35, 900}, {0, 5, 100}};
  piece.sentences = {{24, 35, 500}};
  Timeline timeline;
  placePieceSpans(second, split.text, piece, timeline);
  const std::string& text = split.text.text();
  ASSERT_EQ(timeline.words.size(), 2u);
  EXPECT_EQ(text.substr(timeline.words[0].begin, timeline.words[0].end - timeline.words[0].begin), "Three");
  EXPECT_EQ(text.substr(timeline.words[1].begin, timeline.words[1].end - timeline.words[1].begin), "four.");
  EXPECT_EQ(timeline.words[1].ms, 900);
  ASSERT_EQ(timeline.sentences.size(), 1u);
  EXPECT_EQ(text.substr(timeline.sentences[0].begin, timeline.sentences[0].end - timeline.sentences[0].begin),
            "Three four.");
}

}  // namespace
}  // namespace zo::say
