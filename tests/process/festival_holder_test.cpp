// A worker's Festival voice stays loaded in one child process, its holder,
// from one rendering to the next: driven frame by frame, a worker renders
// the same audio warm as fresh whatever it rendered before, holds one voice
// at most, ends a holder that failed, died in the middle of its audio or
// stopped making progress (failing only that rendering), bounds each
// rendering's CPU time in it, and takes it along when it goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_process.h"
#include "test_worker.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSlt = "festival:cmu_us_slt_arctic_hts";
constexpr const char* kKed = "festival:ked_diphone";
constexpr const char* kHindi = "festival:hindi_NSK_diphone";
constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog, and we were away a year ago.";
// नमस्ते दुनिया
constexpr const char* kHindiText = "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
                                   "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE";

// What a worker answered to one kSpeak: how it ended and its samples.
struct Rendering {
  std::uint32_t endType = 0;  // kEnd or kFailed; 0 when the answer broke off
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
};

// Sends one kSpeak; when `firstFrame` is given, it is called once the first
// audio frame has come, while the rest is still being rendered.
template <typename OnFirstFrame>
Rendering speak(TestWorker& worker, const std::string& voice, const std::string& text, double speed, double pitch,
                OnFirstFrame firstFrame) {
  Rendering r;
  wire::protocol::SpeakJob job{voice, text, speed, pitch};
  if (!worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job))) return r;
  bool first = true;
  while (std::optional<wire::protocol::Frame> frame = worker.receive(120s)) {
    if (frame->type != wire::protocol::kAudio) {
      r.endType = frame->type;
      break;
    }
    std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame->payload);
    if (!chunk) break;
    if (first) firstFrame();
    first = false;
    r.rate = chunk->sampleRate;
    appendSamples(chunk->sampleBytes, r.samples);
  }
  return r;
}

Rendering speak(TestWorker& worker, const std::string& voice, const std::string& text, double speed = 1.0,
                double pitch = 1.0) {
  return speak(worker, voice, text, speed, pitch, [] {});
}

// Whether `pid` is a live process (not gone, not a zombie).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = all.rfind(')');
  if (paren == std::string::npos || paren + 2 >= all.size()) return false;
  const char state = all[paren + 2];
  return state != 'Z' && state != 'X';
}

