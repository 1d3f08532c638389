// A long text rendered in pieces on several workers must sound like the same
// text rendered in one piece: same length, the same pauses, none doubled.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <thread>

#include "audio_analysis.h"
#include "reply_json.h"
#include "service_process.h"
#include "test_worker.h"

namespace zo::testing {
namespace {

// About 2000 characters of varied sentences.
std::string longText() {
  static const char* kSentences[] = {
      "The service turns text into speech for applications that wait for it.",
      "Every request gets exactly one answer, even when an engine fails.",
      "Long texts are cut at the ends of sentences and joined again.",
      "Does the joined audio sound like one rendering?",
      "It should, because each join keeps the pause the engine itself would make.",
      "Numbers such as 42 and 2026 are read the way the engine reads them.",
      "Nobody wants to wait two seconds for a paragraph!",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < 1900; ++i) text += std::string(kSentences[i % 7]) + " ";
  return text;
}

Wav render(ServiceProcess& service, const std::string& voice, const std::string& text) {
  EXPECT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  service.sendLine(R"({"id":1,"voice":")" + voice + R"(","text":")" + text + R"("})");
  std::optional<std::string> line = service.readLine(std::chrono::seconds(120));
  EXPECT_TRUE(line);
  JsonDocument doc = line ? parseReplyLine(*line) : JsonDocument();
  if (!doc.IsObject() || !doc["ok"].GetBool()) {
    ADD_FAILURE() << "no audio for " << voice;
    return {};
  }
  return parseWav(decodeBase64(doc["wav"].GetString()).value()).value();
}

// Lengths in milliseconds of the silent runs of at least 100 ms: the pauses
// between phrases and sentences (shorter ones come and go with prosody).
std::vector<double> pauses(const Wav& wav) {
  std::vector<double> out;
  std::size_t run = 0;
  for (std::int16_t s : wav.samples) {
    if (std::abs(s) <= 300) {
      ++run;
      continue;
    }
    if (run >= wav.sampleRate / 10) out.push_back(1000.0 * run / wav.sampleRate);
    run = 0;
  }
  return out;
}

// The text rendered by the service, which cuts it into pieces, and by a
// worker of its own in one rendering.
struct SplitAndWhole {
  Wav split, whole;
};
SplitAndWhole renderSplitAndWhole(const std::string& voice, const std::string& text) {
  SplitAndWhole out;
  {
    ServiceProcess service;
    out.split = render(service, voice, text);
  }
  const testing::WholeRendering whole = testing::renderWhole({voice, text, 1.0, 1.0});
  EXPECT_TRUE(whole.ok) << voice;
  out.whole = Wav{whole.sampleRate, whole.samples};
  return out;
}

TEST(SplitRendering, SoundsLikeOneRendering) {
  const std::string text = longText();
  for (const char* voice : {"flite:cmu_us_slt", "festival:cmu_us_slt_arctic_hts", "espeak-ng:gmw/en-US"}) {
    auto [split, whole] = renderSplitAndWhole(voice, text);
    ASSERT_GT(whole.seconds(), 60.0) << voice;
    EXPECT_EQ(split.sampleRate, whole.sampleRate) << voice;
    EXPECT_NEAR(split.seconds() / whole.seconds(), 1.0, 0.05) << voice;

    std::vector<double> a = pauses(split), b = pauses(whole);
    ASSERT_GT(b.size(), 15u) << voice;
    EXPECT_NEAR(double(a.size()), double(b.size()), 0.1 * b.size()) << voice << ": pauses lost or added";
    EXPECT_LE(*std::max_element(a.begin(), a.end()), 1.1 * *std::max_element(b.begin(), b.end()))
        << voice << ": a doubled pause";
    EXPECT_NEAR(std::accumulate(a.begin(), a.end(), 0.0) / std::accumulate(b.begin(), b.end(), 0.0), 1.0,
                0.1)
        << voice;
  }
}

// Titles end a sentence for ICU's sentence rules but not for the engines:
// flite makes no utterance break after "Dr.", and espeak-ng ends a clause
// there with a pause of 10 ms. Split where ICU proposes, each piece must
// still be cut where the engine itself starts a sentence. The text ends in
// a short sentence so that even two pieces are proposed a cut after "Dr.".
TEST(SplitRendering, CutsOnlyWhereTheEngineStartsASentence) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "Dr. Smith met Mr. Jones today. ";
  text += "Thank you.";
  static const struct {
    const char* voice;
    // Whether a sentence sounds the same wherever the rendering started:
    // espeak-ng's pitch flutter and flite slt's noise run on from one
    // sentence to the next, and start afresh with each piece.
    bool samplesJoinIntoTheWhole;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", false},
      {"flite:cmu_us_slt", false},
      {"flite:cmu_us_kal16", true},
      {"festival:cmu_us_slt_arctic_hts", true},
      {"festival:ked_diphone", true},
  };
  for (const auto& c : kCases) {
    auto [split, whole] = renderSplitAndWhole(c.voice, text);
    ASSERT_GT(whole.seconds(), 15.0) << c.voice;
    EXPECT_EQ(split.sampleRate, whole.sampleRate) << c.voice;
    EXPECT_NEAR(split.seconds() / whole.seconds(), 1.0, 0.02) << c.voice;
    if (c.samplesJoinIntoTheWhole) {
      EXPECT_TRUE(split.samples == whole.samples) << c.voice << ": the pieces join into the whole";
    }
  }
}

}  // namespace
}  // namespace zo::testing

namespace zo::testing {
namespace {

TEST(SplitRendering, WorkersBeyondTheFirstRetireWhenIdle) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: the pool never grows";
  becomeSubreaper();
  ServiceProcess service;
  Wav wav = render(service, "espeak-ng:gmw/en-US", longText());
  EXPECT_GT(wav.samples.size(), 0u);
  std::set<pid_t> grown = service.children();
  EXPECT_GE(grown.size(), 2u) << "the long text was rendered in pieces";
  // Idle workers stop after thirty seconds; allow for a loaded machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service.children().size() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(service.children().size(), 1u);
  // The remaining worker still renders, and so does a grown pool again.
  service.sendLine(R"({"id":2,"voice":"flite:cmu_us_slt","text":"Still here."})");
  std::optional<std::string> line = service.readLine();
  ASSERT_TRUE(line);
  EXPECT_TRUE(parseReplyLine(*line)["ok"].GetBool());
  std::set<pid_t> gone;
  for (pid_t pid : grown)
    if (!service.children().count(pid)) gone.insert(pid);
  EXPECT_TRUE(allGone(gone)) << "retired workers are reaped, not left as zombies";
  service.closeStdin();
  EXPECT_EQ(service.waitExit(), std::optional<int>(0));
}

}  // namespace
}  // namespace zo::testing
