// Speech controls through the service's pool: an utterance long enough to
// render in pieces carries its controls to every piece's worker, and the
// joined rendering is the plain one with exactly the controls' edits.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/pool/engine_synthesizer.h"
#include "service/pool/piece_split.h"
#include "service/render/speech_synthesizer.h"
#include "service/render/speech_utterance.h"
#include "test_worker.h"
#include "wire/speech_voice.h"

namespace zo::testing {
namespace {

using wire::SpeechMark;
using wire::SpeechMarkKind;

service::SpeechSynthesizer* synthesizer() {
  static std::string problem;
  static service::SpeechSynthesizer* pool = service::startEngineSynthesizer(workerPath(), problem, 2);
  return pool;
}

// What a rendering's callback saw.
struct Collected {
  bool ended = false;
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
  std::vector<SpeechMark> marks;                 // of the end buffer
  std::vector<std::size_t> partEnds;             // samples before each part-end buffer
  std::vector<std::vector<SpeechMark>> partMarks;  // of each part-end buffer
};

// The buffers of one rendering as its callback hands them over, on the
// synthesizer's threads; wait() gives them once the rendering has ended.
class Rendering {
 public:
  // False when the rendering did not end within `timeout`.
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, timeout, [this] { return over_; });
  }

  // After wait().
  const Collected& collected() const { return collected_; }
  bool failed() const { return failed_; }
  bool voiceFailed() const { return voiceFailed_; }

  // The rendering's callback.
  void take(const wire::AudioBuffer& buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    Collected& c = collected_;
    if (buffer.kind == wire::AudioBufferKind::kPartEnd) {
      c.partEnds.push_back(c.samples.size());
      c.partMarks.emplace_back(buffer.marks.begin(), buffer.marks.end());
    } else if (buffer.kind == wire::AudioBufferKind::kFailure) {
      failed_ = true;
      voiceFailed_ = buffer.voiceFailed;
      over_ = true;
    } else if (buffer.kind == wire::AudioBufferKind::kPcm && buffer.frameLength == 0) {
      c.marks.assign(buffer.marks.begin(), buffer.marks.end());
      c.ended = true;
      over_ = true;
    } else if (buffer.kind == wire::AudioBufferKind::kPcm) {
      c.rate = static_cast<std::uint32_t>(buffer.sampleRate);
      c.samples.insert(c.samples.end(), buffer.int16ChannelData[0],
                       buffer.int16ChannelData[0] + buffer.frameLength);
    }
    if (over_) ended_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  bool failed_ = false;
  bool voiceFailed_ = false;
  Collected collected_;
};

// Renders `utterance`, which the synthesizer then holds alone: the last of
// it is released on its threads, as in the service. (In the
// ThreadSanitizer build this file is built without the sanitizer, which
// would not see a release here order itself after the service's.)
// The rendering is freed here, once its callback has seen its last buffer
// (ordered by the rendering's mutex); one that never ends is left to it.
Collected render(std::shared_ptr<service::SpeechUtterance> utterance) {
  auto* rendering = new Rendering;
  synthesizer()->writeUtterance(std::move(utterance), [rendering](const wire::AudioBuffer& b) { rendering->take(b); });
  if (!rendering->wait(std::chrono::seconds(120))) return {};
  Collected collected = rendering->collected();
  delete rendering;
  return collected;
}

std::uint64_t samplesOf(std::uint32_t ms, std::uint32_t rate) { return (std::uint64_t{ms} * rate + 500) / 1000; }

const std::string kText =
    "The quick brown fox jumps over the lazy dog near the old river bank, and nobody on the platform seemed "
    "surprised by it at all. Have you ever wondered why the oldest bridges in a city last the longest of all? "
    "Engineers built them with generous margins, partly from caution and partly from ignorance of the loads. "
    "A good loaf of bread needs only flour, water, salt and a little patience from whoever bakes it. "
    "She counted two hundred steps from the bottom of the tower to the window at the very top of it.";

// The first sample of the word at byte `at` among `marks`.
std::uint64_t wordAt(const std::vector<SpeechMark>& marks, std::uint32_t at) {
  for (const SpeechMark& m : marks)
    if (m.kind == SpeechMarkKind::kWord && m.text.begin == at) return m.firstSample;
  return ~std::uint64_t{0};
}

TEST(PoolControls, PiecesOfOneUtteranceJoinIntoThePlainAudioWithTheControlsEdits) {
  static const char* const kVoices[] = {"flite:cmu_us_slt", "espeak-ng:gmw/en-US", "festival:ked_diphone"};
  ASSERT_NE(synthesizer(), nullptr);
  for (const char* identifier : kVoices) {
    const wire::SpeechVoice* voice = synthesizer()->catalogue().voiceWithIdentifier(identifier);
    ASSERT_NE(voice, nullptr) << identifier;
    const std::vector<std::size_t> cuts = service::pieceCuts(kText, identifier, voice->language);
    ASSERT_FALSE(cuts.empty()) << identifier << ": the text renders in pieces";

    auto plainUtterance = std::make_shared<service::SpeechUtterance>();
    plainUtterance->text = kText;
    plainUtterance->voice = voice;
    plainUtterance->boundaries = true;
    auto shapedUtterance = std::make_shared<service::SpeechUtterance>(*plainUtterance);
    const Collected plain = render(std::move(plainUtterance));
    ASSERT_TRUE(plain.ended) << identifier;
    ASSERT_EQ(plain.partEnds.size(), cuts.size() + 1) << identifier;

    // A break inside the first piece, at a word, and one at the first cut.
    const std::uint32_t fox = static_cast<std::uint32_t>(kText.find("fox"));
    const std::uint32_t cut = static_cast<std::uint32_t>(cuts[0]);
    shapedUtterance->controls.breaks = {{fox, 250}, {cut, 600}};
    shapedUtterance->controls.points = {{fox, 1}};
    const Collected shaped = render(std::move(shapedUtterance));
    ASSERT_TRUE(shaped.ended) << identifier;
    ASSERT_EQ(shaped.rate, plain.rate) << identifier;

    const std::uint64_t inner = samplesOf(250, plain.rate), atCut = samplesOf(600, plain.rate);
    const std::uint64_t foxAt = wordAt(plain.marks, fox);
    ASSERT_LT(foxAt, plain.partEnds[0]) << identifier;
    std::vector<std::int16_t> expected = plain.samples;
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(plain.partEnds[0]), atCut, 0);
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(foxAt), inner, 0);
    EXPECT_EQ(shaped.samples.size(), expected.size()) << identifier;
    EXPECT_TRUE(shaped.samples == expected) << identifier;

