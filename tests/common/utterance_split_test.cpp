#include "common/utterance_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "worker/audio/piece_shape.h"

namespace zo::common {
namespace {

// The pieces the cuts make, whose concatenation is `text`.
std::vector<std::string> splitAtSentenceEnds(std::string_view text, std::size_t maxPieces,
                                             std::string_view language) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t cut : cutsAtSentenceEnds(text, maxPieces, language)) {
    pieces.emplace_back(text.substr(start, cut - start));
    start = cut;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

TEST(SplitAtSentenceEnds, CutsOnlyAfterTerminalPunctuation) {
  using Pieces = std::vector<std::string>;
  static const struct {
    const char* text;
    std::size_t maxPieces;
    Pieces pieces;
    const char* language = "en-US";
  } kCases[] = {
      {"One sentence only, with a comma; and more", 4, {"One sentence only, with a comma; and more"}},
      {"First. Second.", 1, {"First. Second."}},
      {"First. Second.", 2, {"First. ", "Second."}},
      {"Is it? Yes! It is.", 8, {"Is it? ", "Yes! ", "It is."}},
      {"Mr. Smith paid 3.50 dollars. Then he left.", 4, {"Mr. Smith paid 3.50 dollars. ", "Then he left."}},
      {"No end mark\nbut a line break. Last one.", 4, {"No end mark\nbut a line break. ", "Last one."}},
      {"\xe7\xac\xac\xe4\xb8\x80\xe5\x8f\xa5\xe3\x80\x82\xe7\xac\xac\xe4\xba\x8c\xe5\x8f\xa5\xe3\x80\x82", 2,
       {"\xe7\xac\xac\xe4\xb8\x80\xe5\x8f\xa5\xe3\x80\x82", "\xe7\xac\xac\xe4\xba\x8c\xe5\x8f\xa5\xe3\x80\x82"},
       "zh-CN"},
      {"Mr. Smith paid. Then he left.", 4, {"Mr. ", "Smith paid. ", "Then he left."}, "x-no-such"},
      // Titles ICU's own English list lacks, in any English.
      {"He saw Dr. Smith and Prof. Li. Then he left.", 4, {"He saw Dr. Smith and Prof. Li. ", "Then he left."}},
      {"Dr. Who? No. 5 vs. No. 6.", 4, {"Dr. Who? ", "No. 5 vs. No. 6."}, "en-GB"},
      {"Trailing space after the last.  ", 3, {"Trailing space after the last.  "}},
      {"He said \"Stop.\" Then he left.", 3, {"He said \"Stop.\" ", "Then he left."}},
  };
  for (const auto& c : kCases) {
    Pieces pieces = splitAtSentenceEnds(c.text, c.maxPieces, c.language);
    EXPECT_EQ(pieces, c.pieces) << c.text;
    EXPECT_EQ(joined(pieces), c.text) << c.text;
  }
}

// The sentences of a text by its language's rules, as the cuts would make
// them with as many pieces as it has sentences.
std::vector<std::string> sentencesOf(std::string_view text, std::string_view language) {
  return splitAtSentenceEnds(text, text.size() + 2, language);
}

TEST(SentenceRules, EndWhereTheLanguageEndsOne) {
  using Pieces = std::vector<std::string>;
  static const struct {
    const char* language;
    const char* text;
    Pieces sentences;
  } kCases[] = {
      // An abbreviation holds a sentence only as a whole word: ICU's German
      // list has "am." and "r.", which ended "kam." and "er." and "hier.".
      {"de", "Er kam. Dann ging er.", {"Er kam. ", "Dann ging er."}},
      {"de-DE", "Ich bin hier. Du bist dort.", {"Ich bin hier. ", "Du bist dort."}},
      {"de-AT", "Sie schrieb r. Dann ging er. Weiter.", {"Sie schrieb r. Dann ging er. ", "Weiter."}},
      // Real abbreviations, of one word or several, still hold.
      {"de", "Das ist z. B. gut. Dr. M\xC3\xBCller kam.", {"Das ist z. B. gut. ", "Dr. M\xC3\xBCller kam."}},
      {"de", "Es geschah 300 v. Chr. in Rom. Danach nicht.", {"Es geschah 300 v. Chr. in Rom. ", "Danach nicht."}},
      {"de", "Das hei\xC3\x9Ft d. h. nichts. Gut.", {"Das hei\xC3\x9Ft d. h. nichts. ", "Gut."}},
      {"de", "(Dr. Li kam.) Dann ging er.", {"(Dr. Li kam.) ", "Dann ging er."}},
      // An abbreviation that is also a word ends a sentence before a capital.
      {"de", "Das war ein Test. Dann kam Art. 5 an.", {"Das war ein Test. ", "Dann kam Art. 5 an."}},
      {"fr", "C'est la mer. L'h\xC3\xB4tel est l\xC3\xA0.", {"C'est la mer. ", "L'h\xC3\xB4tel est l\xC3\xA0."}},
      {"fr-FR", "Rendez-vous mer. 12 mars. M. Dupont vient.", {"Rendez-vous mer. 12 mars. ", "M. Dupont vient."}},
      {"fr", "Il en a sept. Elle en a huit.", {"Il en a sept. ", "Elle en a huit."}},
      {"es", "Miramos el mar. Luego comimos. El Sr. Garc\xC3\xAD" "a lleg\xC3\xB3.",
       {"Miramos el mar. ", "Luego comimos. ", "El Sr. Garc\xC3\xAD" "a lleg\xC3\xB3."}},
      {"it", "Il dott. Rossi \xC3\xA8 qui. Poi va.", {"Il dott. Rossi \xC3\xA8 qui. ", "Poi va."}},
      {"it", "L'universit\xC3\xA0 \xC3\xA8 bella. L'et\xC3\xA0 no.", {"L'universit\xC3\xA0 \xC3\xA8 bella. ", "L'et\xC3\xA0 no."}},
      {"pt", "Vimos o mar. Depois sa\xC3\xADmos.", {"Vimos o mar. ", "Depois sa\xC3\xADmos."}},
      {"ru", "\xD0\x9E\xD0\xBD \xD0\xBF\xD1\x80\xD0\xB8\xD1\x88\xD1\x91\xD0\xBB 5 \xD1\x8F\xD0\xBD\xD0\xB2. "
             "\xD0\x94\xD0\xB0.",
       {"\xD0\x9E\xD0\xBD \xD0\xBF\xD1\x80\xD0\xB8\xD1\x88\xD1\x91\xD0\xBB 5 \xD1\x8F\xD0\xBD\xD0\xB2. "
        "\xD0\x94\xD0\xB0."}},
      // English keeps ICU's list and its titles.
      {"en", "Mr. Smith saw Dr. Li. Then he left.", {"Mr. Smith saw Dr. Li. ", "Then he left."}},
      // Languages ICU has no list for break at every full stop that ends a
      // sentence, with no other language's list.
      {"pl", "Mr. Smith przyszed\xC5\x82. Potem.", {"Mr. ", "Smith przyszed\xC5\x82. ", "Potem."}},
      {"ca", "Anem a l'escola. L'\xC3\xA0via ve.", {"Anem a l'escola. ", "L'\xC3\xA0via ve."}},
  };
  for (const auto& c : kCases) EXPECT_EQ(sentencesOf(c.text, c.language), c.sentences) << c.language << ": " << c.text;
}

TEST(SplitAtSentenceEnds, CutsAreWherePiecesBegin) {
  static const char* kTexts[] = {"One. Two. Three. Four.", "Is it? Yes! It is.", "No end at all"};
  for (const char* text : kTexts) {
    std::vector<std::string> pieces = splitAtSentenceEnds(text, 3, "en");
    std::vector<std::size_t> cuts = cutsAtSentenceEnds(text, 3, "en");
    ASSERT_EQ(cuts.size() + 1, pieces.size()) << text;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      at += pieces[i].size();
      EXPECT_EQ(cuts[i], at) << text;
    }
  }
}

TEST(SplitAtSentenceEnds, PiecesAreOfSimilarLength) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Sentence number " + std::to_string(i) + " is about this long. ";
  for (std::size_t maxPieces : {2u, 3u, 8u}) {
    std::vector<std::string> pieces = splitAtSentenceEnds(text, maxPieces, "en");
    ASSERT_EQ(pieces.size(), maxPieces);
    EXPECT_EQ(joined(pieces), text);
    const double share = static_cast<double>(text.size()) / maxPieces;
    for (const std::string& piece : pieces) {
      EXPECT_GT(piece.size(), share * 0.7) << maxPieces;
      EXPECT_LT(piece.size(), share * 1.3) << maxPieces;
    }
  }
  // More pieces asked for than there are sentences: one per sentence.
  EXPECT_EQ(splitAtSentenceEnds("A b. C d. E f.", 8, "en").size(), 3u);
}

