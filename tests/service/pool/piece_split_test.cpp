#include "service/pool/piece_split.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zo::service {
namespace {

// `count` sentences of 50 bytes each, a space between them.
std::string sentences(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "This sentence is exactly fifty bytes long, see it. ";
  text.pop_back();
  return text;
}

TEST(PieceSplit, CutsByTheRequestAloneAtSentenceEnds) {
  static const struct {
    std::size_t sentences;
    const char* voice;
    std::size_t pieces;
  } kCases[] = {
      {4, "flite:cmu_us_slt", 1},         // 203 bytes: under two pieces' length
      {5, "flite:cmu_us_slt", 2},         // 254 bytes: two of 125
      {5, "espeak-ng:gmw/en-US", 1},      // espeak-ng's pieces are 250 bytes
      {19, "espeak-ng:gmw/en-US", 3},     // 968 bytes
      // 1,019 bytes: long enough for fine pieces of 80, and for the first
      // sentence to go alone
      {20, "espeak-ng:gmw/en-US", 1 + 12},
      {60, "espeak-ng:gmw/en-US", 1 + kEspeakMaxPieces},
      {19, "flite:cmu_us_slt", 7},        // 968 bytes: the first sentence goes with others
      {60, "festival:cmu_us_slt_arctic_hts", 1 + kHtsMaxPieces},  // HTS: a sentence or two a piece
      {20, "festival:cmu_us_slt_arctic_hts", 1 + 12},
      {19, "festival:cmu_us_slt_arctic_hts", 7},
      {60, "festival:czech_dita", 1 + kMaxPieces},  // other Festival voices as before
  };
  for (const auto& c : kCases) {
    const std::string text = sentences(c.sentences);
    const std::vector<std::size_t> cuts = pieceCuts(text, c.voice, "en-US");
    EXPECT_EQ(cuts.empty() ? 1u : cuts.size() + 1, c.pieces) << c.sentences << " sentences, " << c.voice;
    for (std::size_t cut : cuts) EXPECT_EQ(text.substr(cut, 4), "This") << c.sentences << " sentences, " << c.voice;
    if (text.size() >= kFirstAloneBytes) {
      ASSERT_FALSE(cuts.empty()) << c.sentences;
      EXPECT_EQ(cuts.front(), 51u) << c.sentences << " sentences, " << c.voice;
    }
  }
}

// Every piece, and the range that continues the text should two pieces not
// meet, points at the one text: none copies it.
TEST(PieceSplit, ThePiecesShareOneText) {
  Job whole;
  whole.identifier = "flite:cmu_us_slt";
  whole.text = std::make_shared<const std::string>(sentences(10));
  const std::vector<std::size_t> cuts = pieceCuts(*whole.text, whole.identifier, "en-US");
  ASSERT_EQ(cuts.size(), 3u);
  std::vector<Job> queued;
  std::vector<wire::AudioBuffer> joined;
  enqueuePieces(
      whole, cuts, [&](const wire::AudioBuffer& buffer) { joined.push_back(buffer); },
      [&](std::vector<Job> jobs) {
        for (Job& job : jobs) queued.push_back(std::move(job));
      });
  ASSERT_EQ(queued.size(), 4u);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].text.get(), whole.text.get()) << "piece " << i;
    ASSERT_TRUE(queued[i].range) << "piece " << i;
    EXPECT_EQ(queued[i].range->begin, i == 0 ? 0u : cuts[i - 1]) << "piece " << i;
    EXPECT_EQ(queued[i].range->end, i < cuts.size() ? cuts[i] : wire::protocol::kToTheEnd) << "piece " << i;
  }
  // The second piece says it spoke from elsewhere than where the first ended.
  wire::AudioBuffer end;
  end.spokenText = wire::TextRange{0, static_cast<std::uint32_t>(cuts[0])};
  queued[0].callback(end);
  end.spokenText = wire::TextRange{static_cast<std::uint32_t>(cuts[0]) + 1, static_cast<std::uint32_t>(cuts[1])};
  queued[1].callback(end);
  ASSERT_EQ(queued.size(), 5u) << "the rest rendered as one range";
  EXPECT_EQ(queued[4].text.get(), whole.text.get());
  EXPECT_EQ(queued[4].range->begin, cuts[0]);
  EXPECT_EQ(queued[4].range->end, wire::protocol::kToTheEnd);
}

}  // namespace
}  // namespace zo::service
