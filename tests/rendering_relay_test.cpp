/*
 * Drives relayRendering with scripted worker frames and checks what its callbacks receive and
 * which RelayOutcome it returns. A source callback pops frames off a deque and answers false once
 * it is empty, which plays a worker that stops sending. The relay calls source and sink during the
 * call itself, so the tests capture locals by reference and inspect them once it returns. Later
 * cases add the done callback, the audio budget and the request for marks.
 */
#include "platform/rendering_relay.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <new>
#include <vector>

namespace zo::platform {
namespace {

using protocol::Frame;

// Builds an audio frame: the encoded rate header, then two bytes per sample, low byte first. For
// example -2 is 0xfffe and is appended as fe, ff; -32768 is appended as 00, 80. No samples gives a
// frame that is a header alone.
Frame audio(std::uint32_t rate, std::vector<std::int16_t> samples) {
  Frame f{protocol::kAudio, protocol::encodeAudioHeader(rate)};
  for (std::int16_t s : samples) {
    f.payload.push_back(static_cast<char>(s & 0xff));
    // The mask drops the sign bits that the shift brings down from a negative sample, leaving just
    // the high byte.
    f.payload.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return f;
}

// What the callback saw, as text: "pcm(rate:s1,s2)", "end(rate)", "failure".
std::string relay(std::deque<Frame> frames, RelayOutcome* outcome) {
  std::string seen;
  *outcome = relayRendering(
      [&frames](Frame& f) {
        // Running dry before an end or failure frame is what makes the relay report kBroken.
        if (frames.empty()) return false;
        f = std::move(frames.front());
        frames.pop_front();
        return true;
      },
      [&seen](const AudioBuffer& b) {
        // Tested before the length, because a failure buffer has no frames either and would
        // otherwise be written down as an end.
        if (b.kind == AudioBufferKind::kFailure) {
          seen += "failure ";
        } else if (b.frameLength == 0) {
          seen += "end(" + std::to_string(static_cast<int>(b.sampleRate)) + ") ";
        } else {
          seen += "pcm(" + std::to_string(static_cast<int>(b.sampleRate)) + ":";
          // Reads channel 0 alone, since the frames built here carry a single run of samples.
          for (std::uint32_t i = 0; i < b.frameLength; ++i)
            seen += (i ? "," : "") + std::to_string(b.int16ChannelData[0][i]);
          seen += ") ";
        }
      });
  return seen;
}

// An engine failure still counts as kEnded, because the worker finished its answer; kBroken is for
// a worker that stops early or sends something malformed. Buffers already handed on stay handed
// on: "worker dies" keeps its pcm(22050:5) but gets neither an end nor a failure after it.
TEST(RenderingRelay, FramesBecomeBuffersInOrder) {
  static const struct {
    const char* name;
    std::deque<Frame> frames;
    // Each buffer's text closes with a space, so the expected strings end in one too. The rate in
    // end(...) is that of the audio handed on before it, and 0 when there was none, even after an
    // empty audio frame at 8000.
    std::string seen;
    RelayOutcome outcome;
  } kCases[] = {
      {"audio then end", {audio(16000, {1, -2}), audio(16000, {-32768}), Frame{protocol::kEnd, ""}},
       "pcm(16000:1,-2) pcm(16000:-32768) end(16000) ", RelayOutcome::kEnded},
      {"end alone", {Frame{protocol::kEnd, ""}}, "end(0) ", RelayOutcome::kEnded},
      {"empty audio is skipped", {audio(8000, {}), Frame{protocol::kEnd, ""}}, "end(0) ",
       RelayOutcome::kEnded},
      {"engine failure", {audio(22050, {5}), Frame{protocol::kFailed, ""}}, "pcm(22050:5) failure ",
       RelayOutcome::kEnded},
      {"worker dies", {audio(22050, {5})}, "pcm(22050:5) ", RelayOutcome::kBroken},
      {"odd sample bytes", {Frame{protocol::kAudio, protocol::encodeAudioHeader(8000) + "x"}}, "",
       RelayOutcome::kBroken},
      {"short audio header", {Frame{protocol::kAudio, "ab"}}, "", RelayOutcome::kBroken},
      {"rate zero", {audio(0, {1})}, "", RelayOutcome::kBroken},
      {"absurd rate", {audio(kMaxSampleRate + 1, {1})}, "", RelayOutcome::kBroken},
      {"unknown frame", {Frame{protocol::kVoices, ""}}, "", RelayOutcome::kBroken},
      {"end with a payload", {Frame{protocol::kEnd, "x"}}, "", RelayOutcome::kBroken},
  };
  for (const auto& c : kCases) {
    RelayOutcome outcome;
    // Must run before the outcome is compared, as relay is what fills it in. The deque is passed
    // by value, so the constant table keeps its frames.
    EXPECT_EQ(relay(c.frames, &outcome), c.seen) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace zo::platform

namespace zo::platform {
namespace {

// The worker is handed its next job before the finished rendering's reply
// is built, and only once its last frame is in.
TEST(RenderingRelay, WorkerDoneRunsAfterTheLastFrameAndBeforeTheEnd) {
  // Both ways of finishing must free the worker at the same point, so the same order is expected
  // for an end and for a failure.
  for (std::uint32_t last : {std::uint32_t{protocol::kEnd}, std::uint32_t{protocol::kFailed}}) {
    std::deque<Frame> frames{audio(8000, {1}), Frame{last, ""}};
    std::string order;
    RelayOutcome outcome = relayRendering(
        [&](Frame& f) {
          if (frames.empty()) return false;
          f = std::move(frames.front());
          frames.pop_front();
          // Recorded only for a frame actually delivered. With one audio frame and one closing
          // frame the full trace is: frame, pcm, frame, done, last.
          order += "frame ";
          return true;
        },
        [&](const AudioBuffer& b) { order += b.frameLength > 0 ? "pcm " : "last "; },
        [&] { order += "done "; });
    EXPECT_EQ(outcome, RelayOutcome::kEnded);
    EXPECT_EQ(order, "frame pcm frame done last ") << last;
  }
  // A worker that breaks off is not done: it gets no next job.
  std::deque<Frame> frames{audio(8000, {1})};
  bool done = false;
  // The one audio frame is followed by false, so no closing frame arrives and the done callback
  // must stay uncalled.
  relayRendering(
      [&](Frame& f) {
        if (frames.empty()) return false;
        f = std::move(frames.front());
        frames.pop_front();
        return true;
      },
      [](const AudioBuffer&) {}, [&] { done = true; });
  EXPECT_FALSE(done);
}

// A source of frames for relayRendering, from a list.
std::function<bool(Frame&)> from(std::deque<Frame>& frames) {
  // The returned function refers to the caller's deque and empties it, so the deque must outlive
  // the function and cannot be replayed.
  return [&frames](Frame& f) {
    if (frames.empty()) return false;
    f = std::move(frames.front());
    frames.pop_front();
    return true;
  };
}

Frame marksFrame(const std::vector<protocol::Mark>& marks) {
  return Frame{protocol::kMarks, protocol::encodeMarks(marks)};
}

// Marks come only when asked for, once, and reach the end buffer as the
// service keeps them; otherwise they mean a broken worker.
TEST(RenderingRelay, MarksReachTheEndBufferOnlyWhenAskedFor) {
  const std::vector<protocol::Mark> marks = {{protocol::kSentenceMark, 0, 0, 0, 10},
                                             {protocol::kWordMark, 0, 5, 10, 400},
                                             {protocol::kWordMark, 6, 11, 400, 900}};
  // The expected form of the marks above: the kind, the text range and the first of the two
  // trailing numbers. The word mark with 10 and 400 keeps 10, and the 400 is dropped.
  const std::vector<SpeechMark> kept = {{SpeechMarkKind::kSentence, {0, 0}, 0},
                                        {SpeechMarkKind::kWord, {0, 5}, 10},
                                        {SpeechMarkKind::kWord, {6, 11}, 400}};
  static const struct {
    const char* name;
    bool wanted;
    std::vector<std::uint32_t> frames;  // kAudio, kMarks (bad: 0), kSpoken, kEnd
    RelayOutcome outcome;
    bool marked;
  } kCases[] = {
      {"asked for", true, {protocol::kAudio, protocol::kMarks, protocol::kSpoken, protocol::kEnd},
       RelayOutcome::kEnded, true},
      {"asked for, none came", true, {protocol::kAudio, protocol::kSpoken, protocol::kEnd},
       RelayOutcome::kEnded, false},
      {"not asked for", false, {protocol::kAudio, protocol::kMarks, protocol::kSpoken, protocol::kEnd},
       RelayOutcome::kBroken, false},
      {"twice", true, {protocol::kAudio, protocol::kMarks, protocol::kMarks, protocol::kEnd},
       RelayOutcome::kBroken, false},
      {"undecodable", true, {protocol::kAudio, 0, protocol::kEnd}, RelayOutcome::kBroken, false},
  };
  for (const auto& c : kCases) {
    std::deque<Frame> frames;
    for (std::uint32_t type : c.frames) {
      if (type == protocol::kAudio) frames.push_back(audio(8000, {1, 2}));
      if (type == protocol::kMarks) frames.push_back(marksFrame(marks));
      // In this table 0 is no frame type of its own but asks for a marks frame whose payload does
      // not decode.
      if (type == 0) frames.push_back(Frame{protocol::kMarks, "xyz"});
      if (type == protocol::kSpoken) frames.push_back(Frame{protocol::kSpoken, protocol::encodeSpoken({0, 11})});
      if (type == protocol::kEnd) frames.push_back(Frame{protocol::kEnd, ""});
    }
    std::vector<SpeechMark> seen;
    int ends = 0;
    RelayOutcome outcome = relayRendering(
        from(frames),
        [&](const AudioBuffer& b) {
          // The end buffer is PCM with no frames. Any other buffer, sample-carrying audio
          // included, must come without marks.
          if (b.kind == AudioBufferKind::kPcm && b.frameLength == 0) {
            ++ends;
            // Copied out, so the comparison after the relay returns does not depend on storage the
            // buffer may only refer to.
            seen.assign(b.marks.begin(), b.marks.end());
          } else {
            EXPECT_TRUE(b.marks.empty()) << c.name;
          }
        },
        nullptr, nullptr, c.wanted);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // A broken rendering must not deliver an end buffer at all, so its count stays 0 and the marks
    // list stays empty.
    EXPECT_EQ(ends, c.outcome == RelayOutcome::kEnded ? 1 : 0) << c.name;
    EXPECT_EQ(seen, c.marked ? kept : std::vector<SpeechMark>{}) << c.name;
  }
  // A mark of a kind no worker sends, or with its range backwards.
  for (const protocol::Mark& bad : {protocol::Mark{7, 0, 1, 0, 1}, protocol::Mark{protocol::kWordMark, 5, 1, 0, 1}}) {
    // Marks are asked for here, so the refusal comes from the mark's content and not from its
    // being unexpected.
    std::deque<Frame> frames{marksFrame({bad}), Frame{protocol::kEnd, ""}};
    EXPECT_EQ(relayRendering(from(frames), [](const AudioBuffer&) {}, nullptr, nullptr, true),
              RelayOutcome::kBroken);
  }
}

TEST(RenderingRelay, AudioBeyondTheBudgetStopsTheRendering) {
  // One second of budget: 8000 frames at 8 kHz fit, one more does not, and
  // what does not fit is not handed on.
  AudioBudget budget(1.0);
  // 4000 + 4000 frames at 8 kHz use up exactly 1.0 second, which is still allowed; the single
  // frame after them is the one that goes over.
  std::deque<Frame> frames{audio(8000, std::vector<std::int16_t>(4000, 1)),
                           audio(8000, std::vector<std::int16_t>(4000, 2)), audio(8000, {3}),
                           Frame{protocol::kEnd, ""}};
  std::vector<std::uint32_t> seen;
  RelayOutcome outcome = relayRendering(
      from(frames), [&](const AudioBuffer& b) { seen.push_back(b.frameLength); }, nullptr, &budget);
  EXPECT_EQ(outcome, RelayOutcome::kOverBudget);
  // Two entries also show that no closing buffer follows once the budget is exceeded; an end would
  // have added a 0.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{4000, 4000}));

  // The pieces of one rendering draw on one budget: together they are over.
  AudioBudget shared(1.0);
  // The budget counts time, not frames, so different rates add up: 12000 / 16000 is 0.75 s and
  // 11025 / 22050 is 0.5 s. Either fits alone, but together they make 1.25 s against 1.0.
  std::deque<Frame> first{audio(16000, std::vector<std::int16_t>(12000, 1)), Frame{protocol::kEnd, ""}};
  std::deque<Frame> second{audio(22050, std::vector<std::int16_t>(11025, 1)), Frame{protocol::kEnd, ""}};
  // Has to run first: it leaves 0.25 s in the shared budget, too little for the second piece.
  EXPECT_EQ(relayRendering(from(first), [](const AudioBuffer&) {}, nullptr, &shared), RelayOutcome::kEnded);
  EXPECT_EQ(relayRendering(from(second), [](const AudioBuffer&) {}, nullptr, &shared),
            RelayOutcome::kOverBudget);
}

TEST(RenderingRelay, MemoryRunningOutFailsOnlyThatRendering) {
  // A frame that cannot be held, and a buffer the callback cannot keep.
  RelayOutcome received = relayRendering([](Frame&) -> bool { throw std::bad_alloc(); },
                                         [](const AudioBuffer&) {});
  // The exception must not escape the relay; running out of memory is reported with the same
  // outcome as too much audio.
  EXPECT_EQ(received, RelayOutcome::kOverBudget);
  std::deque<Frame> frames{audio(8000, {1, 2}), Frame{protocol::kEnd, ""}};
  RelayOutcome kept = relayRendering(from(frames), [](const AudioBuffer& b) {
    // Thrown for the sample buffer, so the failure strikes in the sink while frames are still
    // waiting in the deque.
    if (b.frameLength > 0) throw std::bad_alloc();
  });
  EXPECT_EQ(kept, RelayOutcome::kOverBudget);
}

}  // namespace
}  // namespace zo::platform