// Synthetic audio at 1 kHz sampling: runs of silence (0) and tone.
std::vector<std::int16_t> audio(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<std::int16_t> out;
  for (auto [ms, level] : runs)
    for (int i = 0; i < ms; ++i) out.push_back(static_cast<std::int16_t>(i % 2 ? level : -level));
  return out;
}

constexpr std::uint32_t kRate = 1000;  // one sample a millisecond

TEST(TrimLeadingSilence, TrimsToTheFirstSoundAndFadesIn) {
  std::vector<std::int16_t> s = audio({{230, 0}, {50, 200}, {400, 9000}, {100, 0}});
  // Quiet noise under the threshold counts as silence; 5 ms are kept.
  EXPECT_EQ(worker::trimLeadingSilence(s, kRate), 275u);
  ASSERT_EQ(s.size(), 505u);
  EXPECT_EQ(s.front(), 0) << "the cut fades in from zero";
  EXPECT_EQ(std::abs(s[5]), 9000);
}

TEST(TrimLeadingSilence, CutLeadKeepsAQuietOnsetThatLevelsCannotTell) {
  // A word that begins with a sound under the silence threshold ("f", "h")
  // at 100 ms: cut where the engine says the word begins, less the margin.
  std::vector<std::int16_t> cut = audio({{100, 0}, {40, 200}, {300, 9000}});
  EXPECT_EQ(worker::cutLead(cut, kRate, 100), 95u);
  EXPECT_EQ(cut.size(), 345u);
  EXPECT_EQ(std::count_if(cut.begin(), cut.begin() + 45, [](std::int16_t v) { return std::abs(v) == 200; }), 40)
      << "the quiet onset stays whole";
  std::vector<std::int16_t> byLevel = audio({{100, 0}, {40, 200}, {300, 9000}});
  EXPECT_EQ(worker::trimLeadingSilence(byLevel, kRate), 135u) << "by level alone the onset would go";
  std::vector<std::int16_t> past = audio({{10, 9000}});
  EXPECT_EQ(worker::cutLead(past, kRate, 10), 0u) << "a lead past the end cuts nothing";
  EXPECT_EQ(past.size(), 10u);
}

TEST(TrimLeadingSilence, LeavesAudioWithoutSoundOrLeadAlone) {
  std::vector<std::int16_t> silent = audio({{100, 0}});
  EXPECT_EQ(worker::trimLeadingSilence(silent, kRate), 0u);
  EXPECT_EQ(silent.size(), 100u);
  std::vector<std::int16_t> soundAtOnce = audio({{3, 0}, {100, 9000}});
  EXPECT_EQ(worker::trimLeadingSilence(soundAtOnce, kRate), 0u) << "less lead than the margin";
  EXPECT_EQ(soundAtOnce.size(), 103u);
}

}  // namespace
}  // namespace zo::common
