/*
 * Drives a JoinedRendering by hand: each test takes callbacks for the pieces of one text, feeds
 * them audio, ends and failures in a chosen order, and looks at what reaches the single callback
 * behind them. A Recorder stands at that end and keeps samples, marks and the count of closing
 * buffers. Pieces join where the text range of one ends at the offset where the next begins; a gap
 * leads to a continuation if one was given, otherwise to a failure. The later tests add a memory
 * limit, a blocked callback and truly concurrent pieces.
 */
#include "service/pool/joined_rendering.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

namespace zo::service {
namespace {

// Stamped on audio and end buffers by the helpers below, so the rate of the joined end can be
// compared with it.
constexpr std::uint32_t kRate = 16000;

// Records what a joined rendering hands on, and whether its callback was
// ever entered twice at once or called after the last buffer.
struct Recorder {
  std::vector<std::int16_t> samples;
  std::vector<double> rates;
  // Plain integers, like the vectors around them: they are sound only while calls do not overlap,
  // which the atomics below watch for.
  int ends = 0, failures = 0, voiceFailures = 0, afterLast = 0;
  double endRate = 0;
  std::vector<wire::SpeechMark> marks;  // of the end buffer
  // Each part-end buffer: the samples handed on before it, and its marks.
  std::vector<std::pair<std::size_t, std::vector<wire::SpeechMark>>> partEnds;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  // The returned callback points back at this Recorder, which must therefore outlive every use of
  // it.
  wire::BufferCallback callback() {
    return [this](const wire::AudioBuffer& b) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Tested before this buffer is counted, so the closing buffer itself does not add to it, but
      // anything later does, a part end included.
      if (ends + failures > 0) ++afterLast;
      if (b.kind == wire::AudioBufferKind::kFailure) {
        ++failures;
        voiceFailures += b.voiceFailed;
      } else if (b.kind == wire::AudioBufferKind::kPartEnd) {
        // The sample count at this moment fixes where in the stream the part ended. This kind is
        // tested before the empty-buffer branch, so that a part end without frames is not taken
        // for the end of the rendering.
        partEnds.emplace_back(samples.size(), std::vector<wire::SpeechMark>(b.marks.begin(), b.marks.end()));
      } else if (b.frameLength == 0) {
        ++ends;
        endRate = b.sampleRate;
        marks.assign(b.marks.begin(), b.marks.end());
      } else {
        // Copied, since deliver() points the buffer at a vector that is gone once it returns.
        samples.insert(samples.end(), b.int16ChannelData[0], b.int16ChannelData[0] + b.frameLength);
        rates.push_back(b.sampleRate);
      }
      inside.fetch_sub(1);
    };
  }
};

// Both the samples and the channel array live only for this call, so a receiver that holds a piece
// back has to copy its audio.
void deliver(const wire::BufferCallback& cb, std::vector<std::int16_t> samples) {
  const std::int16_t* channels[] = {samples.data()};
  wire::AudioBuffer b;
  b.frameLength = static_cast<std::uint32_t>(samples.size());
  b.sampleRate = kRate;
  b.int16ChannelData = channels;
  cb(b);
}

// An end is a buffer to which no frame length is given, carrying the text range that the piece
// spoke. Passing no range stands for a piece that cannot say where it belongs.
void end(const wire::BufferCallback& cb, std::optional<wire::TextRange> spoken) {
  wire::AudioBuffer b;
  b.sampleRate = kRate;
  b.spokenText = spoken;
  cb(b);
}

void endMarked(const wire::BufferCallback& cb, wire::TextRange spoken, const std::vector<wire::SpeechMark>& marks) {
  wire::AudioBuffer b;
  b.sampleRate = kRate;
  b.spokenText = spoken;
  b.marks = marks;
  cb(b);
}

// The sample counts from the start of the piece when a test sends the mark, and from the start of
// the joined audio when it is an expected value.
wire::SpeechMark wordAt(std::uint32_t begin, std::uint32_t end, std::uint64_t sample) {
  return wire::SpeechMark{wire::SpeechMarkKind::kWord, wire::TextRange{begin, end}, sample};
}

// `voiceFailed`: the voice's own failure (the worker answered kFailed).
void failure(const wire::BufferCallback& cb, bool voiceFailed = false) {
  wire::AudioBuffer b;
  b.kind = wire::AudioBufferKind::kFailure;
  b.voiceFailed = voiceFailed;
  cb(b);
}

// A different value for each run shows in the joined samples which buffer they came from.
std::vector<std::int16_t> run(std::int16_t value, std::size_t count) {
  return std::vector<std::int16_t>(count, value);
}

std::vector<std::int16_t> concat(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The pieces are completed in the order third, second, first. Only the end of the first releases
// the rest: its 110 samples, then 100 of the second, then 50 of the third.
TEST(JoinedRendering, PiecesFinishingOutOfOrderAreJoinedInOrder) {
  Recorder r;
  auto joined = std::make_shared<JoinedRendering>(3, r.callback());
  wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1), c = joined->pieceCallback(2);
  deliver(a, run(1, 100));
  EXPECT_EQ(r.samples, run(1, 100)) << "the first piece's audio goes on as it comes";
  deliver(c, run(3, 50));
  end(c, wire::TextRange{20, 30});
  deliver(b, run(2, 70));
  deliver(b, run(22, 30));
  end(b, wire::TextRange{10, 20});
  EXPECT_EQ(r.samples, run(1, 100)) << "nothing after the first piece before it is done";
  deliver(a, run(11, 10));
  end(a, wire::TextRange{0, 10});
  EXPECT_EQ(r.samples, concat({run(1, 100), run(11, 10), run(2, 70), run(22, 30), run(3, 50)}));
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.endRate, kRate);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.afterLast, 0);
}

