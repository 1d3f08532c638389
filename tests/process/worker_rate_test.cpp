// The engine worker asked for audio at another sample rate than the voice's:
// its frames carry that rate, and its word and sentence marks keep their
// times.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "wire/worker_protocol.h"
#include "test_worker.h"

namespace zo::testing {
namespace {

using wire::protocol::kToTheEnd;

// What a worker answered to a whole text asked for as one range with marks.
struct MarkedRendering {
  std::uint32_t endType = 0;
  std::vector<std::uint32_t> rates;  // of each kAudio frame
  std::size_t samples = 0;
  std::vector<wire::protocol::Mark> marks;
};

MarkedRendering speakMarked(TestWorker& worker, const std::string& voice, const std::string& text,
                            std::uint32_t sampleRate) {
  MarkedRendering r;
  wire::protocol::SpeakJob job{voice, text, 1.0, 1.0, sampleRate,
                               wire::protocol::JobRange{0, kToTheEnd, wire::protocol::kWantMarks}};
  if (!worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job))) return r;
  while (std::optional<wire::protocol::Frame> frame = worker.receive()) {
    if (frame->type == wire::protocol::kAudio) {
      std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame->payload);
      if (!chunk) break;
      r.rates.push_back(chunk->sampleRate);
      r.samples += chunk->sampleBytes.size() / 2;
    } else if (frame->type == wire::protocol::kMarks) {
      if (auto marks = wire::protocol::decodeMarks(frame->payload)) r.marks = *marks;
    } else if (frame->type != wire::protocol::kSpoken) {
      r.endType = frame->type;
      break;
    }
  }
  return r;
}

TEST(WorkerSampleRate, MarksKeepTheirTimesAtTheRateAsked) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  const std::string text = "The quick brown fox jumps over the lazy dog. Then it runs far away, and we were glad.";
  static const struct {
    const char* voice;
    std::uint32_t ownRate;
    std::uint32_t rate;  // asked for
    // How far a mark may stray, in ms: half a sample (Festival's marks
    // travel through its holder process).
    double toleranceMs;
  } kCases[] = {
      {"flite:cmu_us_kal16", 16000, 48000, 0.05},
      {"flite:cmu_us_kal", 8000, 44100, 0.1},
      {"festival:ked_diphone", 16000, 22050, 0.05},
      {"festival:cmu_us_slt_arctic_hts", 32000, 8000, 0.1},
      {"espeak-ng:gmw/en-US", 22050, 48000, 0.05},
  };
  for (const auto& c : kCases) {
    const MarkedRendering own = speakMarked(worker, c.voice, text, 0);
    const MarkedRendering asked = speakMarked(worker, c.voice, text, c.rate);
    ASSERT_EQ(own.endType, wire::protocol::kEnd) << c.voice;
    ASSERT_EQ(asked.endType, wire::protocol::kEnd) << c.voice;
    ASSERT_FALSE(own.rates.empty()) << c.voice;
    for (std::uint32_t rate : own.rates) EXPECT_EQ(rate, c.ownRate) << c.voice;
    for (std::uint32_t rate : asked.rates) EXPECT_EQ(rate, c.rate) << c.voice;
    EXPECT_NEAR(double(asked.samples) / c.rate, double(own.samples) / c.ownRate, c.toleranceMs / 1000 + 1e-4)
        << c.voice;
    // A dozen words and two sentences, each where it was in time.
    ASSERT_GE(own.marks.size(), 12u) << c.voice;
    ASSERT_EQ(asked.marks.size(), own.marks.size()) << c.voice;
    for (std::size_t i = 0; i < own.marks.size(); ++i) {
      const wire::protocol::Mark& a = asked.marks[i];
      const wire::protocol::Mark& o = own.marks[i];
      EXPECT_EQ(a.kind, o.kind) << c.voice << " mark " << i;
      EXPECT_EQ(a.textBegin, o.textBegin) << c.voice << " mark " << i;
      EXPECT_EQ(a.textEnd, o.textEnd) << c.voice << " mark " << i;
      EXPECT_NEAR(1000.0 * a.sampleBegin / c.rate, 1000.0 * o.sampleBegin / c.ownRate, c.toleranceMs)
          << c.voice << " mark " << i;
      EXPECT_NEAR(1000.0 * a.sampleEnd / c.rate, 1000.0 * o.sampleEnd / c.ownRate, c.toleranceMs)
          << c.voice << " mark " << i;
    }
  }
}

// A worker loads each request's voice and renders it in a child; every
// voice loaded queues an event in espeak-ng for the next synthesis, and a
// full event list drops the later ones. After thirty voices, the first words
// of a rendering must still be marked.
TEST(WorkerMarks, FirstWordsAreMarkedAfterManyVoicesLoaded) {
  TestWorker worker;
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.send(wire::protocol::kListVoices));
  std::optional<wire::protocol::Frame> listed = worker.receive();
  ASSERT_TRUE(listed && listed->type == wire::protocol::kVoices);
  std::optional<std::vector<wire::SpeechVoice>> voices = wire::protocol::decodeVoices(listed->payload);
  ASSERT_TRUE(voices);
  std::vector<std::string> espeak;
  for (const wire::SpeechVoice& v : *voices)
    if (v.identifier.rfind("espeak-ng:", 0) == 0 && espeak.size() < 30) espeak.push_back(v.identifier);
  ASSERT_EQ(espeak.size(), 30u);
  const std::string text = "Hello world. Good day to you!";
  for (int round = 0; round < 2; ++round) {
    for (const std::string& voice : espeak) {
      SCOPED_TRACE(voice);
      const MarkedRendering r = speakMarked(worker, voice, text, 0);
      ASSERT_EQ(r.endType, wire::protocol::kEnd);
      ASSERT_FALSE(r.marks.empty());
      // A sentence mark, then the first word's, both at the text's start.
      const auto firstWord = std::find_if(r.marks.begin(), r.marks.end(),
                                          [](const wire::protocol::Mark& m) { return m.kind == wire::protocol::kWordMark; });
      ASSERT_NE(firstWord, r.marks.end());
      EXPECT_EQ(firstWord->textBegin, 0u);
      EXPECT_EQ(r.marks.front().kind, wire::protocol::kSentenceMark);
    }
  }
}

}  // namespace
}  // namespace zo::testing
