/*
 * Checks how WordMarks turns word times in seconds, given per utterance, into sample positions
 * across the whole audio. Each case builds one WordMarks over an empty vector and feeds it
 * utterances in order, so a later position rests on the samples counted by earlier add calls. The
 * marks are then compared whole, order included: a sentence mark at the first word's byte, then
 * the words.
 */
#include "worker/text/word_marks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zo::worker {
namespace {

using wire::protocol::Mark;

Mark word(std::uint32_t begin, std::uint32_t end, std::uint64_t sampleBegin, std::uint64_t sampleEnd) {
  return Mark{wire::protocol::kWordMark, begin, end, sampleBegin, sampleEnd};
}
Mark sentence(std::uint32_t at, std::uint64_t sampleBegin, std::uint64_t sampleEnd) {
  return Mark{wire::protocol::kSentenceMark, at, at, sampleBegin, sampleEnd};
}

// One utterance as an engine hands it to the builder.
struct Utterance {
  std::vector<SpokenWord> words;
  // Samples cut from the front. Word times still count from before the cut: with 16000 samples
  // ahead and 1600 trimmed, a word at 0.2 s lands on 16000 - 1600 + 3200 = 17600.
  std::size_t trimmed;
  // Counted before the speed change: at speed 2.0, 16000 kept samples move the next utterance on
  // by 8000.
  std::size_t kept;
};

// At 16 kHz: 0.1 s is 1,600 samples.
TEST(WordMarks, PlacesEachUtterancesWordsAfterWhatCameBefore) {
  static const struct {
    const char* name;
    double speed;
    std::vector<Utterance> utterances;
    std::vector<Mark> expected;
  } kCases[] = {
      {"one utterance opens a sentence at its first word",
       1.0,
       {{{{0, 5, 0.1f, 0.3f}, {6, 11, 0.3f, 0.5f}}, 0, 9600}},
       {sentence(0, 0, 1600), word(0, 5, 1600, 4800), word(6, 11, 4800, 8000)}},
      {"the next utterance counts from what the first handed on, less its own cut lead",
       1.0,
       {{{{0, 5, 0.1f, 0.3f}}, 0, 16000}, {{{6, 11, 0.2f, 0.4f}}, 1600, 8000}},
       {sentence(0, 0, 1600), word(0, 5, 1600, 4800), sentence(6, 16000, 17600), word(6, 11, 17600, 20800)}},
      {"a word whose onset was cut starts inside the audio before",
       1.0,
       {{{{0, 5, 0.1f, 0.3f}}, 0, 16000}, {{{6, 11, 0.05f, 0.4f}}, 1600, 8000}},
       {sentence(0, 0, 1600), word(0, 5, 1600, 4800), sentence(6, 16000, 15200), word(6, 11, 15200, 20800)}},
      {"a first word cut before the start of the audio starts at 0",
       1.0,
       {{{{0, 5, 0.05f, 0.3f}}, 1600, 8000}},
       {sentence(0, 0, 0), word(0, 5, 0, 3200)}},
      {"an utterance without words adds no mark but its samples",
       1.0,
       {{{}, 0, 4800}, {{{0, 5, 0.1f, 0.2f}}, 0, 4800}},
       {sentence(0, 4800, 6400), word(0, 5, 6400, 8000)}},
      {"samples sped up twice as fast halve every position",
       2.0,
       {{{{0, 5, 0.1f, 0.3f}}, 0, 16000}, {{{6, 11, 0.2f, 0.4f}}, 0, 8000}},
       {sentence(0, 0, 800), word(0, 5, 800, 2400), sentence(6, 8000, 9600), word(6, 11, 9600, 11200)}},
  };
  for (const auto& c : kCases) {
    std::vector<Mark> marks;
    WordMarks builder(marks, c.speed);
    for (const Utterance& u : c.utterances) builder.add(u.words, 16000, u.trimmed, u.kept);
    EXPECT_EQ(marks, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zo::worker