TEST(JoinedRendering, AnEmptyPieceStillJoins) {
  // A piece whose range holds no sentence start of the engine's speaks
  // nothing; its neighbours meet at its empty range.
  Recorder r;
  auto joined = std::make_shared<JoinedRendering>(3, r.callback());
  wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1), c = joined->pieceCallback(2);
  // The first piece ends at 25, this one covers 25 to 25, and the third begins at 25, so both
  // joints meet without any audio between them.
  end(b, wire::TextRange{25, 25});
  deliver(c, run(3, 5));
  end(c, wire::TextRange{25, 40});
  deliver(a, run(1, 5));
  end(a, wire::TextRange{0, 25});
  EXPECT_EQ(r.samples, concat({run(1, 5), run(3, 5)}));
  EXPECT_EQ(r.ends, 1);
}

// Each piece's marks count from its own first sample; joined, they count
// from the first sample of the joined audio, the first piece's (which went
// on as it came) as they are.
TEST(JoinedRendering, PieceMarksMoveByTheAudioBeforeTheirPiece) {
  // The pieces hold 110, 100, 50 and 0 samples. The second piece's marks therefore move by 110 (99
  // becomes 209), the third's by 210 (49 becomes 259), and the last part ends at 260.
  Recorder r;
  auto joined = std::make_shared<JoinedRendering>(4, r.callback());
  wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1), c = joined->pieceCallback(2),
                 d = joined->pieceCallback(3);
  deliver(a, run(1, 100));
  deliver(c, run(3, 50));
  endMarked(c, wire::TextRange{20, 30}, {wordAt(20, 25, 0), wordAt(26, 29, 49)});
  deliver(b, run(2, 70));
  deliver(b, run(22, 30));
  endMarked(b, wire::TextRange{10, 20},
            {wire::SpeechMark{wire::SpeechMarkKind::kSentence, wire::TextRange{10, 10}, 0}, wordAt(10, 15, 3), wordAt(16, 19, 99)});
  endMarked(d, wire::TextRange{30, 30}, {});  // speaks nothing
  deliver(a, run(11, 10));
  EXPECT_TRUE(r.marks.empty());
  // Sample 105 lies in the first piece's second buffer: marks count across all the buffers of
  // their piece, not from the latest one.
  endMarked(a, wire::TextRange{0, 10}, {wordAt(0, 5, 0), wordAt(6, 9, 105)});
  ASSERT_EQ(r.ends, 1);
  const std::vector<wire::SpeechMark> expected = {
      wordAt(0, 5, 0),          wordAt(6, 9, 105),
      wire::SpeechMark{wire::SpeechMarkKind::kSentence, wire::TextRange{10, 10}, 110},
      wordAt(10, 15, 113),      wordAt(16, 19, 209),
      wordAt(20, 25, 210),      wordAt(26, 29, 259)};
  EXPECT_EQ(r.marks, expected);
  // A mark must point at a sample that exists: the last one, 259, is just inside the 260 samples.
  for (const wire::SpeechMark& m : r.marks) EXPECT_LT(m.firstSample, r.samples.size());
  EXPECT_EQ(r.samples[113], 2) << "the second piece's word lies in its audio";
  EXPECT_EQ(r.samples[259], 3);
  // Each piece ends a part, with its own marks, moved as on the end buffer.
  const std::vector<std::pair<std::size_t, std::vector<wire::SpeechMark>>> parts = {
      {110, {expected[0], expected[1]}},
      {210, {expected[2], expected[3], expected[4]}},
      {260, {expected[5], expected[6]}},
      {260, {}}};
  // The silent fourth piece still gets a part end of its own, at the same 260 samples as the third
  // and with no marks.
  EXPECT_EQ(r.partEnds, parts);
}

