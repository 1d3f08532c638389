// A worker's Festival voice stays loaded in one child process, its holder,
// from one rendering to the next: driven frame by frame, a worker renders
// the same audio warm as fresh, holds one voice at most, ends a holder that
// failed, bounds each rendering's CPU time in it, and takes it along when it
// goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

// Festival's Hindi voice crashes on Latin letters. In a warm holder that
// fails only that rendering: the holder ends, and the next Hindi rendering
// speaks in a fresh one, as before.
TEST(FestivalHolder, ACrashInAWarmHolderFailsOnlyItsRendering) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  const Rendering first = speak(worker, kHindi, kHindiText);
  ASSERT_EQ(first.endType, wire::protocol::kEnd);
  const pid_t warm = holderOf(worker);
  ASSERT_NE(warm, 0);
  EXPECT_EQ(speak(worker, kHindi, "Hello there.").endType, wire::protocol::kFailed);
  EXPECT_FALSE(running(warm)) << "the holder that crashed is still there";
  EXPECT_EQ(holderOf(worker), 0);
  const Rendering after = speak(worker, kHindi, kHindiText);
  ASSERT_EQ(after.endType, wire::protocol::kEnd);
  EXPECT_TRUE(after.samples == first.samples);
  const pid_t fresh = holderOf(worker);
  EXPECT_NE(fresh, 0);
  EXPECT_NE(fresh, warm);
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

}  // namespace
}  // namespace zo::testing
