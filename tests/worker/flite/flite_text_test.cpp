/*
 * Checks the two guards between a host's text and flite. fliteText turns any input into ASCII with
 * bounded tokens and punctuation runs, and fliteShaped gives the same bytes with the input offset
 * each came from. FliteUtteranceBound estimates how many words a token is read as and tells when
 * an utterance has to end: the caller asks endsBefore for the next token, adds the token if the
 * answer is no, and calls clear before a new utterance.
 */
#include "worker/flite/flite_text.h"
#include "reply_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zo::worker {
namespace {

using zo::testing::repeat;

TEST(FliteText, GivesFliteAsciiItCanSpeak) {
  static const struct {
    const char* name;
    std::string input;
    // Characters without an ASCII form become one space for a whole run, or none after a space, so
    // the Cyrillic word at the end of "other scripts" leaves nothing. A token over 100 bytes is
    // cut after its last change between letters or digits and punctuation if it has one: 70 x and
    // a hyphen make a piece of 71 bytes. A change from letter to digit is no such place, so "a1"
    // pairs are cut at 100.
    std::string expected;
  } kCases[] = {
      {"plain English", "Hello there, it's 9:30.", "Hello there, it's 9:30."},
      {"white space stays", "a \t b\n\nc", "a \t b\n\nc"},
      {"diacritics", "caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m", "cafe naive Angstrom"},
      {"combining marks", "e\xCC\x81" "e" + repeat("\xCC\x81", 40), "ee"},
      {"letters without a decomposition",
       "Stra\xC3\x9F" "e \xC3\x86sir \xC3\x98resund \xC5\x81\xC3\xB3" "d\xC5\xBA \xC3\xBE",
       "Strasse AEsir Oresund Lodz th"},
      {"compatibility forms", "\xEF\xAC\x81ne \xC2\xB2 \xC2\xBD \xE2\x80\xA6 \xEF\xBC\xA1",
       "fine 2 1/2 ... A"},
      {"typographic quotes", "\xE2\x80\x9CQuoted\xE2\x80\x9D \xE2\x80\x98single\xE2\x80\x99 it\xE2\x80\x99s",
       "\"Quoted\" 'single' it's"},
      {"dashes", "1990\xE2\x80\x93" "1995 \xE2\x80\x94 \xE2\x88\x92" "5", "1990-1995 - -5"},
      {"space separators", "a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", "a b c d"},
      {"other scripts", "\xE4\xB8\xAD\xE6\x96\x87 text \xD0\xB4\xD0\xB0", "  text "},
      {"emoji", "hi \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 there",
       "hi  there"},
      {"ill-formed bytes", "a\xFF\xFE" "b", "a b"},
      {"closing punctuation run", "Wait" + repeat(".", 400), "Wait" + repeat(".", 16)},
      {"mixed punctuation run", "Why" + repeat("?!", 200), "Why" + repeat("?!", 8)},
      {"opening punctuation run", repeat("(", 1000) + "a", repeat("(", 16) + "a"},
      {"punctuation runs inside a token", "a" + repeat(",", 30) + "b", "a" + repeat(",", 16) + "b"},
      {"a long word", repeat("a", 250), repeat("a", 100) + " " + repeat("a", 100) + " " + repeat("a", 50)},
      {"a long token cut where its class changes", repeat("x", 70) + "-" + repeat("y", 70),
       repeat("x", 70) + "- " + repeat("y", 70)},
      {"letters and digits", repeat("a1", 60), repeat("a1", 50) + " " + repeat("a1", 10)},
      {"symbols", repeat("=", 150), repeat("=", 100) + " " + repeat("=", 50)},
  };
  for (const auto& c : kCases) EXPECT_EQ(fliteText(c.input), c.expected) << c.name;
}

TEST(FliteText, StaysWithinFlitesLimitsWhateverTheInput) {
  // flite's tokenizer overflows its buffer past 306 punctuation characters at
  // the end of a token; its text analysis is quadratic in a token's length.
  const std::string units[] = {
      ".", "\"", "'", "`", ",", ":", ";", "!", "?", "(", ")", "{", "}", "[", "]", "a", "1", "%",
      "a.", "1,", "\xCC\x81", "\xC3\xA9", "\xF0\x9F\x91\xA8\xE2\x80\x8D", "a\xE2\x80\x99",
  };
  for (const std::string& unit : units) {
    // 17 is one more than the longest run kept, 306 and 307 lie on both sides of the tokenizer's
    // limit, and 2000 is far beyond each of them.
    for (std::size_t times : {1u, 17u, 306u, 307u, 312u, 2000u}) {
      const std::string spoken = fliteText("Wait" + repeat(unit, times));
      std::size_t token = 0;
      std::size_t run = 0;
      for (char c : spoken) {
        // Without the cast a byte of 0x80 or more would be negative where char is signed, and
        // would pass this check.
        ASSERT_LT(static_cast<unsigned char>(c), 0x80) << unit << " x" << times;
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        token = space ? 0 : token + 1;
        // Anything but a listed mark ends the run, a space included, while only white space ends
        // the token. Both counts therefore go on across a change of unit inside a token, such as
        // "a." repeated.
        run = std::string_view("\"'`.,:;!?(){}[]").find(c) != std::string_view::npos ? run + 1 : 0;
        ASSERT_LE(token, kMaxFliteTokenBytes) << unit << " x" << times;
        ASSERT_LE(run, kMaxFlitePunctuationRun) << unit << " x" << times;
      }
    }
  }
}

TEST(FliteUtteranceBound, EstimatesTheWordsFliteMakes) {
  static const struct {
    const char* token;
    // Each digit counts for two words, so 1990 gives 8, and a sign such as % counts for two as
    // well, so $5 gives 4. Words that may be spelled out count by letter, as NASA and xkcd do with
    // 4. Even an empty token counts for one.
    std::size_t words;
  } kCases[] = {
      {"the", 1},       {"brown", 1},         {"something", 2},  {"xkcd", 4},
      {"NASA", 4},      {"MMXXIV", 6},        {"I", 1},          {"McDonald", 2},
      {"1990", 8},      {"%", 2},             {"a-b", 2},        {"$5", 4},
      {"", 1},          {"aaaaaaaaaaaaaaaaaaaa", 20},
  };
  for (const auto& c : kCases) EXPECT_EQ(FliteUtteranceBound::words(c.token), c.words) << c.token;
}

TEST(FliteUtteranceBound, EndsAnUtteranceBeforeItHoldsTooManyWords) {
  // Ordinary words: the limit is reached only after kMaxWords of them.
  FliteUtteranceBound bound;
  std::size_t words = 0;
  // "word" counts for one, so the loop must stop exactly when the utterance is full: asking about
  // one token too many is what makes endsBefore say yes.
  while (!bound.endsBefore("word")) {
    bound.add("word", "");
    ++words;
  }
  EXPECT_EQ(words, FliteUtteranceBound::kMaxWords);

  // Three quarters full, a comma is the place to end it.
  bound.clear();
  for (std::size_t i = 0; i < FliteUtteranceBound::kMaxWords / 4 * 3; ++i) bound.add("word", "");
  // At three quarters the utterance goes on as long as the last token had no punctuation after it;
  // the same fill with a comma ends it below.
  EXPECT_FALSE(bound.endsBefore("word"));
  bound.add("word", ",");
  EXPECT_TRUE(bound.endsBefore("word"));

  // A number counts for the words it is read as.
  bound.clear();
  // Takes the place of the first token, which is accepted whatever its size, so that every number
  // in the loop is measured against the limit.
  bound.add("word", "");
  std::size_t numbers = 0;
  while (!bound.endsBefore("1234567890")) {
    bound.add("1234567890", "");
    ++numbers;
  }
  // One word is already used and each number counts for 20, two for each of its ten digits. If the
  // limit were 100, four numbers would bring the count to 81 and a fifth to 101, and (100 - 1) /
  // 20 is 4.
  EXPECT_EQ(numbers, (FliteUtteranceBound::kMaxWords - 1) / 20);
  // The first token of an utterance is always taken.
  bound.clear();
  // If an empty utterance could refuse a token, a token too big for the limit would never find a
  // place in any utterance.
  EXPECT_FALSE(bound.endsBefore(repeat("1", 1000)));
}

}  // namespace
}  // namespace zo::worker