TEST(JoinedRendering, AFailedPieceFailsTheRenderingOnce) {
  Recorder r;
  auto joined = std::make_shared<JoinedRendering>(2, r.callback());
  wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1);
  deliver(a, run(5, 10));
  // The second piece fails while the first is still going on, and that settles the rendering at
  // once; the end and the failure that follow from the first piece must both be swallowed.
  failure(b);
  end(a, wire::TextRange{0, 10});
  failure(a);
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(r.voiceFailures, 0);
  EXPECT_EQ(r.ends, 0);
  EXPECT_EQ(r.afterLast, 0);
}

// The failure that ends the rendering says whether it was the voice's own,
// as the piece's did, whichever piece it was and whatever came before it:
// that is what lets another voice speak the whole text.
TEST(JoinedRendering, AVoiceFailureOfAnyPieceIsTheRenderingsOwn) {
  static const struct {
    const char* name;
    std::size_t failing;  // the piece that fails
    bool voiceFailed;
    bool firstEnds;  // piece 0 has ended before
  } kCases[] = {
      {"first piece, the voice's", 0, true, false},
      {"second piece, the voice's", 1, true, false},
      {"second piece after the first ended", 1, true, true},
      {"second piece, lost", 1, false, true},
  };
  for (const auto& c : kCases) {
    Recorder r;
    auto joined = std::make_shared<JoinedRendering>(2, r.callback());
    wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1);
    deliver(a, run(5, 10));
    if (c.firstEnds) end(a, wire::TextRange{0, 10});
    failure(c.failing == 0 ? a : b, c.voiceFailed);
    // This late failure carries the opposite flag on purpose. If it replaced the first one, or
    // were handed on too, the count of voice failures would come out wrong: in the last case 1
    // instead of 0.
    failure(c.failing == 0 ? b : a, !c.voiceFailed);  // after the end: changes nothing
    EXPECT_EQ(r.failures, 1) << c.name;
    EXPECT_EQ(r.voiceFailures, c.voiceFailed ? 1 : 0) << c.name;
    EXPECT_EQ(r.afterLast, 0) << c.name;
  }
  // A continuation's own failure is the rendering's own as well.
  Recorder r;
  std::uint32_t continuedFrom = 0;
  wire::BufferCallback rest;
  auto joined = std::make_shared<JoinedRendering>(
      2, r.callback(), [&](std::uint32_t begin, wire::BufferCallback cb) {
        continuedFrom = begin;
        rest = std::move(cb);
      });
  // The first piece stops at 10 and the second starts at 12. The gap makes the rendering ask for a
  // continuation from 10, the last offset reached without a gap.
  end(joined->pieceCallback(0), wire::TextRange{0, 10});
  end(joined->pieceCallback(1), wire::TextRange{12, 20});
  ASSERT_TRUE(rest) << "the pieces do not meet";
  EXPECT_EQ(continuedFrom, 10u);
  failure(rest, true);
  EXPECT_EQ(r.voiceFailures, 1);
}

TEST(JoinedRendering, AnAbandonedRenderingFailsOnceUnlessItHasEnded) {
  Recorder r;
  auto joined = std::make_shared<JoinedRendering>(2, r.callback());
  wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1);
  deliver(a, run(1, 10));
  // Abandoning sends the one failure straight away; the ends that follow and the second call to
  // abandon() add nothing.
  joined->abandon();
  end(a, wire::TextRange{0, 10});
  end(b, wire::TextRange{10, 20});
  joined->abandon();
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(r.ends, 0);
  EXPECT_EQ(r.afterLast, 0);

  // The other order: a rendering that has already ended stays a success when it is abandoned.
  Recorder done;
  auto ended = std::make_shared<JoinedRendering>(1, done.callback());
  end(ended->pieceCallback(0), wire::TextRange{0, 10});
  ended->abandon();
  EXPECT_EQ(done.ends, 1);
  EXPECT_EQ(done.failures, 0);
  EXPECT_EQ(done.afterLast, 0);
}