    // Words keep their text and move by the breaks before them; the point
    // is reported with its index where "fox" begins, on the end buffer and
    // on its part's.
    std::vector<SpeechMark> words;
    std::vector<SpeechMark> points;
    for (const SpeechMark& m : shaped.marks) (m.kind == SpeechMarkKind::kPoint ? points : words).push_back(m);
    ASSERT_EQ(words.size(), plain.marks.size()) << identifier;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const SpeechMark& before = plain.marks[i];
      EXPECT_EQ(words[i].text, before.text) << identifier << " mark " << i;
      const std::uint64_t by = (before.firstSample >= foxAt ? inner : 0) +
                               (before.firstSample >= plain.partEnds[0] ? atCut : 0);
      EXPECT_EQ(words[i].firstSample, before.firstSample + by) << identifier << " mark " << i;
    }
    ASSERT_EQ(points.size(), 1u) << identifier;
    EXPECT_EQ(points[0].point, 1u) << identifier;
    EXPECT_EQ(points[0].text, (wire::TextRange{fox, fox})) << identifier;
    EXPECT_EQ(points[0].firstSample, foxAt + inner) << identifier;
    ASSERT_FALSE(shaped.partMarks.empty()) << identifier;
    EXPECT_EQ(std::count_if(shaped.partMarks[0].begin(), shaped.partMarks[0].end(),
                            [](const SpeechMark& m) { return m.kind == SpeechMarkKind::kPoint; }),
              1)
        << identifier;
    ASSERT_EQ(shaped.partEnds.size(), plain.partEnds.size()) << identifier;
    EXPECT_EQ(shaped.partEnds[0], plain.partEnds[0] + inner) << identifier << ": the cut's break opens the next part";
  }
}

// Points come back on the end buffer of an utterance that asked for no
// boundaries, alone.
TEST(PoolControls, PointsComeBackWithoutBoundaries) {
  ASSERT_NE(synthesizer(), nullptr);
  const wire::SpeechVoice* voice = synthesizer()->catalogue().voiceWithIdentifier("espeak-ng:gmw/en-US");
  ASSERT_NE(voice, nullptr);
  auto utterance = std::make_shared<service::SpeechUtterance>();
  utterance->text = "Hello there, world.";
  utterance->voice = voice;
  utterance->controls.points = {{6, 0}, {19, 1}};
  const Collected shaped = render(std::move(utterance));
  ASSERT_TRUE(shaped.ended);
  ASSERT_EQ(shaped.marks.size(), 2u);
  for (const SpeechMark& m : shaped.marks) EXPECT_EQ(m.kind, SpeechMarkKind::kPoint);
  EXPECT_EQ(shaped.marks[0].point, 0u);
  EXPECT_GT(shaped.marks[0].firstSample, 0u);
  EXPECT_LT(shaped.marks[0].firstSample, shaped.samples.size());
  EXPECT_EQ(shaped.marks[1].point, 1u);
  EXPECT_EQ(shaped.marks[1].firstSample, shaped.samples.size());
}

// Controls a worker would refuse fail the rendering in the service, not as
// the voice's own failure.
TEST(PoolControls, InvalidControlsFailTheRendering) {
  ASSERT_NE(synthesizer(), nullptr);
  const wire::SpeechVoice* voice = synthesizer()->catalogue().voiceWithIdentifier("espeak-ng:gmw/en-US");
  ASSERT_NE(voice, nullptr);
  static const struct {
    const char* what;
    wire::SpeechControls controls;
  } kCases[] = {
      {"a break past the text", {{{100, 10}}, {}, {}, {}}},
      {"overlapping spans", {{}, {{0, 6, 1.0, 1.0, 1.0}, {3, 9, 1.0, 1.0, 1.0}}, {}, {}}},
      {"a rate out of range", {{}, {{0, 6, 9.0, 1.0, 1.0}}, {}, {}}},
  };
  for (const auto& c : kCases) {
    auto utterance = std::make_shared<service::SpeechUtterance>();
    utterance->text = "Hello there.";
    utterance->voice = voice;
    utterance->controls = c.controls;
    auto* rendering = new Rendering;
    synthesizer()->writeUtterance(std::move(utterance), [rendering](const wire::AudioBuffer& b) { rendering->take(b); });
    ASSERT_TRUE(rendering->wait(std::chrono::seconds(60))) << c.what;
    EXPECT_TRUE(rendering->failed()) << c.what;
    EXPECT_FALSE(rendering->voiceFailed()) << c.what;
    delete rendering;
  }
}

}  // namespace
}  // namespace zo::testing
