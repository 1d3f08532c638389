#include "worker/text/token_marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::worker {
namespace {

using wire::protocol::Mark;

// A word mark over bytes [begin, end), and a sentence mark at byte `at`.
Mark word(std::uint32_t begin, std::uint32_t end, std::uint64_t sampleBegin, std::uint64_t sampleEnd) {
  return Mark{wire::protocol::kWordMark, begin, end, sampleBegin, sampleEnd};
}
Mark sentence(std::uint32_t at, std::uint64_t sampleBegin, std::uint64_t sampleEnd) {
  return Mark{wire::protocol::kSentenceMark, at, at, sampleBegin, sampleEnd};
}

// "span@sampleBegin-sampleEnd" of each mark, sentences as "|@sampleBegin".
std::string shown(const std::string& text, const std::vector<wire::protocol::Mark>& marks) {
  std::string out;
  for (const Mark& m : marks) {
    if (!out.empty()) out += ' ';
    if (m.kind == wire::protocol::kSentenceMark) {
      out += "|" + std::to_string(m.textBegin) + "@" + std::to_string(m.sampleBegin);
      continue;
    }
    out += text.substr(m.textBegin, m.textEnd - m.textBegin) + "@" + std::to_string(m.sampleBegin) + "-" +
           std::to_string(m.sampleEnd);
  }
  return out;
}

// A text, the marks an engine gave for it, and the words expected of them.
struct MarksCase {
  const char* name;
  std::string text;
  std::vector<wire::protocol::Mark> marks;
  std::string expected;
};

TEST(TokenMarks, OneMarkPerToken) {
  static const MarksCase kCases[] = {
      {"plain words stay", "Hello there", {word(0, 5, 0, 10), word(6, 11, 10, 20)}, "Hello@0-10 there@10-20"},
      // flite and Festival: every spoken word of a token gets the token's
      // span, with its punctuation.
      {"a number spoken as two words", "It costs 25.",
       {word(0, 2, 0, 5), word(3, 8, 5, 9), word(9, 12, 9, 14), word(9, 12, 14, 20)},
       "It@0-5 costs@5-9 25.@9-20"},
      {"quotes and brackets stay for the service to trim", "\"Dr. Smith,\" (he said)",
       {word(0, 4, 0, 3), word(5, 12, 3, 6), word(13, 17, 6, 8), word(17, 22, 8, 9)},
       "\"Dr.@0-3 Smith,\"@3-6 (he@6-8 said)@8-9"},
      // espeak-ng: overlapping pieces of a number, and spans with a space.
      {"overlapping pieces", "for 3.5 acres",
       {word(0, 3, 0, 4), word(4, 7, 4, 6), word(5, 8, 6, 8), word(5, 8, 8, 9), word(8, 13, 9, 12)},
       "for@0-4 3.5@4-9 acres@9-12"},
      {"a symbol and its number", "paid $1,200 now",
       {word(0, 4, 0, 4), word(5, 6, 4, 5), word(6, 8, 5, 6), word(7, 9, 6, 7), word(8, 11, 7, 8),
        word(12, 15, 8, 9)},
       "paid@0-4 $1,200@4-8 now@8-9"},
      {"only the first letter of an abbreviation", "see e.g. this", {word(0, 3, 0, 2), word(4, 5, 2, 4), word(9, 13, 4, 6)},
       "see@0-2 e.g.@2-4 this@4-6"},
      {"letters meeting letters stay apart", "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96",
       {word(0, 3, 0, 1), word(3, 6, 1, 2), word(6, 9, 2, 3)},
       "\xe4\xbd\xa0@0-1 \xe5\xa5\xbd@1-2 \xe4\xb8\x96@2-3"},
      {"punctuation outside ASCII parts words", "\xe4\xbd\xa0\xef\xbc\x8c\xe5\xa5\xbd",
       {word(0, 3, 0, 1), word(6, 9, 1, 2)}, "\xe4\xbd\xa0@0-1 \xe5\xa5\xbd@1-2"},
      {"a sentence between keeps words apart", "end. 2",
       {word(0, 3, 0, 1), sentence(5, 1, 2), word(5, 6, 2, 3)}, "end.@0-1 |5@1 2@2-3"},
      {"a span of punctuation", "a ... b", {word(0, 1, 0, 1), word(2, 5, 1, 2), word(6, 7, 2, 3)},
       "a@0-1 ...@1-2 b@2-3"},
  };
  for (const auto& c : kCases) {
    std::vector<Mark> marks = c.marks;
    joinTokenWords(c.text, marks);
    EXPECT_EQ(shown(c.text, marks), c.expected) << c.name;
  }
}

// A family of three: man, ZWJ, woman, ZWJ, girl (18 bytes, one cluster).
#define FAMILY "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"

// What espeak-ng reports for words with an elided article or letters beyond
// ASCII: only the first letter ("L" of "L'hôtel"), or the word up to a letter
// the voice lacks ("caf" of "café" in Macedonian). Each word's mark must hold
// all its letters, and end where a grapheme cluster does.
TEST(TokenMarks, WordsHoldTheirLettersBeyondAscii) {
  static const MarksCase kCases[] = {
      // Elision, in the languages that write it.
      {"French, a letter beyond ASCII after the apostrophe", "L'h\xC3\xB4tel est grand.",
       {word(0, 1, 0, 1), word(9, 12, 1, 2), word(13, 19, 2, 3)}, "L'h\xC3\xB4tel@0-1 est@1-2 grand.@2-3"},
      {"French, the apostrophe before a letter beyond ASCII", "J'\xC3\xA9" "coute la",
       {word(0, 1, 0, 1), word(10, 12, 1, 2)}, "J'\xC3\xA9" "coute@0-1 la@1-2"},
      {"French, the last word", "\xC3\xA0 l'\xC3\xA9" "cole.", {word(0, 2, 0, 1), word(3, 4, 1, 2)},
       "\xC3\xA0@0-1 l'\xC3\xA9" "cole.@1-2"},
      {"French, a typographic apostrophe", "L\xE2\x80\x99\xC3\xA9t\xC3\xA9 d\xE2\x80\x99\xC3\x89lodie",
       {word(0, 1, 0, 1), word(10, 11, 1, 2)},
       "L\xE2\x80\x99\xC3\xA9t\xC3\xA9@0-1 d\xE2\x80\x99\xC3\x89lodie@1-2"},
      {"Italian, a letter beyond ASCII at the end", "L'universit\xC3\xA0 \xC3\xA8",
       {word(0, 1, 0, 1), word(14, 16, 1, 2)}, "L'universit\xC3\xA0@0-1 \xC3\xA8@1-2"},
      {"Catalan", "a l'escola d'\xC3\x80ngel", {word(0, 1, 0, 1), word(2, 10, 1, 2), word(11, 12, 2, 3)},
       "a@0-1 l'escola@1-2 d'\xC3\x80ngel@2-3"},
      {"Portuguese", "Copo d'\xC3\xA1gua", {word(0, 4, 0, 1), word(5, 6, 1, 2)}, "Copo@0-1 d'\xC3\xA1gua@1-2"},
      {"Irish, after a hyphen", "an t-\xC3\xB3st\xC3\xA1n", {word(0, 2, 0, 1), word(3, 5, 1, 2)},
       "an@0-1 t-\xC3\xB3st\xC3\xA1n@1-2"},
      // A voice that lacks a letter stops its word there.
      {"letters a voice lacks", "caf\xC3\xA9 na\xC3\xAFve, tr\xC3\xA8s bien",
       {word(0, 3, 0, 1), word(6, 8, 1, 2), word(14, 16, 2, 3), word(20, 24, 3, 4)},
       "caf\xC3\xA9@0-1 na\xC3\xAFve,@1-2 tr\xC3\xA8s@2-3 bien@3-4"},
      {"punctuation beyond ASCII ends the word", "\xC2\xAB" "tr\xC3\xA8s\xC2\xBB bien",
       {word(2, 4, 0, 1), word(10, 14, 1, 2)}, "tr\xC3\xA8s@0-1 bien@1-2"},
      {"a dash beyond ASCII ends the word", "na\xC3\xAFve\xE2\x80\x94" "d\xC3\xA9j\xC3\xA0",
       {word(0, 1, 0, 1), word(9, 10, 1, 2)}, "na\xC3\xAFve@0-1 d\xC3\xA9j\xC3\xA0@1-2"},
      {"letters after punctuation that no mark names go with the word before", "bien\xE2\x80\x94" "d\xC3\xA9j\xC3\xA0 vu",
       {word(0, 4, 0, 1), word(14, 16, 1, 2)}, "bien\xE2\x80\x94" "d\xC3\xA9j\xC3\xA0@0-1 vu@1-2"},
      {"an apostrophe that ends a word is not the word's", "enfants\xE2\x80\x99 jouets",
       {word(0, 7, 0, 1), word(11, 17, 1, 2)}, "enfants@0-1 jouets@1-2"},
      // Grapheme clusters.
      {"a mark ending inside a letter with its mark", "cafe\xCC\x81 ok", {word(0, 4, 0, 1), word(7, 9, 1, 2)},
       "cafe\xCC\x81@0-1 ok@1-2"},
      {"marks inside a run of emoji make one word of it", FAMILY FAMILY FAMILY,
       {word(0, 4, 0, 1), word(22, 26, 1, 2)}, FAMILY FAMILY FAMILY "@0-2"},
      // Written without spaces: a character without a mark of its own goes
      // on the word before it; marks meeting letter to letter stay apart.
      {"a character without a mark", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97",
       {word(0, 3, 0, 1), word(6, 9, 1, 2)}, "\xE4\xB8\xAD\xE6\x96\x87@0-1 \xE5\xAD\x97@1-2"},
      // espeak-ng's places drift after a text it expands: the space before
      // "gut" names it.
      {"a mark of white space names the word after it", "z. B. gut. Dr",
       {word(0, 1, 0, 1), word(3, 4, 1, 2), word(5, 6, 2, 3), word(11, 13, 3, 4)},
       "z.@0-1 B.@1-2 gut.@2-3 Dr@3-4"},
      {"unless that word has a mark of its own (left empty, for the service to drop)", "a  b",
       {word(0, 1, 0, 1), word(1, 2, 1, 2), word(3, 4, 2, 3)}, "a@0-1 @1-2 b@2-3"},
  };
  for (const auto& c : kCases) {
    std::vector<Mark> marks = c.marks;
    joinTokenWords(c.text, marks);
    EXPECT_EQ(shown(c.text, marks), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zo::worker
