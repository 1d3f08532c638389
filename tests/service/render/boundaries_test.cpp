/*
 * Tests word and sentence boundaries from the request to the reply. The first tests run JSON lines
 * through RequestIntake and check the boundaries flag, the trimmed text and textOffset, with the
 * line held whole or cut in pieces. The others give boundariesOf marks, sentence ends and a sample
 * rate, and check the triples of start, length and milliseconds it returns. Between the two stands
 * utf16Offsets: marks count bytes of the trimmed UTF-8 text, while triples count UTF-16 units of
 * the text as sent, with textOffset added for what was trimmed at the front.
 */
#include "service/render/boundaries.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "line_in_pieces.h"
#include "service/intake/request_loop.h"

namespace zo::service {
namespace {

using wire::SpeechMark;
using wire::SpeechMarkKind;
using wire::TextRange;

// The speak requests the request loop posts for `line`, held whole or
// reduced as a long line is (in pieces of `piece` bytes; 0: whole).
std::vector<SpeakRequest> posted(std::string_view line, std::size_t piece) {
  // The hooks refer to locals of this function, which works because the requests are posted while
  // the line is being read, before it returns.
  std::vector<SpeakRequest> requests;
  // Kept outside the hook, which returns a reference: a catalogue made inside it would be gone by
  // the time it is used.
  wire::VoiceCatalogue none;
  RequestLoopHooks hooks;
  hooks.catalogue = [&]() -> const wire::VoiceCatalogue& { return none; };
  hooks.post = [&](SpeakRequest r) { requests.push_back(std::move(r)); };
  // Replies are dropped. A line that was refused shows up as a missing request instead, which the
  // callers' size checks catch.
  hooks.reply = [](const Reply&) {};
  RequestIntake intake(hooks);
  // One byte more than the line makes it fit in a single piece, and keeps the piece size above 0
  // even for an empty line.
  readInPieces(line, piece == 0 ? line.size() + 1 : piece,
               [&](const LinePiece& first, const MorePieces& more) {
                 intake.take(first, more);
                 return 0;
               });
  return requests;
}

// 0 holds the line whole. 1 cuts between any two bytes, so inside every key, escape and UTF-8
// sequence; 7 leaves some of these whole and splits others.
constexpr std::size_t kPieces[] = {0, 1, 7};

// The value must be the literal true, under the exact key, in the outermost object. Numbers,
// strings, null, arrays and objects count as false, and so does a true nested in another member.
TEST(BoundariesRequest, OnlyTrueAsksForThem) {
  static const struct {
    const char* line;
    // Of repeated keys the last one decides: true then false gives false, 1 then true gives true.
    bool boundaries;
  } kCases[] = {
      {R"({"text":"a","boundaries":true})", true},
      {R"({"boundaries":true,"text":"a"})", true},
      {R"({"text":"a"})", false},
      {R"({"text":"a","boundaries":false})", false},
      {R"({"text":"a","boundaries":1})", false},
      {R"({"text":"a","boundaries":"true"})", false},
      {R"({"text":"a","boundaries":null})", false},
      {R"({"text":"a","boundaries":[true]})", false},
      {R"({"text":"a","boundaries":{"words":true}})", false},
      {R"({"text":"a","Boundaries":true})", false},
      {R"({"text":"a","boundaries":true,"boundaries":false})", false},
      {R"({"text":"a","boundaries":1,"boundaries":true})", true},
      {R"({"text":"a","x":{"boundaries":true}})", false},
      {R"({"text":"a","voice":true,"boundaries":true})", true},
  };
  for (const auto& c : kCases) {
    for (std::size_t piece : kPieces) {
      const std::vector<SpeakRequest> requests = posted(c.line, piece);
      // A boundaries value of the wrong type does not refuse the request: it is still posted, just
      // without boundaries.
      ASSERT_EQ(requests.size(), 1u) << c.line << " in pieces of " << piece;
      EXPECT_EQ(requests[0].boundaries, c.boundaries) << c.line << " in pieces of " << piece;
    }
  }
}

// Where a word of the trimmed text lies in the text as the host sent it, in
// UTF-16 units, as JavaScript's text.substr(start, length) would take it.
TEST(BoundariesRequest, OffsetsCountUtf16UnitsOfTheTextAsSent) {
  // The starts can be counted by hand. In "😀 hi 😀x" the first emoji takes 2 units, the space 1,
  // "hi" 2 and the next space 1, so the word starts at 6. In the case trimmed at the front, five
  // white space characters go, and "Hi " adds three, so "there" starts at 8. An escape counts for
  // the character it stands for, not for its own letters.
  static const struct {
    const char* name;
    std::string_view line;
    std::string_view word;  // in the trimmed text, as UTF-8
    std::int64_t start, length;
  } kCases[] = {
      {"ASCII", R"({"text":"Hello world"})", "world", 6, 5},
      {"BMP letters", R"({"text":"café olé"})", "olé", 5, 3},
      {"escaped BMP letters", R"({"text":"caf\u00e9 ol\u00e9"})", "olé", 5, 3},
      {"an emoji is a surrogate pair", R"({"text":"😀 hi 😀x"})", "😀x", 6, 3},
      {"an escaped pair", R"({"text":"\ud83d\ude00 hi"})", "hi", 3, 2},
      {"combining marks", "{\"text\":\"e\xCC\x81t\xCC\x81 ok\"}", "ok", 5, 2},
      {"a word with a combining mark", "{\"text\":\"a e\xCC\x81t\"}", "e\xCC\x81t", 2, 3},
      {"white space and line breaks trimmed at the front",
       R"({"text":"\n\t \u3000\u00a0Hi there \r\n"})", "there", 8, 5},
      {"white space of the line's own", "{\"text\":\" \\r\\n  Hi\"}", "Hi", 5, 2},
      {"control characters stay one unit", R"({"text":"a\u0001b\u0000c d"})", "d", 6, 1},
      {"invalid bytes, one unit each", "{\"text\":\"\xFF\xFE ok\"}", "ok", 3, 2},
      {"a truncated sequence is one U+FFFD, as a decoder makes it",
       "{\"text\":\"\xE2\x82 ok\"}", "ok", 2, 2},
      {"a lone high surrogate", R"({"text":"\ud83d hi"})", "hi", 2, 2},
      {"lone low then high", R"({"text":"\ude00\ud83d x"})", "x", 3, 1},
      {"a lone surrogate inside a word", R"({"text":"  a\ud83db c"})", "c", 6, 1},
  };
  for (const auto& c : kCases) {
    for (std::size_t piece : kPieces) {
      const std::vector<SpeakRequest> requests = posted(c.line, piece);
      ASSERT_EQ(requests.size(), 1u) << c.name;
      const SpeakRequest& r = requests[0];
      // find() gives the first match, so the word of a case must not occur earlier in its text.
      // That is why the emoji case looks for "😀x" and not for the emoji alone.
      const std::size_t at = r.text.find(c.word);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << r.text;
      const std::vector<std::uint32_t> units = utf16Offsets(r.text);
      // One entry for each byte and one for the end of the text, so that the lookup below also
      // holds for a word that ends the text.
      ASSERT_EQ(units.size(), r.text.size() + 1) << c.name;
      // units counts from the start of the trimmed text; textOffset adds the units trimmed before
      // it.
      EXPECT_EQ(r.textOffset + units[at], c.start) << c.name << " in pieces of " << piece;
      // A length is the difference of two entries, so the trimmed front plays no part in it.
      EXPECT_EQ(units[at + c.word.size()] - units[at], c.length) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(BoundariesRequest, LongLeadingWhiteSpaceIsCountedOnTheReducedPath) {
  // The reader never keeps a text's leading white space, however long the
  // line; the offsets still count it.
  const std::string line = "{\"text\":\"" + std::string(300000, ' ') + "\\u2003Hi\",\"boundaries\":true}";
  // With pieces of 4096 bytes, dozens in a row hold nothing but spaces, so the count has to carry
  // over from piece to piece.
  for (std::size_t piece : {std::size_t{0}, std::size_t{4096}}) {
    const std::vector<SpeakRequest> requests = posted(line, piece);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text, "Hi");
    // 300000 spaces and one unit for the escaped U+2003, which takes six bytes in the line and
    // three as UTF-8.
    EXPECT_EQ(requests[0].textOffset, 300001u) << "in pieces of " << piece;
    EXPECT_TRUE(requests[0].boundaries);
  }
}

TEST(Boundaries, Utf16OffsetsOfEachByte) {
  // "a" "é" (2 bytes) "😀" (4 bytes, 2 units) "\xFF" (not UTF-8: 1 unit) "b"
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF" "b";
  // Each byte of a character has the offset of its first byte: 1 twice for "é", 2 four times for
  // the emoji. The step from 2 to 4 is the surrogate pair, and the tenth entry, 6, is the end of
  // the nine bytes.
  const std::vector<std::uint32_t> expected = {0, 1, 1, 2, 2, 2, 2, 4, 5, 6};
  EXPECT_EQ(utf16Offsets(text), expected);
  // An empty text still has its end entry, so looking up the end needs no special case.
  EXPECT_EQ(utf16Offsets(""), std::vector<std::uint32_t>{0});
}

// The range is in bytes, its end exclusive, and the sample is where the word starts in the audio.
SpeechMark word(std::uint32_t begin, std::uint32_t end, std::uint64_t sample) {
  return SpeechMark{SpeechMarkKind::kWord, TextRange{begin, end}, sample};
}

// An empty range at the sentence's start, with sample 0 wherever it lies. A sentence's expected
// milliseconds must therefore come from its first word: "He said" below is at 200 because "He" is
// at sample 3200.
SpeechMark sentence(std::uint32_t at) { return SpeechMark{SpeechMarkKind::kSentence, TextRange{at, at}, 0}; }

// The text each triple slices, with its ms: "word@ms".
std::vector<std::string> sliced(std::string_view text, std::uint32_t offset,
                                const IntTriples& triples) {
  // Back from UTF-16 units to bytes, through the same map the reply uses.
  const std::vector<std::uint32_t> units = utf16Offsets(text);
  // Finds the byte where a character starts at this unit. Comparing with the entry before skips
  // the later bytes of a character, which share its offset. A unit in the middle of a surrogate
  // pair has no entry, so a triple that cuts one gives npos.
  auto byteAt = [&](std::int64_t unit) {
    for (std::size_t i = 0; i < units.size(); ++i)
      if (units[i] + offset == unit && (i == 0 || units[i - 1] != units[i])) return i;
    return std::string::npos;
  };
  std::vector<std::string> out;
  for (const auto& t : triples) {
    const std::size_t begin = byteAt(t[0]), end = byteAt(t[0] + t[1]);
    // A triple that does not fall on character starts is shown as "?" with its time, so the
    // comparison fails with a readable line instead of an exception from substr.
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
      out.push_back("?@" + std::to_string(t[2]));
    } else {
      out.push_back(std::string(text.substr(begin, end - begin)) + "@" + std::to_string(t[2]));
    }
  }
  return out;
}

// Each case gives the marks as an engine might send them, along with the sentence ends found by
// the text's own rules, and lists the words and sentences that should come out. Several marks on
// one range, such as the three for "123", make one word with the time of the first. Overlapping
// marks are joined and take the earliest time: samples 1600 and 0 give 0.
TEST(Boundaries, WordsAndSentencesFromMarks) {
  constexpr std::int64_t kRate = 16000;  // 16 samples a millisecond
  static const struct {
    const char* name;
    std::string_view text;
    std::vector<SpeechMark> marks;
    // Byte offsets just after a sentence and the white space behind it, so where the next one
    // would start: 11 and 26 in "Hi there.  He said". An end at the length of the text starts
    // nothing.
    std::vector<std::size_t> ends;  // of the sentences, by the text's rules
    std::vector<std::string> words;
    // Where the engine marks sentences, a new one needs both an end by the rules and an engine
    // start. Of the ends 4, 13, 18, 23 and 26 in the "Dr. Li" case, just 26 has a start, so
    // everything before it stays one sentence. Where the engine marks none, the ends alone decide,
    // and the sentence starts with the next word.
    std::vector<std::string> sentences;
    // Ten seconds at kRate, beyond the samples the other cases use. The case that sets 1600 has
    // 1599 as its last sample, and 1599 / 16 floors to 99 ms.
    std::uint64_t samples = 160000;
  } kCases[] = {
      {"plain words; ms is floored",
       "Hello world",
       {word(0, 5, 15), word(6, 11, 16 * 250 + 15)},
       {},
       {"Hello@0", "world@250"},
       {"Hello world@0"}},
      {"an expanded token keeps its span and its first word's ms",
       "Dr. Smith paid 123 now.",
       {word(0, 3, 160), word(4, 9, 3200), word(10, 14, 6400), word(15, 18, 8000), word(15, 18, 9600),
        word(15, 18, 11200), word(19, 23, 16000)},
       {},
       {"Dr@10", "Smith@200", "paid@400", "123@500", "now@1000"},
       {"Dr. Smith paid 123 now.@10"}},
      {"punctuation around a word is not the word's",
       "\"Hello,\" she said (quietly)... Go!",
       {word(0, 8, 0), word(9, 12, 1600), word(13, 17, 3200), word(18, 30, 4800), word(31, 34, 8000)},
       {},
       {"Hello@0", "she@100", "said@200", "quietly@300", "Go@500"},
       {"Hello,\" she said (quietly)... Go!@0"}},
      {"an abbreviation with full stops inside keeps its last one",
       "The U.S. team, e.g. Dr. Li, at 3.14.",
       {word(0, 3, 0), word(4, 8, 1600), word(9, 14, 3200), word(15, 19, 4800), word(20, 23, 6400),
        word(24, 27, 8000), word(28, 30, 9600), word(31, 36, 11200)},
       {},
       {"The@0", "U.S.@100", "team@200", "e.g.@300", "Dr@400", "Li@500", "at@600", "3.14@700"},
       {"The U.S. team, e.g. Dr. Li, at 3.14.@0"}},
      {"spoken signs stay",
       "$5, 50% off",
       {word(0, 3, 0), word(4, 7, 1600), word(8, 11, 3200)},
       {},
       {"$5@0", "50%@100", "off@200"},
       {"$5, 50% off@0"}},
      {"a word of punctuation only stays whole",
       "Wait ... what",
       {word(0, 4, 0), word(5, 8, 1600), word(9, 13, 3200)},
       {},
       {"Wait@0", "...@100", "what@200"},
       {"Wait ... what@0"}},
      {"white space in a mark's range is left out",
       "a  b",
       {word(0, 2, 0), word(1, 4, 1600)},
       {},
       {"a@0", "b@100"},
       {"a  b@0"}},
      {"words written without spaces touch and stay apart",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82",  // 你好世界。
       {word(0, 6, 0), word(6, 12, 8000)},
       {},
       {"\xE4\xBD\xA0\xE5\xA5\xBD@0", "\xE4\xB8\x96\xE7\x95\x8C@500"},
       {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82@0"}},
      {"overlapping ranges make one word of their union",
       "abcdefgh ij",
       {word(0, 5, 1600), word(3, 8, 0), word(9, 11, 3200)},
       {},
       {"abcdefgh@0", "ij@200"},
       {"abcdefgh ij@0"}},
      {"marks out of text order come in text order",
       "one two",
       {word(4, 7, 1600), word(0, 3, 0)},
       {},
       {"one@0", "two@100"},
       {"one two@0"}},
      {"marks outside the text, empty or inside a character are mended or left out",
       "ab \xC3\xA9t",
       {word(0, 2, 0), word(2, 2, 100), word(4, 6, 1600), word(40, 50, 3200)},
       {},
       {"ab@0", "\xC3\xA9t@100"},
       {"ab \xC3\xA9t@0"}},
      // No entry ends inside a grapheme cluster: a family emoji (man, ZWJ,
      // woman, ZWJ, girl) is one, a letter with a combining mark another.
      {"a mark ending inside a cluster takes the whole cluster",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 cafe\xCC\x81",
       {word(0, 4, 0), word(19, 23, 1600)},
       {},
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7@0", "cafe\xCC\x81@100"},
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 cafe\xCC\x81@0"}},
      {"punctuation is trimmed off a word a cluster at a time",
       "\"\xCC\x81" "abc\xC2\xBB\xCC\x81 d",
       {word(0, 10, 0), word(11, 12, 1600)},
       {},
       {"abc@0", "d@100"},
       {"abc\xC2\xBB\xCC\x81 d@0"}},
      {"a sample past the audio counts as the last one",
       "a b",
       {word(0, 1, 0), word(2, 3, 999999)},
       {},
       {"a@0", "b@99"},
       {"a b@0"},
       1600},
      {"sentences take their closing punctuation but no trailing space",
       "Hi there.  He said \"no.\"  Then?!  ",
       {sentence(0), word(0, 2, 0), word(3, 8, 1600), sentence(11), word(11, 13, 3200), word(14, 18, 4800),
        word(19, 23, 6400), sentence(26), word(26, 30, 8000)},
       {11, 26},
       {"Hi@0", "there@100", "He@200", "said@300", "no@400", "Then@500"},
       {"Hi there.@0", "He said \"no.\"@200", "Then?!@500"}},
      {"a sentence ends at its punctuation, not at what the engine left unmarked",
       "Hi world. Yes",
       {word(0, 2, 0), word(3, 4, 1600), sentence(10), word(10, 13, 3200)},
       {10},
       {"Hi@0", "w@100", "Yes@200"},
       {"Hi w@0", "Yes@200"}},
      {"without the engine's sentence marks, an end between words starts the next word's sentence",
       "One. Two",
       {word(0, 3, 0), word(5, 8, 1600)},
       {4},
       {"One@0", "Two@100"},
       {"One.@0", "Two@100"}},
      {"a sentence the engine starts where the rules end none is none",
       "Mr. Brown came.",
       {sentence(0), word(0, 2, 0), sentence(4), word(4, 9, 1600), word(10, 14, 3200)},
       {},
       {"Mr@0", "Brown@100", "came@200"},
       {"Mr. Brown came.@0"}},
      {"an end the engine starts no sentence at moves to its next one",
       "Dr. Li came. A\xE0\xA5\xA4 B\xE0\xA5\xA4 C? D.",  // "।" after A and B
       {sentence(0), word(0, 2, 0), word(4, 6, 1600), word(7, 11, 3200), word(13, 14, 4800),
        word(18, 19, 6400), word(23, 24, 8000), sentence(26), word(26, 27, 9600)},
       {4, 13, 18, 23, 26},
       {"Dr@0", "Li@100", "came@200", "A@300", "B@400", "C@500", "D@600"},
       {"Dr. Li came. A\xE0\xA5\xA4 B\xE0\xA5\xA4 C?@0", "D.@600"}},
      {"sentence starts with no word after them count for nothing",
       "one. ",
       {sentence(0), word(0, 3, 0), sentence(4)},
       {4, 5},
       {"one@0"},
       {"one.@0"}},
      {"no words: no sentences", "...", {}, {0}, {}, {}},
  };
  for (const auto& c : kCases) {
    // Offset 0 here, so the triples count from the start of the text itself; an offset other than
    // 0 has its own test below.
    const Boundaries b = boundariesOf(c.text, 0, c.marks, c.ends, kRate, c.samples);
    EXPECT_EQ(sliced(c.text, 0, b.words), c.words) << c.name;
    EXPECT_EQ(sliced(c.text, 0, b.sentences), c.sentences) << c.name;
    for (std::size_t i = 0; i < b.words.size(); ++i) {
      // No entry may be empty, even where a mark was: the mark from 2 to 2 must leave no word
      // behind.
      EXPECT_GT(b.words[i][1], 0) << c.name;
      if (i > 0) {
        // Words come in text order and do not overlap, but may touch: the two Chinese words take
        // units 0 to 2 and 2 to 4.
        EXPECT_LE(b.words[i - 1][0] + b.words[i - 1][1], b.words[i][0]) << c.name;
      }
    }
  }
}

TEST(Boundaries, TriplesCountUtf16UnitsFromTheTextAsSent) {
  // "😀 é ok." sent with three spaces before it: the offsets add them, and
  // the emoji counts two units.
  const std::string text = "\xF0\x9F\x98\x80 \xC3\xA9 ok.";
  // The ranges are bytes: the emoji takes 0 to 4, "é" 5 to 7 and "ok" 8 to 10, the full stop left
  // out. At 22050 samples a second the words start at 0, 1000 and 2000 ms.
  const std::vector<SpeechMark> marks = {word(0, 4, 0), word(5, 7, 22050), word(8, 10, 44100)};
  const Boundaries b = boundariesOf(text, 3, marks, {}, 22050, 66150);
  // In units the words start at 0, 3 and 5, and the offset of 3 makes that 3, 6 and 8.
  const IntTriples words = {{3, 2, 0}, {6, 1, 1000}, {8, 2, 2000}};
  // The sentence takes in the full stop that the last word leaves out: 2 + 1 + 1 + 1 + 3 = 8
  // units.
  const IntTriples sentences = {{3, 8, 0}};
  EXPECT_EQ(b.words, words);
  EXPECT_EQ(b.sentences, sentences);
}

}  // namespace
}  // namespace zo::service