TEST(JoinedRendering, PiecesThatDoNotMeetAreRenderedOnceMoreFromTheLastMeeting) {
  Recorder r;
  std::optional<std::uint32_t> continuedFrom;
  wire::BufferCallback rest;
  auto joined = std::make_shared<JoinedRendering>(
      3, r.callback(), [&](std::uint32_t begin, wire::BufferCallback callback) {
        // A second request would have the rest of the text spoken twice.
        EXPECT_FALSE(continuedFrom) << "continued twice";
        continuedFrom = begin;
        rest = std::move(callback);
      });
  wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1), c = joined->pieceCallback(2);
  deliver(b, run(2, 10));
  endMarked(b, wire::TextRange{12, 20}, {wordAt(12, 15, 0)});  // does not begin where the first piece will end
  deliver(c, run(3, 10));
  // This piece does meet the second one at 20, but that does not save it: everything after the
  // first gap is dropped, since the continuation speaks all of the text from 10 on.
  end(c, wire::TextRange{20, 30});
  deliver(a, run(1, 10));
  end(a, wire::TextRange{0, 10});
  ASSERT_EQ(continuedFrom, std::optional<std::uint32_t>(10));
  EXPECT_EQ(r.samples, run(1, 10));
  EXPECT_EQ(r.ends, 0) << "the rest of the text is still to come";
  deliver(rest, run(9, 10));
  EXPECT_EQ(r.samples, concat({run(1, 10), run(9, 10)})) << "the continuation goes on as it comes";
  failure(c);  // dropped pieces no longer count
  // The mark at sample 2 of the continuation comes out at 12, after the 10 samples of the first
  // piece. The range 10 to 30 takes in the text of both dropped pieces.
  endMarked(rest, wire::TextRange{10, 30}, {wordAt(10, 14, 2)});
  EXPECT_EQ(r.samples, concat({run(1, 10), run(9, 10)}));
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.afterLast, 0);
  // The second piece's marks went with its audio; the rest's follow the
  // first piece's audio.
  EXPECT_EQ(r.marks, std::vector<wire::SpeechMark>{wordAt(10, 14, 12)});
}

TEST(JoinedRendering, PiecesThatCannotBePlacedFailTheRendering) {
  static const struct {
    const char* name;
    std::optional<wire::TextRange> second;
  } kCases[] = {
      {"no continuation for pieces that do not meet", wire::TextRange{11, 20}},
      {"a piece that does not say what it spoke", std::nullopt},
  };
  for (const auto& c : kCases) {
    Recorder r;
    // No continuation is given here, so a gap between 10 and 11 has no remedy and must fail, just
    // as a missing range does.
    auto joined = std::make_shared<JoinedRendering>(2, r.callback());
    wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1);
    end(b, c.second);
    end(a, wire::TextRange{0, 10});
    EXPECT_EQ(r.failures, 1) << c.name;
    EXPECT_EQ(r.ends, 0) << c.name;
  }
}

// In a child process: a piece too large to hold under an address-space
// limit must fail the rendering, not throw. Exits 0 when it does.
[[noreturn]] void holdPieceBeyondTheMemoryLimit() {
  // 64 Mi samples, made before the limit; holding them takes as much again.
  std::vector<std::int16_t> large(std::size_t{64} << 20, 7);
  Recorder r;
  auto joined = std::make_shared<JoinedRendering>(2, r.callback());
  // The second piece is used because its audio has to be held until the first ends; the first
  // piece's would go straight on without being stored.
  wire::BufferCallback b = joined->pieceCallback(1);
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first number in statm is the total size of the address space in pages, the same quantity
    // that RLIMIT_AS restricts.
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit limit{};
  // The limit is the present size plus 32 MiB. Holding the piece needs another 128 MiB (64 Mi
  // samples of 2 bytes), so that allocation fails while small ones still have room.
  limit.rlim_cur = limit.rlim_max =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (32u << 20);
  // Code 2 sets a failed preparation apart from code 1, a wrong outcome; the parent accepts
  // neither.
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // Moved, because a copy into the by-value parameter would itself exceed the limit and throw
  // before the rendering was reached.
  deliver(b, std::move(large));
  std::_Exit(r.failures == 1 && r.samples.empty() ? 0 : 1);
}

TEST(JoinedRendering, APieceThatCannotBeHeldFailsTheRendering) {
#ifdef ZO_SANITIZER_BUILD
  // AddressSanitizer, for one, reserves a vast address space for its shadow memory, so a limit of
  // this sort does not work with it.
  GTEST_SKIP() << "plain build only: an address-space limit";
#endif
  // In this style the child runs the test binary afresh instead of going on from a fork of this
  // process, and the limit stays confined to that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(holdPieceBeyondTheMemoryLimit(), ::testing::ExitedWithCode(0), "");
}

