/*
 * Feeds relayRendering scripted frames from in-memory deques, in place of a worker, and checks the
 * buffers its callback gets, their order and the RelayOutcome returned. A frame source pops the
 * front frame and returns false once the deque is empty, which stands for a worker that broke off.
 * The later tests bring in the optional arguments: a hook run when the worker is done, an
 * AudioBudget, and whether marks are wanted. The last one makes the source and then the callback
 * throw, to see that the exception turns into an outcome.
 */
#include "service/pool/rendering_relay.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <new>
#include <vector>

namespace zo::service {
namespace {

using wire::protocol::Frame;

// Builds a kAudio frame: the encoded rate, then each sample as two bytes, low byte first, so -2
// (0xfffe) becomes fe ff. With no samples the payload is the header alone, which is how the empty
// audio case is made.
Frame audio(std::uint32_t rate, std::vector<std::int16_t> samples) {
  Frame f{wire::protocol::kAudio, wire::protocol::encodeAudioHeader(rate)};
  for (std::int16_t s : samples) {
    f.payload.push_back(static_cast<char>(s & 0xff));
    f.payload.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return f;
}

// What the callback saw, as text: "pcm(rate:s1,s2)", "end(rate)", "failure",
// "voice failure" (the voice's own, AudioBuffer::voiceFailed).
std::string relay(std::deque<wire::protocol::Frame> frames, RelayOutcome* outcome) {
  // Both lambdas append to or drain locals of this function, so the text is complete once
  // relayRendering has returned.
  std::string seen;
  *outcome = relayRendering(
      [&frames](Frame& f) {
        if (frames.empty()) return false;
        f = std::move(frames.front());
        frames.pop_front();
        return true;
      },
      [&seen](const wire::AudioBuffer& b) {
        // The kind has to be looked at before the length: a failure without samples would
        // otherwise read as an end.
        if (b.kind == wire::AudioBufferKind::kFailure) {
          seen += b.voiceFailed ? "voice failure " : "failure ";
        } else if (b.frameLength == 0) {
          // The end carries the rate of the audio before it, or 0 when no samples came. The cast
          // keeps the text to whole numbers, without the decimals to_string gives a floating-point
          // value.
          seen += "end(" + std::to_string(static_cast<int>(b.sampleRate)) + ") ";
        } else {
          seen += "pcm(" + std::to_string(static_cast<int>(b.sampleRate)) + ":";
          for (std::uint32_t i = 0; i < b.frameLength; ++i)
            seen += (i ? "," : "") + std::to_string(b.int16ChannelData[0][i]);
          seen += ") ";
        }
      });
  return seen;
}

// Besides the good order, the table holds what counts as a broken worker: a source that runs dry
// before the last frame, a payload that does not parse, a rate of 0 or above kMaxSampleRate, a
// frame type that has no place here, and an end that is not empty. In those cases the callback
// gets neither an end nor a failure, just the audio that came before the fault.
TEST(RenderingRelay, FramesBecomeBuffersInOrder) {
  static const struct {
    const char* name;
    std::deque<wire::protocol::Frame> frames;
    std::string seen;
    // kEnded says that the worker finished its reply, not that the speech succeeded: a kFailed
    // frame gives it too, and the callback learns of the failure from the buffer.
    RelayOutcome outcome;
  } kCases[] = {
      {"audio then end", {audio(16000, {1, -2}), audio(16000, {-32768}), Frame{wire::protocol::kEnd, ""}},
       "pcm(16000:1,-2) pcm(16000:-32768) end(16000) ", RelayOutcome::kEnded},
      {"end alone", {Frame{wire::protocol::kEnd, ""}}, "end(0) ", RelayOutcome::kEnded},
      {"empty audio is skipped", {audio(8000, {}), Frame{wire::protocol::kEnd, ""}}, "end(0) ",
       RelayOutcome::kEnded},
      {"engine failure", {audio(22050, {5}), Frame{wire::protocol::kFailed, ""}}, "pcm(22050:5) voice failure ",
       RelayOutcome::kEnded},
      {"worker dies", {audio(22050, {5})}, "pcm(22050:5) ", RelayOutcome::kBroken},
      {"odd sample bytes", {Frame{wire::protocol::kAudio, wire::protocol::encodeAudioHeader(8000) + "x"}}, "",
       RelayOutcome::kBroken},
      {"short audio header", {Frame{wire::protocol::kAudio, "ab"}}, "", RelayOutcome::kBroken},
      {"rate zero", {audio(0, {1})}, "", RelayOutcome::kBroken},
      {"absurd rate", {audio(kMaxSampleRate + 1, {1})}, "", RelayOutcome::kBroken},
      {"unknown frame", {Frame{wire::protocol::kVoices, ""}}, "", RelayOutcome::kBroken},
      {"end with a payload", {Frame{wire::protocol::kEnd, "x"}}, "", RelayOutcome::kBroken},
  };
  for (const auto& c : kCases) {
    RelayOutcome outcome;
    // This has to come before the check below, since relay() is what fills in the outcome. It
    // takes the frames by value, so draining them leaves the table as it is.
    EXPECT_EQ(relay(c.frames, &outcome), c.seen) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace zo::service

namespace zo::service {
namespace {

// The worker is handed its next job before the finished rendering's reply
// is built, and only once its last frame is in.
TEST(RenderingRelay, WorkerDoneRunsAfterTheLastFrameAndBeforeTheEnd) {
  // A rendering may finish with either type, and the hook must run at the same point for both.
  // Spelling out uint32_t gives the list one element type.
  for (std::uint32_t last : {std::uint32_t{wire::protocol::kEnd}, std::uint32_t{wire::protocol::kFailed}}) {
    std::deque<Frame> frames{audio(8000, {1}), Frame{last, ""}};
    std::string order;
    RelayOutcome outcome = relayRendering(
        [&](Frame& f) {
          if (frames.empty()) return false;
          f = std::move(frames.front());
          frames.pop_front();
          // Noted just when a frame is handed over, so a further read of the empty deque would
          // leave no trace in the order.
          order += "frame ";
          return true;
        },
        [&](const wire::AudioBuffer& b) { order += b.frameLength > 0 ? "pcm " : "last "; },
        [&] { order += "done "; });
    EXPECT_EQ(outcome, RelayOutcome::kEnded);
    // The audio frame gives "frame pcm", the last frame "frame", then the hook "done", and the
    // closing buffer, which has no samples, "last".
    EXPECT_EQ(order, "frame pcm frame done last ") << last;
  }
  // A worker that breaks off is not done: it gets no next job.
  std::deque<wire::protocol::Frame> frames{audio(8000, {1})};
  bool done = false;
  relayRendering(
      [&](Frame& f) {
        if (frames.empty()) return false;
        f = std::move(frames.front());
        frames.pop_front();
        return true;
      },
      [](const wire::AudioBuffer&) {}, [&] { done = true; });
  // The source ran dry after one audio frame, with neither kEnd nor kFailed seen, so the hook must
  // not have run.
  EXPECT_FALSE(done);
}

// A source of frames for relayRendering, from a list.
std::function<bool(wire::protocol::Frame&)> from(std::deque<wire::protocol::Frame>& frames) {
  // The deque is held by reference: it must outlive the returned function, and each frame read is
  // gone from the caller's list.
  return [&frames](Frame& f) {
    if (frames.empty()) return false;
    f = std::move(frames.front());
    frames.pop_front();
    return true;
  };
}

Frame marksFrame(const std::vector<wire::protocol::Mark>& marks) {
  return Frame{wire::protocol::kMarks, wire::protocol::encodeMarks(marks)};
}

// Marks come only when asked for, once, and reach the end buffer as the
// service keeps them; otherwise they mean a broken worker.
TEST(RenderingRelay, MarksReachTheEndBufferOnlyWhenAskedFor) {
  const std::vector<wire::protocol::Mark> marks = {{wire::protocol::kSentenceMark, 0, 0, 0, 10},
                                             {wire::protocol::kWordMark, 0, 5, 10, 400},
                                             {wire::protocol::kWordMark, 6, 11, 400, 900},
                                             {wire::protocol::kPointMark, 11, 11, 900, 900, 4}};
  // What is left of the marks above: the kind, the range, the first of the two sample positions
  // and the point's number. The first word's 10 to 400 becomes 10, while the point keeps its 4.
  const std::vector<wire::SpeechMark> kept = {{wire::SpeechMarkKind::kSentence, {0, 0}, 0},
                                        {wire::SpeechMarkKind::kWord, {0, 5}, 10},
                                        {wire::SpeechMarkKind::kWord, {6, 11}, 400},
                                        {wire::SpeechMarkKind::kPoint, {11, 11}, 900, 4}};
  static const struct {
    const char* name;
    bool wanted;
    std::vector<std::uint32_t> frames;  // kAudio, kMarks (bad: 0), kSpoken, kEnd
    RelayOutcome outcome;
    bool marked;
  } kCases[] = {
      {"asked for", true, {wire::protocol::kAudio, wire::protocol::kMarks, wire::protocol::kSpoken, wire::protocol::kEnd},
       RelayOutcome::kEnded, true},
      {"asked for, none came", true, {wire::protocol::kAudio, wire::protocol::kSpoken, wire::protocol::kEnd},
       RelayOutcome::kEnded, false},
      {"not asked for", false, {wire::protocol::kAudio, wire::protocol::kMarks, wire::protocol::kSpoken, wire::protocol::kEnd},
       RelayOutcome::kBroken, false},
      {"twice", true, {wire::protocol::kAudio, wire::protocol::kMarks, wire::protocol::kMarks, wire::protocol::kEnd},
       RelayOutcome::kBroken, false},
      {"undecodable", true, {wire::protocol::kAudio, 0, wire::protocol::kEnd}, RelayOutcome::kBroken, false},
  };
  for (const auto& c : kCases) {
    std::deque<wire::protocol::Frame> frames;
    for (std::uint32_t type : c.frames) {
      if (type == wire::protocol::kAudio) frames.push_back(audio(8000, {1, 2}));
      if (type == wire::protocol::kMarks) frames.push_back(marksFrame(marks));
      if (type == 0) frames.push_back(Frame{wire::protocol::kMarks, "xyz"});
      if (type == wire::protocol::kSpoken) frames.push_back(Frame{wire::protocol::kSpoken, wire::protocol::encodeSpoken({0, 11})});
      if (type == wire::protocol::kEnd) frames.push_back(Frame{wire::protocol::kEnd, ""});
    }
    std::vector<wire::SpeechMark> seen;
    int ends = 0;
    RelayOutcome outcome = relayRendering(
        from(frames),
        [&](const wire::AudioBuffer& b) {
          // An end is a PCM buffer without samples. Any other buffer, audio included, must come
          // without marks, although the marks frame follows the audio here.
          if (b.kind == wire::AudioBufferKind::kPcm && b.frameLength == 0) {
            ++ends;
            seen.assign(b.marks.begin(), b.marks.end());
          } else {
            EXPECT_TRUE(b.marks.empty()) << c.name;
          }
        },
        nullptr, nullptr, c.wanted);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // A broken rendering must not reach the callback as an end, or a listener would take the
    // cut-off audio for the whole.
    EXPECT_EQ(ends, c.outcome == RelayOutcome::kEnded ? 1 : 0) << c.name;
    EXPECT_EQ(seen, c.marked ? kept : std::vector<wire::SpeechMark>{}) << c.name;
  }
  // A mark of a kind no worker sends, or with its range backwards.
  for (const wire::protocol::Mark& bad : {wire::protocol::Mark{7, 0, 1, 0, 1}, wire::protocol::Mark{wire::protocol::kWordMark, 5, 1, 0, 1}}) {
    // The kEnd behind the bad mark matters: without it the source would run dry and give kBroken
    // whatever the mark was.
    std::deque<wire::protocol::Frame> frames{marksFrame({bad}), Frame{wire::protocol::kEnd, ""}};
    EXPECT_EQ(relayRendering(from(frames), [](const wire::AudioBuffer&) {}, nullptr, nullptr, true),
              RelayOutcome::kBroken);
  }
}

TEST(RenderingRelay, AudioBeyondTheBudgetStopsTheRendering) {
  // One second of budget: 8000 frames at 8 kHz fit, one more does not, and
  // what does not fit is not handed on.
  AudioBudget budget(1.0);
  // 4000 and 4000 samples at 8 kHz make exactly 1.0 second, which still fits; the single sample of
  // the third frame would make it 8001.
  std::deque<wire::protocol::Frame> frames{audio(8000, std::vector<std::int16_t>(4000, 1)),
                           audio(8000, std::vector<std::int16_t>(4000, 2)), audio(8000, {3}),
                           Frame{wire::protocol::kEnd, ""}};
  std::vector<std::uint32_t> seen;
  RelayOutcome outcome = relayRendering(
      from(frames), [&](const wire::AudioBuffer& b) { seen.push_back(b.frameLength); }, nullptr, &budget);
  EXPECT_EQ(outcome, RelayOutcome::kOverBudget);
  // Neither the third frame's length of 1 nor the 0 of an end buffer is in the list: the callback
  // hears nothing after the budget is passed.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{4000, 4000}));

  // The pieces of one rendering draw on one budget: together they are over.
  AudioBudget shared(1.0);
  // 12000 samples at 16 kHz are 0.75 seconds and 11025 at 22.05 kHz are 0.5. Each fits alone, but
  // together they make 1.25, so the budget has to count time, not samples, across differing rates.
  std::deque<wire::protocol::Frame> first{audio(16000, std::vector<std::int16_t>(12000, 1)), wire::protocol::Frame{wire::protocol::kEnd, ""}};
  std::deque<wire::protocol::Frame> second{audio(22050, std::vector<std::int16_t>(11025, 1)), wire::protocol::Frame{wire::protocol::kEnd, ""}};
  EXPECT_EQ(relayRendering(from(first), [](const wire::AudioBuffer&) {}, nullptr, &shared), RelayOutcome::kEnded);
  EXPECT_EQ(relayRendering(from(second), [](const wire::AudioBuffer&) {}, nullptr, &shared),
            RelayOutcome::kOverBudget);
}

// std::bad_alloc from the source or from the callback must be caught inside relayRendering and
// come back as kOverBudget; if it escaped, the test would fail.
TEST(RenderingRelay, MemoryRunningOutFailsOnlyThatRendering) {
  // A frame that cannot be held, and a buffer the callback cannot keep.
  RelayOutcome received = relayRendering([](Frame&) -> bool { throw std::bad_alloc(); },
                                         [](const wire::AudioBuffer&) {});
  EXPECT_EQ(received, RelayOutcome::kOverBudget);
  std::deque<wire::protocol::Frame> frames{audio(8000, {1, 2}), Frame{wire::protocol::kEnd, ""}};
  RelayOutcome kept = relayRendering(from(frames), [](const wire::AudioBuffer& b) {
    // Thrown for audio alone, so the outcome comes from the first buffer and not from the handling
    // of the end.
    if (b.frameLength > 0) throw std::bad_alloc();
  });
  EXPECT_EQ(kept, RelayOutcome::kOverBudget);
}

}  // namespace
}  // namespace zo::service
