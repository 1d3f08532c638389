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

TEST(TokenMarks, OneMarkPerToken) {
  static const struct {
    const char* name;
    std::string text;
    std::vector<wire::protocol::Mark> marks;
    std::string expected;
  } kCases[] = {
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

}  // namespace
}  // namespace zo::worker