// A rendering's callback that takes its time (a slow host, a long reply)
// must not hold up the workers of the other pieces.
TEST(JoinedRendering, ConcurrentCallbackThatBlocksHoldsUpNoOtherPiece) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked{false};
  Recorder r;
  wire::BufferCallback record = r.callback();
  auto joined = std::make_shared<JoinedRendering>(2, [&](const wire::AudioBuffer& buffer) {
    // Only the first call finds the flag unset and waits; later calls pass. The flag also tells
    // the test that the callback is now being held.
    if (!blocked.exchange(true)) released.wait();
    record(buffer);
  });
  wire::BufferCallback a = joined->pieceCallback(0), b = joined->pieceCallback(1);
  std::thread first([&] {
    deliver(a, run(1, 10));
    end(a, wire::TextRange{0, 10});
  });
  while (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Launched on a thread of its own, while the first piece's thread is still stuck inside the
  // callback.
  auto second = std::async(std::launch::async, [&] {
    deliver(b, run(2, 10));
    end(b, wire::TextRange{10, 20});
  });
  // An expectation rather than an assertion: returning here would skip the release and destroy a
  // thread not yet joined, which terminates the program.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the second piece's thread waited for the callback";
  release.set_value();
  first.join();
  second.wait();
  // The second piece was finished during the block, yet its audio still comes after the first
  // piece's.
  EXPECT_EQ(r.samples, concat({run(1, 10), run(2, 10)}));
  EXPECT_EQ(r.ends, 1);
  EXPECT_FALSE(r.overlapped);
}

TEST(JoinedRendering, ConcurrentPiecesReachTheCallbackOneAtATimeInOrder) {
  constexpr std::size_t kPieces = 8, kChunks = 4;
  // A fixed seed makes the delays the same in every run, though the scheduling of the threads
  // still varies.
  std::mt19937 random(14);
  for (int round = 0; round < 40; ++round) {
    Recorder r;
    auto joined = std::make_shared<JoinedRendering>(kPieces, r.callback());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kPieces; ++i) {
      // Drawn on this thread, since the generator is shared and has no lock; each piece's thread
      // then seeds its own.
      const unsigned seed = random();
      threads.emplace_back([&, i, seed, cb = joined->pieceCallback(i)] {
        std::mt19937 own(seed);
        for (std::size_t k = 0; k < kChunks; ++k) {
          std::this_thread::sleep_for(std::chrono::microseconds(own() % 300));
          // Chunk k of piece i is three samples of value 4i + k, so in the right order sample n
          // has the value n / 3. Piece 2, chunk 1 gives the value 9 at samples 27 to 29.
          deliver(cb, run(static_cast<std::int16_t>(i * kChunks + k), 3));
        }
        // A mark at each chunk's first sample, its text the chunk's number.
        std::vector<wire::SpeechMark> marks;
        for (std::size_t k = 0; k < kChunks; ++k) {
          const auto at = static_cast<std::uint32_t>(i * kChunks + k);
          // Within its piece the mark is at 3k; once moved it must be at three times its chunk
          // number. For piece 2, chunk 1 that is 3 + 24 = 27, or 3 * 9.
          marks.push_back(wordAt(at, at + 1, k * 3));
        }
        // The ranges 0 to 10, 10 to 20 and so on meet, so no continuation is needed. The marks'
        // text offsets are only labels and need not lie inside them.
        endMarked(cb, wire::TextRange{static_cast<std::uint32_t>(i * 10), static_cast<std::uint32_t>(i * 10 + 10)},
                  marks);
      });
    }
    // With every thread joined, all calls to the callback are over and the Recorder can be read
    // without a lock.
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(r.ends, 1) << round;
    EXPECT_EQ(r.failures, 0) << round;
    EXPECT_EQ(r.afterLast, 0) << round;
    EXPECT_FALSE(r.overlapped) << round;
    ASSERT_EQ(r.samples.size(), kPieces * kChunks * 3) << round;
    for (std::size_t i = 0; i < r.samples.size(); ++i)
      ASSERT_EQ(r.samples[i], static_cast<std::int16_t>(i / 3)) << round << " at " << i;
    ASSERT_EQ(r.marks.size(), kPieces * kChunks) << round;
    for (const wire::SpeechMark& m : r.marks)
      ASSERT_EQ(m.firstSample, 3 * m.text.begin) << round << " the mark of chunk " << m.text.begin;
  }
}

}  // namespace
}  // namespace zo::service