namespace zo::worker {
namespace {

// Each byte given to flite tells the character of the original it came from:
// a word flite reports is found in the text the host sent.
TEST(FliteText, KnowsWhereEachByteCameFrom) {
  static const struct {
    const char* name;
    std::string input;
    std::string word;      // a word of fliteText(input)
    std::string original;  // the bytes of `input` it came from
  } kCases[] = {
      {"ASCII", "Hello there.", "there", "there"},
      {"after a letter with a diacritic", "caf\xC3\xA9 na\xC3\xAFve bar", "bar", "bar"},
      {"a letter with a diacritic", "caf\xC3\xA9 na\xC3\xAFve bar", "naive", "na\xC3\xAFve"},
      {"after another script", "\xE4\xB8\xAD\xE6\x96\x87 text", "text", "text"},
      {"a spelled letter", "Stra\xC3\x9F" "e now", "Strasse", "Stra\xC3\x9F" "e"},
      {"after a combining mark", "e\xCC\x81t\xCC\x81 go", "go", "go"},
      {"after a shortened punctuation run", "Wait" + repeat(".", 40) + " then", "then", "then"},
      {"the second piece of a long token", repeat("a", 100) + repeat("b", 20) + " c", repeat("b", 20),
       repeat("b", 20)},
  };
  for (const auto& c : kCases) {
    const FliteText shaped = fliteShaped(c.input);
    EXPECT_EQ(shaped.bytes, fliteText(c.input)) << c.name;
    ASSERT_EQ(shaped.origins.size(), shaped.bytes.size() + 1) << c.name;
    EXPECT_EQ(shaped.origins.back(), c.input.size()) << c.name;
    // Finds the first occurrence, so a case's word must not appear earlier in the shaped text than
    // the place it is meant to test.
    const std::size_t at = shaped.bytes.find(c.word);
    ASSERT_NE(at, std::string::npos) << c.name;
    // The end is the origin of the byte after the word, which exists even for a word at the very
    // end thanks to the extra entry. "naive" lies at 5 to 10 in the shaped text, and origins 6 and
    // 12 give the six bytes of the original word.
    const std::size_t begin = shaped.origin(at), end = shaped.origin(at + c.word.size());
    ASSERT_LE(begin, end) << c.name;
    // The word runs to the next byte's origin, less the space before it.
    std::string found = c.input.substr(begin, end - begin);
    while (!found.empty() && found.back() == ' ') found.pop_back();
    EXPECT_EQ(found, c.original) << c.name;
  }
}

}  // namespace
}  // namespace zo::worker
