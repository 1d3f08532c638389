/*
 * Covers the steps that let one utterance be rendered in pieces and heard as one: cutting text at
 * sentence ends, trimming a piece's audio, and joining the pieces in order. The text tests check
 * that cuts lose no bytes. The audio tests use synthetic runs of silence and tone. For joining,
 * deliver and end play the engine calling a piece's callback, and a Recorder collects what is
 * passed on.
 */
#include "platform/utterance_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "platform/joined_rendering.h"

namespace zo::platform {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// Spaces after a sentence stay with the piece before them. Whether "Mr." ends a sentence depends
// on the language: with en-US the abbreviation is known, with the unknown tag the text is cut
// there.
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
      {"Trailing space after the last.  ", 3, {"Trailing space after the last.  "}},
      {"He said \"Stop.\" Then he left.", 3, {"He said \"Stop.\" ", "Then he left."}},
  };
  for (const auto& c : kCases) {
    Pieces pieces = splitAtSentenceEnds(c.text, c.maxPieces, c.language);
    EXPECT_EQ(pieces, c.pieces) << c.text;
    EXPECT_EQ(joined(pieces), c.text) << c.text;
  }
}

TEST(SplitAtSentenceEnds, PiecesAreOfSimilarLength) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Sentence number " + std::to_string(i) + " is about this long. ";
  for (std::size_t maxPieces : {2u, 3u, 8u}) {
    std::vector<std::string> pieces = splitAtSentenceEnds(text, maxPieces, "en");
    ASSERT_EQ(pieces.size(), maxPieces);
    EXPECT_EQ(joined(pieces), text);
    // The text is 10 * 38 + 30 * 39 = 1550 bytes. For 8 pieces the share is 193.75, so a piece
    // must hold more than 135 and fewer than 252 bytes, which is four to six sentences.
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

TEST(ShapePiece, CutsTheLookaheadWordAndKeepsThePauseBeforeIt) {
  // lead silence, speech, the engine's sentence pause, the appended word, tail
  std::vector<std::int16_t> s = audio({{200, 0}, {500, 9000}, {300, 0}, {150, 9000}, {100, 0}});
  // The first flag trims leading silence, the second cuts the appended word; here only the second
  // is on.
  shapePiece(s, kRate, false, true);
  // Everything up to 5 ms before the word: 200 + 500 + 295.
  ASSERT_EQ(s.size(), 995u);
  EXPECT_EQ(std::count_if(s.begin() + 700, s.end(), [](std::int16_t v) { return v != 0; }), 0);
  EXPECT_EQ(s[199], 0);
  EXPECT_NE(s[201], 0);
}

TEST(ShapePiece, ShortDipsInsideTheWordAreNotThePause) {
  std::vector<std::int16_t> s = audio({{300, 9000}, {120, 0}, {60, 9000}, {5, 0}, {60, 9000}, {50, 0}});
  shapePiece(s, kRate, false, true);
  // The pause ends at 300 + 120 = 420, and 5 ms before that is 415. Taking the 5 ms dip for the
  // pause would cut at 480.
  EXPECT_EQ(s.size(), 415u);
}

TEST(ShapePiece, TrimsLeadingSilenceAndFadesIn) {
  std::vector<std::int16_t> s = audio({{230, 0}, {50, 200}, {400, 9000}, {100, 0}});
  shapePiece(s, kRate, true, false);
  // Quiet noise under the threshold counts as silence; 5 ms are kept.
  ASSERT_EQ(s.size(), 505u);
  // Sound starts at 230 + 50 = 280, so the cut is at 275, inside the noise, and 780 - 275 = 505
  // samples remain. The fade is over by sample 5, the first of the loud run.
  EXPECT_EQ(s.front(), 0) << "the cut fades in from zero";
  EXPECT_EQ(std::abs(s[5]), 9000);
}

TEST(ShapePiece, LeavesAudioWithoutSoundAlone) {
  std::vector<std::int16_t> silent = audio({{100, 0}});
  shapePiece(silent, kRate, true, true);
  EXPECT_EQ(silent.size(), 100u);
  std::vector<std::int16_t> noPause = audio({{100, 9000}});
  shapePiece(noPause, kRate, true, true);
  EXPECT_EQ(noPause.size(), 100u) << "no pause found: nothing is cut";
}

// Records what a joined rendering hands on.
struct Recorder {
  std::vector<std::int16_t> samples;
  std::vector<double> rates;
  int ends = 0, failures = 0, afterEnd = 0;
  // The callback holds a pointer to this Recorder, which must outlive it and not move.
  BufferCallback callback() {
    return [this](const AudioBuffer& b) {
      // Runs before the counters change, so the first end or failure is not counted but a second
      // one is.
      if (ends + failures > 0) ++afterEnd;
      // Tested first, because a failure may carry no frames and would otherwise count as an end.
      if (b.kind == AudioBufferKind::kFailure) {
        ++failures;
      } else if (b.frameLength == 0) {
        ++ends;
      } else {
        samples.insert(samples.end(), b.int16ChannelData[0], b.int16ChannelData[0] + b.frameLength);
        rates.push_back(b.sampleRate);
      }
    };
  }
};

// The samples live only until this returns, so a callback that wants them later has to copy them.
void deliver(const BufferCallback& cb, std::vector<std::int16_t> samples) {
  const std::int16_t* channels[] = {samples.data()};
  AudioBuffer b;
  b.frameLength = static_cast<std::uint32_t>(samples.size());
  b.sampleRate = kRate;
  b.int16ChannelData = channels;
  cb(b);
}

void end(const BufferCallback& cb) { cb(AudioBuffer{}); }

TEST(JoinedRendering, PiecesFinishingOutOfOrderAreJoinedInOrder) {
  Recorder r;
  auto joined = std::make_shared<JoinedRendering>(3, r.callback());
  BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1), c = joined->pieceCallback(2);
  // Piece texts carry a lookahead word except the last.
  deliver(c, audio({{100, 0}, {50, 3000}, {80, 0}}));
  end(c);
  deliver(b, audio({{100, 0}, {50, 2000}}));
  // Piece 1 arrives in two buffers; its leading silence is trimmed from the first and its
  // lookahead word cut from the second.
  deliver(b, audio({{40, 0}, {20, 7777}, {10, 0}}));
  end(b);
  EXPECT_TRUE(r.samples.empty()) << "nothing before the first piece is done";
  deliver(a, audio({{30, 0}, {60, 1000}, {300, 0}, {20, 7777}}));
  end(a);
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.afterEnd, 0);
  // Pieces after the first keep 5 ms of lead, and those before the last lose 5 ms of pause along
  // with the word: 385 + 90 + 135 = 610 samples.
  std::vector<std::int16_t> expected = audio({{30, 0}, {60, 1000}, {295, 0}, {5, 0}, {50, 2000}, {35, 0},
                                              {5, 0}, {50, 3000}, {80, 0}});
  ASSERT_EQ(r.samples.size(), expected.size());
  // Levels match run by run (fades only touch the silent samples at cuts).
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(std::abs(r.samples[i]) > kSilence, std::abs(expected[i]) > kSilence) << i;
  EXPECT_EQ(std::count(r.samples.begin(), r.samples.end(), 7777), 0) << "lookahead words are gone";
}

TEST(JoinedRendering, AFailedPieceFailsTheRenderingOnce) {
  Recorder r;
  auto joined = std::make_shared<JoinedRendering>(2, r.callback());
  BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1);
  deliver(a, audio({{10, 5000}}));
  AudioBuffer failure;
  failure.kind = AudioBufferKind::kFailure;
  b(failure);
  // The rendering has already failed, so neither this end nor the failure after it may reach the
  // recorder.
  end(a);
  a(failure);
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(r.ends, 0);
  EXPECT_EQ(r.afterEnd, 0);
  EXPECT_TRUE(r.samples.empty());
}

}  // namespace
}  // namespace zo::platform
