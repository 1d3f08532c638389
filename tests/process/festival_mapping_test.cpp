// A piece of a text cut for several workers renders in Festival's UniSyn
// voices as it does in a fresh holder, whatever that holder rendered before:
// UniSyn's mapping of the target pitchmarks onto the diphones' own read one
// time past the end of the diphones' pitchmarks, and for an utterance whose
// target pitchmarks reach that end, what lay there (left by earlier
// renderings) decided whether its last pitch period came from the diphones
// or from past the end of their coefficients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_worker.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

// The text bench/determinism cuts into pieces, and where the service cuts it.
const std::string kLong =
    "The morning train left the station at 7:45, twelve minutes late. "
    "Nobody on the platform seemed surprised, because it had happened all week. "
    "Have you ever wondered why the oldest bridges last the longest? "
    "Engineers built them with generous margins, from caution and from ignorance. "
    "A good loaf of bread needs only flour, water, salt and a little patience. "
    "She counted 248 steps from the bottom of the tower to the window at the top. "
    "When the wind turned north, the boats came back into the harbour one by one. "
    "The library closes at six on weekdays, but it stays open late on Saturdays.";
const std::string kShort = "Have you ever wondered why the oldest bridges in a city last the longest?";
using wire::protocol::kToTheEnd;

struct Piece {
  const std::string* text;
  std::uint32_t begin, end;  // a range of the text; {0, kToTheEnd} for all of it
};

const Piece kFirst{&kLong, 0, 140};
const Piece kSecond{&kLong, 140, 281};
const Piece kThird{&kLong, 281, 432};
const Piece kLast{&kLong, 432, kToTheEnd};
const Piece kWhole{&kShort, 0, kToTheEnd};

// The samples of one piece, rendered by `worker`; nullopt unless it ended
// with kEnd.
std::optional<std::vector<std::int16_t>> render(TestWorker& worker, const std::string& voice, const Piece& piece) {
  wire::protocol::SpeakJob job{voice, *piece.text, 1.0, 1.0};
  if (piece.begin != 0 || piece.end != kToTheEnd) job.range = wire::protocol::JobRange{piece.begin, piece.end, 0};
  if (!worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job))) return std::nullopt;
  std::vector<std::int16_t> samples;
  while (std::optional<wire::protocol::Frame> frame = worker.receive(120s)) {
    if (frame->type == wire::protocol::kEnd) return samples;
    if (frame->type == wire::protocol::kAudio) {
      std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame->payload);
      if (!chunk) return std::nullopt;
      appendSamples(chunk->sampleBytes, samples);
    } else if (frame->type != wire::protocol::kSpoken && frame->type != wire::protocol::kMarks) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TEST(FestivalMapping, APieceRendersAsFreshAfterTheRenderingsThatChangedIt) {
  const struct {
    const char* voice;
    Piece piece;
    std::vector<Piece> history;
  } kCases[] = {
      // The order one holder of bench/determinism's burst rendered them in.
      {"festival:lp_diphone", kFirst, {kThird, kFirst, kFirst, kLast, kSecond, kWhole}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.voice);
    TestWorker alone;
    ASSERT_TRUE(alone.started());
    const std::optional<std::vector<std::int16_t>> fresh = render(alone, c.voice, c.piece);
    ASSERT_TRUE(fresh && !fresh->empty()) << "fresh";
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    for (const Piece& h : c.history)
      ASSERT_TRUE(render(worker, c.voice, h)) << "history " << h.begin << "-" << h.end;
    const std::optional<std::vector<std::int16_t>> after = render(worker, c.voice, c.piece);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after == *fresh) << after->size() << " samples against " << fresh->size();
  }
}

}  // namespace
}  // namespace zo::testing