bool stopsRunning(pid_t pid, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The worker's one child, or 0 when it has none (or more than one: the
// test says so).
pid_t holderOf(const TestWorker& worker) {
  const std::set<pid_t> children = zo::testing::childrenOf(worker.pid());
  EXPECT_LE(children.size(), 1u) << "a worker holds one voice at most";
  return children.size() == 1 ? *children.begin() : 0;
}

// The same text in the same voice gives the same samples whether its holder
// is fresh or has rendered before, at other settings too: each rendering's
// speed and pitch are undone after it. The holder is the one child of the
// worker, the same one throughout.
TEST(FestivalHolder, AVoiceRendersTheSameWarmAsFreshInOneChild) {
  const struct {
    const char* voice;
    const char* text;
  } cases[] = {
      {kSlt, "Hello there. How are you today?"},
      {kKed, "Hello there. How are you today?"},
      {kHindi, kHindiText},
      // The Czech voices draw from rand() for their intonation and durations.
      {"festival:czech_dita", "Dobr\xC3\xBD den, jak se m\xC3\xA1te? M\xC3\xA1m se dob\xC5\x99" "e."},
      {"festival:czech_ph", "Dobr\xC3\xBD den, jak se m\xC3\xA1te?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    const Rendering fresh = speak(worker, c.voice, c.text);
    ASSERT_EQ(fresh.endType, wire::protocol::kEnd);
    ASSERT_GT(fresh.samples.size(), fresh.rate / 2);
    const pid_t holder = holderOf(worker);
    ASSERT_NE(holder, 0) << "the voice's child ended with its rendering";
    const Rendering shifted = speak(worker, c.voice, c.text, 1.6, 1.4);
    ASSERT_EQ(shifted.endType, wire::protocol::kEnd);
    EXPECT_LT(shifted.samples.size(), fresh.samples.size() * 9 / 10) << "a faster rendering";
    for (int i = 0; i < 2; ++i) {
      const Rendering warm = speak(worker, c.voice, c.text);
      ASSERT_EQ(warm.endType, wire::protocol::kEnd);
      EXPECT_EQ(warm.rate, fresh.rate);
      EXPECT_TRUE(warm.samples == fresh.samples) << "warm rendering " << i << " differs: " << warm.samples.size()
                                                 << " samples against " << fresh.samples.size();
    }
    EXPECT_EQ(holderOf(worker), holder);
  }
}

// Renderings of other voices in one worker: each ends the holder before
// (killed and reaped: no zombie stays) and gives its voice's own audio, the
// same as a fresh worker's.
TEST(FestivalHolder, SwitchingVoicesGivesEachItsOwnAudio) {
  const char* voices[] = {kSlt, kKed, kHindi};
  auto textOf = [](const std::string& voice) { return voice == kHindi ? std::string(kHindiText) : std::string(kSentence); };
  std::map<std::string, Rendering> alone;
  for (const char* voice : voices) {
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    alone[voice] = speak(worker, voice, textOf(voice));
    ASSERT_EQ(alone[voice].endType, wire::protocol::kEnd) << voice;
  }
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  std::set<pid_t> holders;
  for (const char* voice : {kSlt, kKed, kSlt, kHindi, kKed, kSlt, kSlt}) {
    SCOPED_TRACE(voice);
    const Rendering r = speak(worker, voice, textOf(voice));
    ASSERT_EQ(r.endType, wire::protocol::kEnd);
    EXPECT_EQ(r.rate, alone[voice].rate);
    EXPECT_TRUE(r.samples == alone[voice].samples) << r.samples.size() << " samples against "
                                                   << alone[voice].samples.size();
    const pid_t holder = holderOf(worker);
    ASSERT_NE(holder, 0);
    holders.insert(holder);
    EXPECT_TRUE(zo::testing::childrenOf(worker.pid()) == std::set<pid_t>{holder});
  }
  EXPECT_EQ(holders.size(), 6u) << "one holder for each run of one voice";
}

// A rendering that fails in a warm holder fails alone: the holder ends, and
// the voice's next rendering speaks in a fresh one, as before. Festival's
// Hindi voice crashes on Latin letters; the Russian voice's own rules raise
// a Scheme error on a word with a symbol in it, which Festival reports by
// longjmp to the engine's trampoline, after which the holder is not trusted.
TEST(FestivalHolder, AFailureInAWarmHolderFailsOnlyItsRendering) {
  const struct {
    const char* name;
    const char* voice;
    const char* text;
    const char* failing;
  } kCases[] = {
      {"a crash", kHindi, kHindiText, "Hello there."},
      {"a Scheme error", "festival:msu_ru_nsh_clunits", "\xD0\x94\xD0\xB0.", "50%"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    const Rendering first = speak(worker, c.voice, c.text);
    ASSERT_EQ(first.endType, wire::protocol::kEnd);
    const pid_t warm = holderOf(worker);
    ASSERT_NE(warm, 0);
    EXPECT_EQ(speak(worker, c.voice, c.failing).endType, wire::protocol::kFailed);
    EXPECT_TRUE(stopsRunning(warm)) << "the holder that failed is still there";
    EXPECT_EQ(holderOf(worker), 0);
    const Rendering after = speak(worker, c.voice, c.text);
    ASSERT_EQ(after.endType, wire::protocol::kEnd);
    EXPECT_TRUE(after.samples == first.samples);
    const pid_t fresh = holderOf(worker);
    EXPECT_NE(fresh, 0);
    EXPECT_NE(fresh, warm);
  }
}

// An idle holder goes with its worker, whether the worker is killed or
// leaves at the end of its input.
TEST(FestivalHolder, NoHolderOutlivesItsWorker) {
  const struct {
    const char* name;
    bool kill;
  } cases[] = {{"killed", true}, {"end of input", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    ASSERT_EQ(speak(worker, kKed, kSentence).endType, wire::protocol::kEnd);
    const pid_t holder = holderOf(worker);
    ASSERT_NE(holder, 0);
    if (c.kill) {
      ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
    } else {
      worker.closeSocket();
      EXPECT_EQ(worker.waitExit(), 0);
    }
    EXPECT_TRUE(stopsRunning(holder)) << "the holder outlived its worker";
    if (running(holder)) ::kill(holder, SIGKILL);
  }
}

// Each rendering in a holder has the worker's CPU deadline, counted from the
// CPU time the holder has used before it (the kernel's limit counts all of
// it), and none between renderings.
TEST(FestivalHolder, EachRenderingInAHolderRunsUnderItsCpuDeadline) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  std::string text;
  while (text.size() < 1000) text += std::string(kSentence) + " ";
#ifdef ZO_SANITIZER_BUILD
  const double slowdown = 10.0;  // the deadline allows for the sanitizer
#else
  const double slowdown = 1.0;
#endif
  const double budget = slowdown * (1.0 + 0.2 * static_cast<double>(text.size()));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const pid_t before = holderOf(worker);
    const double usedBefore = before != 0 ? cpuSecondsOf(before) : 0.0;
    std::string during;
    pid_t holder = 0;
    double usedDuring = 0;
    const Rendering r = speak(worker, kSlt, text, 1.0, 1.0, [&] {
      holder = holderOf(worker);
      during = limitOf(holder, "Max cpu time").first;
      usedDuring = cpuSecondsOf(holder);
    });
    ASSERT_EQ(r.endType, wire::protocol::kEnd);
    ASSERT_NE(holder, 0);
    if (before != 0) {
      EXPECT_EQ(holder, before);
    }
    ASSERT_NE(during, "unlimited");
    ASSERT_FALSE(during.empty());
    // Less half a second: the worker's CPU time moves on between arming its
    // deadline and passing on what is left of it.
    EXPECT_GE(std::stod(during), usedBefore + budget - 0.5);
    EXPECT_LE(std::stod(during), std::ceil(usedDuring + budget) + 1.0);
    ASSERT_TRUE(running(holder)) << "the voice's child ended with its rendering";
    if (i == 0) {
      ASSERT_GT(cpuSecondsOf(holder), 1.5) << "the second rendering's deadline should tell";
    }
    // The deadline is lifted before the holder collects its garbage.
    const auto lifted = std::chrono::steady_clock::now() + 2s;
    while (limitOf(holder, "Max cpu time").first != "unlimited" && std::chrono::steady_clock::now() < lifted)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(limitOf(holder, "Max cpu time").first, "unlimited");
  }
}

// How an answer read with a bound on every read went: the frame types, and
// whether it ended with kEnd or kFailed (false: it broke off, or a frame did
// not decode or did not come whole in time).
struct BoundedAnswer {
  std::vector<std::uint32_t> types;
  bool whole = false;
};

BoundedAnswer readBounded(TestWorker& worker, std::chrono::seconds bound) {
  timeval limit{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(worker.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  BoundedAnswer answer;
  while (std::optional<wire::protocol::Frame> frame = worker.receive(bound)) {
    answer.types.push_back(frame->type);
    if (frame->type == wire::protocol::kAudio) {
      if (!wire::protocol::decodeAudio(frame->payload)) break;
      continue;
    }
    answer.whole = frame->type == wire::protocol::kEnd || frame->type == wire::protocol::kFailed;
    break;
  }
  timeval none{0, 0};
  ::setsockopt(worker.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return answer;
}

std::string longText() {
  std::string text;
  while (text.size() < 1500) text += std::string(kSentence) + " ";
  return text;
}

// The bytes a worker sends, read as they come and cut into frames, with a
// bound on every wait: a reader that can take more bytes off the socket than
// the frames it has parsed so far.
class FrameStream {
 public:
  explicit FrameStream(int fd) : fd_(fd) {}

  // Takes up to `count` more bytes off the socket into the buffer, waiting
  // at most `bound` for each read; false when none came.
  bool take(std::size_t count, std::chrono::milliseconds bound) {
    while (count > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, std::min(count, sizeof chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next whole frame, or nullopt when no more of it came within `bound`.
  std::optional<wire::protocol::Frame> next(std::chrono::milliseconds bound) {
    for (;;) {
      if (buffer_.size() >= 8) {
        const auto field = [this](std::size_t at) {
          std::uint32_t v = 0;
          for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(buffer_[at + static_cast<std::size_t>(i)]);
          return v;
        };
        const std::uint32_t size = field(4);
        if (buffer_.size() >= 8 + std::size_t{size}) {
          wire::protocol::Frame frame{field(0), buffer_.substr(8, size)};
          buffer_.erase(0, 8 + std::size_t{size});
          return frame;
        }
      }
      if (!take(1, bound)) return std::nullopt;
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// A holder that dies while its audio is under way (the OOM killer, its CPU
// deadline) fails that rendering at once and nothing else: the service's
// socket carries whole frames only, then kFailed. The holder is killed while
// nobody reads its audio, once the sockets are full and after a few more
// bytes were taken, so that its last frame is under way; the worker's socket
// has a small send buffer, so that the kernel queues a frame in pieces. That
// once left a torn frame on the socket, the worker's kFailed read as its
// payload and the service waiting for the rest.
TEST(FestivalHolder, AHolderKilledInTheMiddleOfItsAudioFailsOnlyThatRendering) {
  const std::size_t kTakenBeforeTheKill[] = {0, 5000, 10000};
  for (std::size_t taken : kTakenBeforeTheKill) {
    SCOPED_TRACE("killed after " + std::to_string(taken) + " more bytes");
    TestWorker worker(std::nullopt, 16384);
    ASSERT_TRUE(worker.started());
    ASSERT_EQ(speak(worker, kKed, kSentence).endType, wire::protocol::kEnd);
    const pid_t holder = holderOf(worker);
    ASSERT_NE(holder, 0);
    wire::protocol::SpeakJob job{kKed, longText(), 1.0, 1.0};
    ASSERT_TRUE(worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job)));
    FrameStream stream(worker.descriptor());
    std::optional<wire::protocol::Frame> first = stream.next(60s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type, wire::protocol::kAudio);
    // The holder renders on while nobody reads, until the sockets are full.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(stream.take(taken, 5s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> types;
    while (std::optional<wire::protocol::Frame> frame = stream.next(3s)) {
      types.push_back(frame->type);
      if (frame->type != wire::protocol::kAudio) break;
      ASSERT_TRUE(wire::protocol::decodeAudio(frame->payload)) << "frame " << types.size() << " is no audio";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), wire::protocol::kFailed) << "the answer broke off after " << types.size() << " frames";
    EXPECT_TRUE(stopsRunning(holder));
    EXPECT_EQ(speak(worker, kKed, kSentence).endType, wire::protocol::kEnd) << "the worker did not go on";
  }
}

// A holder that stops making progress without dying (stopped, here by
// SIGSTOP, which its CPU deadline never ends) fails its rendering within a
// few seconds, and the worker goes on to serve other voices, and the same
// one in a fresh holder.
TEST(FestivalHolder, AStoppedHolderFailsItsRenderingAndTheWorkerGoesOn) {
  const struct {
    const char* name;
    bool whileRendering;  // else stopped while idle, before the request
  } cases[] = {{"stopped while rendering", true}, {"stopped while idle", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    ASSERT_EQ(speak(worker, kKed, kSentence).endType, wire::protocol::kEnd);
    const pid_t holder = holderOf(worker);
    ASSERT_NE(holder, 0);
    if (!c.whileRendering) {
      ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    }
    wire::protocol::SpeakJob job{kKed, longText(), 1.0, 1.0};
    ASSERT_TRUE(worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job)));
    if (c.whileRendering) {
      std::optional<wire::protocol::Frame> first = worker.receive(60s);
      ASSERT_TRUE(first);
      ASSERT_EQ(first->type, wire::protocol::kAudio);
      ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    }
    const auto stopped = std::chrono::steady_clock::now();
    const BoundedAnswer answer = readBounded(worker, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
    ASSERT_TRUE(answer.whole);
    EXPECT_EQ(answer.types.back(), wire::protocol::kFailed);
    EXPECT_TRUE(stopsRunning(holder)) << "the stopped holder was left";
    if (running(holder)) ::kill(holder, SIGKILL);
    EXPECT_EQ(speak(worker, "espeak-ng:gmw/en-US", kSentence).endType, wire::protocol::kEnd);
    EXPECT_EQ(speak(worker, kKed, kSentence).endType, wire::protocol::kEnd);
  }
}

// A request renders in a voice as it does in a fresh holder, whatever that
// holder rendered before at other settings. ked at rate 0.0 (speed 0.5) and
// pitch 0.75 failed even fresh, and after other renderings gave a different
// WAV each time: Festival's UniSyn wrote its closing pitchmarks past its
// array for a low contour with a long final pause.
TEST(FestivalHolder, ARequestRendersAsFreshWhateverItsVoiceRenderedBefore) {
  struct Setting {
    double speed, pitch;
  };
  const std::string text = "Hello there. How are you?";
  const struct {
    const char* voice;
    Setting request;
    std::vector<Setting> history;
  } kCases[] = {
      {kKed, {0.5, 0.75}, {}},
      {kKed, {0.5, 0.75}, {{1.0, 1.0}}},
      {kKed, {0.5, 0.75}, {{1.0, 1.0}, {1.6, 1.4}}},
      {kKed, {0.5, 0.75}, {{0.5, 2.0}, {1.0, 1.0}, {0.7, 0.8}}},
      {kKed, {0.5, 2.0}, {{0.5, 0.75}, {2.0, 0.5}}},
      {kKed, {1.0, 0.5}, {{0.5, 0.5}, {0.5, 2.0}}},
      {kKed, {1.0, 1.0}, {{0.5, 0.5}, {2.0, 2.0}, {0.5, 0.75}}},
      {kSlt, {0.5, 0.75}, {{1.0, 1.0}, {2.0, 2.0}}},
      {kSlt, {1.0, 1.0}, {{0.5, 0.5}, {1.6, 1.4}, {0.5, 0.75}}},
      {"festival:msu_ru_nsh_clunits", {0.5, 0.75}, {{1.0, 1.0}, {2.0, 2.0}}},
  };
  std::map<std::string, Rendering> fresh;
  for (const auto& c : kCases) {
    std::ostringstream name;
    name << c.voice << " at " << c.request.speed << "/" << c.request.pitch << " after " << c.history.size();
    SCOPED_TRACE(name.str());
    const std::string key =
        std::string(c.voice) + std::to_string(c.request.speed) + "/" + std::to_string(c.request.pitch);
    if (fresh.count(key) == 0) {
      TestWorker alone;
      ASSERT_TRUE(alone.started());
      fresh[key] = speak(alone, c.voice, text, c.request.speed, c.request.pitch);
      ASSERT_EQ(fresh[key].endType, wire::protocol::kEnd) << "fresh";
    }
    TestWorker worker;
    ASSERT_TRUE(worker.started());
    for (const Setting& h : c.history)
      ASSERT_EQ(speak(worker, c.voice, text, h.speed, h.pitch).endType, wire::protocol::kEnd)
          << "history " << h.speed << "/" << h.pitch;
    const Rendering after = speak(worker, c.voice, text, c.request.speed, c.request.pitch);
    ASSERT_EQ(after.endType, wire::protocol::kEnd);
    EXPECT_EQ(after.rate, fresh[key].rate);
    EXPECT_TRUE(after.samples == fresh[key].samples)
        << after.samples.size() << " samples against " << fresh[key].samples.size();
  }
}

}  // namespace
}  // namespace zo::testing
