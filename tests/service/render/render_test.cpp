#include "service/render/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>

#include "audio_analysis.h"
#include "fake_synthesizer.h"
#include "reply_line.h"
#include "service/render/stream_sections.h"

namespace zo::service {
namespace {

using wire::AudioBufferKind;
using zo::testing::endBuffer;
using zo::testing::FakeSynthesizer;
using zo::testing::floatBuffer;
using zo::testing::int16Buffer;
using zo::testing::kindBuffer;
using zo::testing::TestBuffer;
using zo::testing::voiceFailureBuffer;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// What a result reply carries, decoded.
struct Result {
  std::int64_t id = 0;
  bool ok = false;
  std::string error;
  std::string voice;
  std::int64_t ms = -1;
  std::uint32_t sampleRate = 0;
  std::vector<std::int16_t> samples;
  std::size_t wavSize = 0;
};

Result decode(const Reply& reply) {
  Result r;
  r.id = std::get<std::int64_t>(*reply.find("id"));
  r.ok = std::get<bool>(*reply.find("ok"));
  if (!r.ok) {
    r.error = std::get<std::string>(*reply.find("error"));
    return r;
  }
  r.voice = std::get<std::string>(*reply.find("voice"));
  r.ms = std::get<std::int64_t>(*reply.find("ms"));
  std::string bytes =
      zo::testing::decodeBase64(std::get<Base64Text>(*reply.find("wav")).joined()).value();
  r.wavSize = bytes.size();
  std::optional<zo::testing::Wav> wav = zo::testing::parseWav(bytes);
  EXPECT_TRUE(wav) << "not a 16-bit mono PCM WAV";
  if (wav) {
    r.sampleRate = wav->sampleRate;
    r.samples = wav->samples;
  }
  return r;
}

class RenderTest : public ::testing::Test {
 protected:
  RenderTest()
      : synth_({wire::SpeechVoice{"fake:en", "English", "en-US", 2, 2, {}},
                wire::SpeechVoice{"fake:fr", "French", "fr-FR", 1, 1, {}}}) {}

  // Starts a rendering; returns its index among the writes.
  std::size_t start(std::int64_t id, std::optional<std::string> voice = std::nullopt,
                    std::optional<std::string> lang = std::nullopt, float rate = 0.5f,
                    float pitch = 1.0f) {
    SpeakRequest request{id, "Hello", std::move(voice), std::move(lang), rate, pitch};
    render(synth_, std::move(request), [this](const Reply& r) {
      replies_.push_back(r);
      return true;
    });
    return synth_.writes.size() - 1;
  }

  void deliver(std::size_t rendering, TestBuffer buffer) {
    synth_.writes.at(rendering).callback(buffer.buffer());
  }

  Result only() {
    EXPECT_EQ(replies_.size(), 1u);
    return replies_.empty() ? Result{} : decode(replies_.back());
  }

  FakeSynthesizer synth_;
  std::vector<Reply> replies_;
};

TEST(Render, FloatSamplesConvertByTruncatingTheRoundedProduct) {
  static const struct {
    float in;
    std::int16_t out;
  } kCases[] = {
      {1.5f, 32767},   {-1.5f, -32767}, {1.0f, 32767},  {-1.0f, -32767},
      {0.99999f, 32766}, {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},
      {-0.0f, 0},      {1.0f / 32767.0f, 1}, {kNaN, 32767}, {kInf, 32767},
      {-kInf, -32767},
  };
  for (const auto& c : kCases) EXPECT_EQ(floatToSample(c.in), c.out) << c.in;
}

TEST(Render, ClampsTakeTheUpperBoundFirst) {
  static const struct {
    float in, rate, pitch;
  } kCases[] = {
      {-0.5f, 0.0f, 0.5f}, {0.0f, 0.0f, 0.5f}, {0.1f, 0.1f, 0.5f}, {0.5f, 0.5f, 0.5f},
      {1.0f, 1.0f, 1.0f},  {1.5f, 1.0f, 1.5f}, {2.0f, 1.0f, 2.0f}, {3.0f, 1.0f, 2.0f},
      {kInf, 1.0f, 2.0f},  {-kInf, 0.0f, 0.5f}, {kNaN, 1.0f, 2.0f},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(clampRate(c.in), c.rate) << c.in;
    EXPECT_EQ(clampPitch(c.in), c.pitch) << c.in;
  }
}

TEST_F(RenderTest, UtteranceCarriesTextVoiceAndClampedSettings) {
  start(1, "fake:fr", std::nullopt, 7.0f, kNaN);
  const auto& u = *synth_.writes.at(0).utterance;
  EXPECT_EQ(u.text, "Hello");
  ASSERT_NE(u.voice, nullptr);
  EXPECT_EQ(u.voice->identifier, "fake:fr");
  EXPECT_EQ(u.rate, 1.0f);
  EXPECT_EQ(u.pitchMultiplier, 2.0f);
  EXPECT_TRUE(replies_.empty()) << "render must not reply before the audio";
}

// A request that asks for boundaries gets them from its end buffer's marks,
// in the text as sent; one that does not gets none, whatever the buffer
// carries; a failure reply is the same either way.
TEST_F(RenderTest, BoundariesComeFromTheEndBufferWhenAskedFor) {
  const std::vector<wire::SpeechMark> marks = {
      {wire::SpeechMarkKind::kSentence, {0, 0}, 0},
      {wire::SpeechMarkKind::kWord, {0, 5}, 160},
      {wire::SpeechMarkKind::kWord, {6, 11}, 8000}};
  for (bool asked : {true, false}) {
    replies_.clear();
    SpeakRequest request{9, "Hello world.", "fake:en", std::nullopt, 0.5f, 1.0f, asked, 2};
    render(synth_, std::move(request), [this](const Reply& r) {
      replies_.push_back(r);
      return true;
    });
    ASSERT_EQ(synth_.writes.back().utterance->boundaries, asked);
    deliver(synth_.writes.size() - 1, int16Buffer({std::vector<std::int16_t>(16000, 7)}, 16000));
    wire::AudioBuffer end;
    end.sampleRate = 16000;
    end.marks = marks;
    synth_.writes.back().callback(end);
    ASSERT_EQ(replies_.size(), 1u);
    const Reply& reply = replies_[0];
    EXPECT_TRUE(decode(reply).ok);
    const auto* words = reply.find("words");
    const auto* sentences = reply.find("sentences");
    if (!asked) {
      EXPECT_EQ(words, nullptr);
      EXPECT_EQ(sentences, nullptr);
      EXPECT_EQ(reply.members().size(), 5u);
      continue;
    }
    ASSERT_NE(words, nullptr);
    ASSERT_NE(sentences, nullptr);
    EXPECT_EQ(std::get<IntTriples>(*words), (IntTriples{{2, 5, 10}, {8, 5, 500}}));
    EXPECT_EQ(std::get<IntTriples>(*sentences), (IntTriples{{2, 12, 10}}));
  }
  // Sentences are cut by the voice's language's rules: "Mr." ends none in
  // English, whatever the engine marks.
  replies_.clear();
  SpeakRequest mister{11, "Mr. Li is here. Yes.", "fake:en", std::nullopt, 0.5f, 1.0f, true, 0};
  render(synth_, std::move(mister), [this](const Reply& r) {
      replies_.push_back(r);
      return true;
    });
  deliver(synth_.writes.size() - 1, int16Buffer({std::vector<std::int16_t>(1600, 7)}, 16000));
  const std::vector<wire::SpeechMark> misterMarks = {
      {wire::SpeechMarkKind::kWord, {0, 3}, 0},   {wire::SpeechMarkKind::kSentence, {4, 4}, 100},
      {wire::SpeechMarkKind::kWord, {4, 6}, 160}, {wire::SpeechMarkKind::kWord, {7, 9}, 320},
      {wire::SpeechMarkKind::kWord, {10, 15}, 480}, {wire::SpeechMarkKind::kSentence, {16, 16}, 790},
      {wire::SpeechMarkKind::kWord, {16, 19}, 800}};
  wire::AudioBuffer misterEnd;
  misterEnd.sampleRate = 16000;
  misterEnd.marks = misterMarks;
  synth_.writes.back().callback(misterEnd);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(std::get<IntTriples>(*replies_[0].find("sentences")),
            (IntTriples{{0, 15, 0}, {16, 4, 50}}));
  replies_.clear();
  SpeakRequest failing{10, "Hello", std::nullopt, std::nullopt, 0.5f, 1.0f, true, 0};
  render(synth_, std::move(failing), [this](const Reply& r) {
      replies_.push_back(r);
      return true;
    });
  deliver(synth_.writes.size() - 1, kindBuffer(AudioBufferKind::kFailure));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replyLine(replies_[0]).value(),
            "__ZO_TTS__{\"id\":10,\"ok\":false,\"error\":\"synthesis failed\"}\n");
}

TEST_F(RenderTest, SixteenBitSamplesAppendUnchanged) {
  std::size_t r = start(4, "fake:en");
  deliver(r, int16Buffer({{-32768, -1, 0, 1, 32767}}));
  deliver(r, endBuffer());
  Result res = only();
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.id, 4);
  EXPECT_EQ(res.voice, "fake:en");
  EXPECT_EQ(res.samples, (std::vector<std::int16_t>{-32768, -1, 0, 1, 32767}));
  EXPECT_GE(res.ms, 0);
}

// "volume" scales 16-bit samples (rounded to the nearest) and float ones
// (scaled before their conversion), in buffers longer than one block of
// conversion; clamped into 0..1 first.
TEST_F(RenderTest, VolumeScalesEverySample) {
  static const struct {
    float volume;
    float scale;  // what the samples are multiplied by
  } kCases[] = {{0.5f, 0.5f}, {0.0f, 0.0f}, {3.0f, 1.0f}, {-1.0f, 0.0f}, {0.3f, 0.3f}};
  std::vector<std::int16_t> chunk(9000);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::int16_t>(i * 7919 % 65536 - 32768);
  std::vector<float> floats(chunk.begin(), chunk.end());
  for (float& f : floats) f /= 32768.0f;
  for (const auto& c : kCases) {
    replies_.clear();
    SpeakRequest request{6, "Hello", std::nullopt, std::nullopt, 0.5f, 1.0f};
    request.volume = c.volume;
    render(synth_, std::move(request), [this](const Reply& r) {
      replies_.push_back(r);
      return true;
    });
    const std::size_t r = synth_.writes.size() - 1;
    deliver(r, int16Buffer({chunk}));
    deliver(r, floatBuffer({floats}));
    deliver(r, endBuffer());
    std::vector<std::int16_t> expected;
    for (std::int16_t s : chunk)
      expected.push_back(static_cast<std::int16_t>(std::lrint(static_cast<float>(s) * c.scale)));
    for (float f : floats) expected.push_back(floatToSample(f * c.scale));
    Result res = only();
    ASSERT_TRUE(res.ok) << c.volume;
    EXPECT_TRUE(res.samples == expected) << c.volume;
  }
}

TEST_F(RenderTest, LongRenderingsKeepEverySampleInOrder) {
  // Buffers of every size around and far beyond the capture's blocks, 16-bit
  // and float, so that blocks fill in the middle of a buffer.
  std::size_t r = start(3);
  std::vector<std::int16_t> expected;
  std::uint32_t next = 0;
  for (std::size_t size : {1u, 16383u, 2u, 40000u, 300000u, 700001u, 5u}) {
    std::vector<std::int16_t> chunk(size);
    for (std::int16_t& s : chunk) s = static_cast<std::int16_t>(next++ % 65521 - 32760);
    if (size == 40000u) {
      std::vector<float> floats(chunk.begin(), chunk.end());
      for (float& f : floats) f /= 32767.0f;
      deliver(r, floatBuffer({floats}));
      for (float f : floats) expected.push_back(floatToSample(f));
    } else {
      deliver(r, int16Buffer({chunk}));
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
  }
  deliver(r, endBuffer());
  Result res = only();
  ASSERT_TRUE(res.ok);
  ASSERT_EQ(res.samples.size(), expected.size());
  EXPECT_TRUE(res.samples == expected);
}

TEST_F(RenderTest, EndBufferFirstGivesTheBareHeaderAt22050) {
  deliver(start(5), endBuffer());
  Result res = only();
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.wavSize, 44u);
  EXPECT_EQ(res.sampleRate, 22050u);
  EXPECT_EQ(res.voice, "") << "no voice was picked";
}

TEST_F(RenderTest, TheSampleRateAskedForReachesTheUtteranceAndAnEmptyWav) {
  // The synthesizer renders at the rate asked for; a rendering without a
  // sample still gets a header at that rate, not at 22050.
  SpeakRequest request{9, "Hello", std::nullopt, std::nullopt, 0.5f, 1.0f};
  request.sampleRate = 48000;
  render(synth_, std::move(request), [this](const Reply& r) {
      replies_.push_back(r);
      return true;
    });
  ASSERT_EQ(synth_.writes.size(), 1u);
  EXPECT_EQ(synth_.writes[0].utterance->sampleRate, 48000u);
  deliver(0, endBuffer());
  Result res = only();
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.wavSize, 44u);
  EXPECT_EQ(res.sampleRate, 48000u);
  // Without it, the voice's own rate: the utterance asks for none.
  EXPECT_EQ(synth_.writes.at(start(10)).utterance->sampleRate, 0u);
}

TEST_F(RenderTest, BuffersAfterTheEndChangeNothing) {
  std::size_t r = start(6);
  deliver(r, int16Buffer({{7}}));
  deliver(r, endBuffer());
  deliver(r, int16Buffer({{8, 9}}, 8000));
  deliver(r, endBuffer());
  deliver(r, kindBuffer(AudioBufferKind::kFailure));
  Result res = only();
  EXPECT_EQ(res.samples, (std::vector<std::int16_t>{7}));
  EXPECT_EQ(res.sampleRate, 22050u);
}

TEST_F(RenderTest, OtherBuffersAndEmptyDataAreIgnoredButRatesCount) {
  std::size_t r = start(7);
  deliver(r, kindBuffer(AudioBufferKind::kOther, 0));   // not the end
  deliver(r, kindBuffer(AudioBufferKind::kOther, 10));  // carries nothing
  deliver(r, int16Buffer({{1, 2}}, 16000));
  TestBuffer noData = kindBuffer(AudioBufferKind::kPcm, 3);
  noData.sampleRate = 11025;  // its rate is taken, its samples are not
  deliver(r, noData);
  deliver(r, endBuffer());
  Result res = only();
  EXPECT_EQ(res.samples, (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(res.sampleRate, 11025u);
}

TEST_F(RenderTest, RateIsTruncatedAndTheLastOneWins) {
  std::size_t r = start(8);
  deliver(r, int16Buffer({{1}}, 22050.5));
  deliver(r, endBuffer());
  EXPECT_EQ(only().sampleRate, 22050u);

  replies_.clear();
  r = start(9);
  deliver(r, int16Buffer({{1}}, 16000));
  deliver(r, floatBuffer({{0.5f}}, 8000.9));
  deliver(r, endBuffer());
  Result res = only();
  EXPECT_EQ(res.sampleRate, 8000u);
  EXPECT_EQ(res.samples, (std::vector<std::int16_t>{1, 16383}));
}

TEST_F(RenderTest, OnlyChannelZeroAndFloatWinsOverInt16) {
  std::size_t r = start(10);
  deliver(r, int16Buffer({{1, 2}, {100, 200}}));
  TestBuffer both = floatBuffer({{-0.5f}, {0.25f}});
  both.int16s = {{55}};
  deliver(r, both);
  deliver(r, endBuffer());
  EXPECT_EQ(only().samples, (std::vector<std::int16_t>{1, 2, -16383}));
}

TEST_F(RenderTest, OverlappingRenderingsKeepTheirOwnSamples) {
  std::size_t a = start(11, "fake:en");
  std::size_t b = start(12, "fake:fr");
  deliver(a, int16Buffer({{1, 1}}));
  deliver(b, int16Buffer({{2}}, 16000));
  deliver(a, int16Buffer({{1}}));
  deliver(b, endBuffer());
  deliver(a, endBuffer());
  ASSERT_EQ(replies_.size(), 2u);
  Result first = decode(replies_[0]), second = decode(replies_[1]);
  EXPECT_EQ(first.id, 12);
  EXPECT_EQ(first.voice, "fake:fr");
  EXPECT_EQ(first.samples, (std::vector<std::int16_t>{2}));
  EXPECT_EQ(first.sampleRate, 16000u);
  EXPECT_EQ(second.id, 11);
  EXPECT_EQ(second.samples, (std::vector<std::int16_t>{1, 1, 1}));
}

TEST_F(RenderTest, EngineFailureIsAnsweredOnce) {
  std::size_t r = start(13);
  deliver(r, int16Buffer({{1, 2, 3}}));
  deliver(r, kindBuffer(AudioBufferKind::kFailure));
  deliver(r, endBuffer());
  Result res = only();
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.id, 13);
  EXPECT_EQ(res.error, "synthesis failed");
}

TEST_F(RenderTest, UnusableSampleRateFailsInsteadOfLying) {
  for (double rate : {std::numeric_limits<double>::infinity(), 1e300, 4294967296.0}) {
    replies_.clear();
    std::size_t r = start(14);
    deliver(r, int16Buffer({{1}}, rate));
    deliver(r, endBuffer());
    Result res = only();
    EXPECT_FALSE(res.ok) << rate;
    EXPECT_EQ(res.error, "synthesis failed") << rate;
  }
}

// Memory that runs out while the reply is built, or before the rendering is
// queued, fails that request with the failure reply; nothing escapes to the
// synthesizer's thread or the main queue.
TEST_F(RenderTest, RequestsThatCannotBeHeldAreAnsweredAsFailures) {
  std::vector<Reply> replies;
  SpeakRequest request{15, "Hello", std::nullopt, std::nullopt, 0.5f, 1.0f};
  render(synth_, request, [&](const Reply& r) {
    if (std::get<bool>(*r.find("ok"))) throw std::bad_alloc();
    replies.push_back(r);
    return true;
  });
  synth_.writes.back().callback(int16Buffer({{1, 2, 3}}).buffer());
  EXPECT_NO_THROW(synth_.writes.back().callback(endBuffer().buffer()));
  ASSERT_EQ(replies.size(), 1u);
  Result failed = decode(replies[0]);
  EXPECT_EQ(failed.id, 15);
  EXPECT_EQ(failed.error, "synthesis failed");

  struct Exhausted : FakeSynthesizer {
    using FakeSynthesizer::FakeSynthesizer;
    void writeUtterance(std::shared_ptr<const SpeechUtterance>,
                        wire::BufferCallback) override {
      throw std::bad_alloc();
    }
  } exhausted;
  replies.clear();
  request.id = 16;
  EXPECT_NO_THROW(render(exhausted, request, [&](const Reply& r) {
      replies.push_back(r);
      return true;
    }));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(decode(replies[0]).id, 16);
  EXPECT_EQ(decode(replies[0]).error, "synthesis failed");
}

// A result whose line cannot be built when it is written out (memory that
// runs short in the writer, or a string that is not UTF-8) was dropped, and
// the request went unanswered: it gets the failure reply instead.
TEST(Render, AResultWhoseLineCannotBeBuiltIsAnsweredWithTheFailureReply) {
  static const struct {
    const char* what;
    const char* voice;
    bool writerFails;  // the writer runs out of memory building the result's line
  } kCases[] = {
      {"memory runs short in the writer", "fake:en", true},
      {"a voice identifier that is not UTF-8", "fake:\xff", false},
  };
  for (const auto& c : kCases) {
    FakeSynthesizer synth({wire::SpeechVoice{c.voice, "English", "en-US", 2, 2, {}}});
    std::vector<std::string> lines;
    int attempts = 0;
    SpeakRequest request{7, "Hello", std::string(c.voice), std::nullopt, 0.5f, 1.0f};
    render(synth, std::move(request), [&](const Reply& r) {
      ++attempts;
      std::optional<std::string> line = replyLine(r);
      if (!line || (c.writerFails && std::get<bool>(*r.find("ok")))) return false;
      lines.push_back(*line);
      return true;
    });
    ASSERT_EQ(synth.writes.size(), 1u) << c.what;
    synth.writes[0].callback(int16Buffer({{1, 2, 3}}).buffer());
    synth.writes[0].callback(endBuffer().buffer());
    EXPECT_EQ(attempts, 2) << c.what;
    EXPECT_EQ(lines, std::vector<std::string>{"__ZO_TTS__{\"id\":7,\"ok\":false,\"error\":\"synthesis failed\"}\n"})
        << c.what;
  }
}

// Voices of two languages, as the fallback tests see them: two Russian
// voices of each engine quality, one of another region, and English ones.
class FallbackTest : public ::testing::Test {
 protected:
  FallbackTest()
      : synth_({wire::SpeechVoice{"big:ru", "Russian", "ru", 2, 1, {}},
                wire::SpeechVoice{"small:ru-LV", "Russian (Latvia)", "ru-LV", 1, 1, {}},
                wire::SpeechVoice{"small:ru", "Russian", "ru", 1, 1, {}},
                wire::SpeechVoice{"big:en-US", "English", "en-US", 3, 2, {}},
                wire::SpeechVoice{"mid:en-GB", "English (GB)", "en-GB", 2, 1, {}},
                wire::SpeechVoice{"mid:en-US", "English (US)", "en-US", 2, 1, {}},
                wire::SpeechVoice{"small:fr", "French", "fr-FR", 1, 1, {}}}) {}

  std::vector<Reply> replies_;
  FakeSynthesizer synth_;

  void start(SpeakRequest request) {
    render(synth_, std::move(request), [this](const Reply& r) {
      replies_.push_back(r);
      return true;
    });
  }

  // Answers each write in turn: the voices in `failing` fail on the text
  // (their own failure), any other speaks one sample of its own. Returns
  // the voices written, in order.
  std::vector<std::string> answer(const std::vector<std::string>& failing, std::size_t from = 0) {
    std::vector<std::string> voices;
    for (std::size_t i = from; i < synth_.writes.size(); ++i) {
      const std::string id =
          synth_.writes[i].utterance->voice != nullptr ? synth_.writes[i].utterance->voice->identifier : "";
      voices.push_back(id);
      if (std::find(failing.begin(), failing.end(), id) != failing.end()) {
        synth_.writes[i].callback(int16Buffer({{9, 9}}).buffer());
        synth_.writes[i].callback(voiceFailureBuffer().buffer());
      } else {
        synth_.writes[i].callback(int16Buffer({{static_cast<std::int16_t>(i + 1)}}, 16000).buffer());
        synth_.writes[i].callback(endBuffer().buffer());
      }
    }
    return voices;
  }
};

// The voice that fails on a text hands the whole text to the next voice of
// the language, as selection ranks them (exact matches of the tag first,
// then by quality, then catalogue order), until one speaks it; the reply
// names it. Only its own failure does: a rendering lost otherwise fails.
TEST_F(FallbackTest, TheNextVoiceOfTheLanguageSpeaksWhatOneFailedOn) {
  using Voices = std::vector<std::string>;
  static const struct {
    const char* name;
    std::optional<std::string> voice, lang;
    Voices failing;
    Voices written;      // the voices asked to speak, in order
    std::string spoke;  // "" for the failure reply
  } kCases[] = {
      {"lang: the next of the tag exactly", std::nullopt, "ru", {"big:ru"}, {"big:ru", "small:ru"}, "small:ru"},
      {"lang: then the other regions", std::nullopt, "ru", {"big:ru", "small:ru"},
       {"big:ru", "small:ru", "small:ru-LV"}, "small:ru-LV"},
      {"lang with a region: the others by quality", std::nullopt, "ru-LV", {"small:ru-LV"},
       {"small:ru-LV", "big:ru"}, "big:ru"},
      {"every voice fails", std::nullopt, "ru", {"big:ru", "small:ru", "small:ru-LV"},
       {"big:ru", "small:ru", "small:ru-LV"}, ""},
      {"a named voice: its own language's", "mid:en-US", std::nullopt, {"mid:en-US"},
       {"mid:en-US", "big:en-US"}, "big:en-US"},
      {"a named voice of another region: the tag's first", "mid:en-GB", "en-US", {"mid:en-GB", "big:en-US"},
       {"mid:en-GB", "big:en-US", "mid:en-US"}, "mid:en-US"},
      {"a named voice alone in its language", "small:fr", std::nullopt, {"small:fr"}, {"small:fr"}, ""},
      {"the default voice: the others of en-US", std::nullopt, std::nullopt, {"", "mid:en-US"},
       {"", "mid:en-US", "mid:en-GB"}, "mid:en-GB"},
      {"a voice that speaks is the only one", std::nullopt, "ru", {}, {"big:ru"}, "big:ru"},
  };
  for (const auto& c : kCases) {
    synth_.writes.clear();
    replies_.clear();
    start(SpeakRequest{1, "Hello", c.voice, c.lang, 0.5f, 1.0f});
    // (The default voice, big:en-US, writes no voice: it is not asked again.)
    EXPECT_EQ(answer(c.failing), c.written) << c.name;
    ASSERT_EQ(replies_.size(), 1u) << c.name;
    const Result r = decode(replies_[0]);
    if (c.spoke.empty()) {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.error, "synthesis failed") << c.name;
      continue;
    }
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.voice, c.spoke) << c.name;
    // Only the voice that spoke is heard, at its rate.
    EXPECT_EQ(r.samples, (std::vector<std::int16_t>{static_cast<std::int16_t>(c.written.size())})) << c.name;
    EXPECT_EQ(r.sampleRate, 16000u) << c.name;
  }
}

// A failure that is not the voice's own (a worker lost, memory short) is
// answered as before: no other voice is asked, whatever the language has.
TEST_F(FallbackTest, AFailureThatIsNotTheVoicesOwnIsTheReply) {
  start(SpeakRequest{2, "Hello", std::nullopt, "ru", 0.5f, 1.0f});
  synth_.writes[0].callback(kindBuffer(AudioBufferKind::kFailure).buffer());
  EXPECT_EQ(synth_.writes.size(), 1u);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replyLine(replies_[0]).value(), "__ZO_TTS__{\"id\":2,\"ok\":false,\"error\":\"synthesis failed\"}\n");
  // Nor does one that comes after the rendering ended.
  replies_.clear();
  start(SpeakRequest{3, "Hello", std::nullopt, "ru", 0.5f, 1.0f});
  synth_.writes[1].callback(endBuffer().buffer());
  synth_.writes[1].callback(voiceFailureBuffer().buffer());
  EXPECT_EQ(synth_.writes.size(), 2u);
  EXPECT_EQ(replies_.size(), 1u);
}

// The next voice gets the request as the first did (text, rate, pitch,
// sample rate, boundaries); what the failed voice rendered is dropped, and
// the reply is the one the voice that spoke gives when asked for by name.
TEST_F(FallbackTest, TheNextVoiceSpeaksTheSameRequestAndOnlyItsAudioIsKept) {
  auto request = [](std::optional<std::string> voice) {
    SpeakRequest r{4, "Mr. Li is here. Yes.", std::move(voice), std::nullopt, 0.9f, 1.5f, true, 2};
    r.sampleRate = 24000;
    return r;
  };
  const std::vector<wire::SpeechMark> marks = {
      {wire::SpeechMarkKind::kWord, {0, 3}, 0},          {wire::SpeechMarkKind::kSentence, {4, 4}, 240},
      {wire::SpeechMarkKind::kWord, {4, 6}, 240},        {wire::SpeechMarkKind::kWord, {10, 15}, 960},
      {wire::SpeechMarkKind::kSentence, {16, 16}, 1920}, {wire::SpeechMarkKind::kWord, {16, 19}, 1920}};
  auto speakWell = [&](std::size_t write) {
    synth_.writes[write].callback(int16Buffer({std::vector<std::int16_t>(2400, 7)}, 24000).buffer());
    wire::AudioBuffer end;
    end.sampleRate = 24000;
    end.marks = marks;
    synth_.writes[write].callback(end);
  };
  // Without the ms, which is the only member that may differ.
  auto line = [](Reply reply) {
    reply.set("ms", std::int64_t{0});
    return replyLine(reply).value_or("");
  };
  start(request("mid:en-US"));
  speakWell(0);
  ASSERT_EQ(replies_.size(), 1u);
  const std::string direct = line(replies_[0]);
  ASSERT_TRUE(decode(replies_[0]).ok);

  replies_.clear();
  start(request("big:en-US"));
  ASSERT_EQ(synth_.writes.size(), 2u);
  synth_.writes[1].callback(int16Buffer({std::vector<std::int16_t>(4800, 5)}, 11025).buffer());
  synth_.writes[1].callback(voiceFailureBuffer().buffer());
  ASSERT_EQ(synth_.writes.size(), 3u);
  EXPECT_TRUE(replies_.empty());
  const SpeechUtterance& first = *synth_.writes[1].utterance;
  const SpeechUtterance& next = *synth_.writes[2].utterance;
  ASSERT_NE(next.voice, nullptr);
  EXPECT_EQ(next.voice->identifier, "mid:en-US");
  EXPECT_EQ(next.text, first.text);
  EXPECT_EQ(next.rate, first.rate);
  EXPECT_EQ(next.pitchMultiplier, first.pitchMultiplier);
  EXPECT_EQ(next.sampleRate, 24000u);
  EXPECT_TRUE(next.boundaries);
  speakWell(2);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(line(replies_[0]), direct);

  // A next voice that renders no sample gets a header at the rate asked
  // for, not at the failed audio's.
  replies_.clear();
  SpeakRequest silent{5, "Hello", "big:ru", std::nullopt, 0.5f, 1.0f};
  silent.sampleRate = 8000;
  start(std::move(silent));
  synth_.writes[3].callback(int16Buffer({{1}}, 16000).buffer());
  synth_.writes[3].callback(voiceFailureBuffer().buffer());
  synth_.writes.at(4).callback(endBuffer().buffer());
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(decode(replies_[0]).sampleRate, 8000u);
  EXPECT_EQ(decode(replies_[0]).wavSize, 44u);
}

// The next voice's rendering that cannot be queued fails the request, once.
TEST_F(FallbackTest, ANextRenderingThatCannotBeQueuedIsAnsweredAsAFailure) {
  struct ExhaustedAfterOne : FakeSynthesizer {
    using FakeSynthesizer::FakeSynthesizer;
    void writeUtterance(std::shared_ptr<const SpeechUtterance> utterance, wire::BufferCallback callback) override {
      if (!writes.empty()) throw std::bad_alloc();
      FakeSynthesizer::writeUtterance(std::move(utterance), std::move(callback));
    }
  } synth({wire::SpeechVoice{"big:ru", "Russian", "ru", 2, 1, {}},
           wire::SpeechVoice{"small:ru", "Russian", "ru", 1, 1, {}}});
  std::vector<Reply> replies;
  render(synth, SpeakRequest{6, "Hello", std::nullopt, "ru", 0.5f, 1.0f}, [&](const Reply& r) {
    replies.push_back(r);
    return true;
  });
  ASSERT_EQ(synth.writes.size(), 1u);
  EXPECT_NO_THROW(synth.writes[0].callback(voiceFailureBuffer().buffer()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(decode(replies[0]).error, "synthesis failed");
}

}  // namespace
}  // namespace zo::service

namespace zo::service {
namespace {

// A streamed rendering sends a part at each part end (the audio since the
// last one), the rest at the end, then the reply that says it is done; a
// failure after parts went out is its last reply. Unstreamed, part ends
// change nothing.
TEST(RenderStream, PartsThenDoneOrTheFailure) {
  static const struct {
    bool stream;
    bool failAfterFirstPart;
    std::vector<std::string> replies;  // "part N samples", "done N", "failed", "whole samples"
  } kCases[] = {
      {true, false, {"part 0 3", "part 1 2", "done 2"}},
      {true, true, {"part 0 3", "failed"}},
      {false, false, {"whole 5"}},
      {false, true, {"failed"}},
  };
  for (const auto& c : kCases) {
    FakeSynthesizer synth({wire::SpeechVoice{"fake:en", "English", "en-US", 2, 2, {}}});
    std::vector<Reply> replies;
    SpeakRequest request;
    request.id = 1;
    request.text = "Hello";
    request.voice = "fake:en";
    request.stream = c.stream;
    render(synth, std::move(request), [&replies](const Reply& r) {
      replies.push_back(r);
      return true;
    });
    ASSERT_EQ(synth.writes.size(), 1u);
    const wire::BufferCallback& callback = synth.writes[0].callback;
    auto send = [&callback](TestBuffer b) { callback(b.buffer()); };
    send(int16Buffer({{1, 2, 3}}));
    send(kindBuffer(AudioBufferKind::kPartEnd));
    if (c.failAfterFirstPart) {
      send(kindBuffer(AudioBufferKind::kFailure));
    } else {
      send(int16Buffer({{4, 5}}));
      send(endBuffer());
    }
    send(int16Buffer({{6}}));  // after the last reply: nothing
    std::vector<std::string> seen;
    for (const Reply& r : replies) {
      if (!std::get<bool>(*r.find("ok"))) {
        seen.push_back("failed");
      } else if (const ReplyValue* part = r.find("part")) {
        EXPECT_EQ(r.find("voice"), nullptr) << "the last reply names the voice";
        const std::optional<zo::testing::Wav> wav = zo::testing::parseWav(
            zo::testing::decodeBase64(std::get<Base64Text>(*r.find("wav")).joined()).value());
        ASSERT_TRUE(wav);
        seen.push_back("part " + std::to_string(std::get<std::int64_t>(*part)) + " " +
                       std::to_string(wav->samples.size()));
      } else if (r.find("done") != nullptr) {
        EXPECT_EQ(r.find("wav"), nullptr);
        seen.push_back("done " + std::to_string(std::get<std::int64_t>(*r.find("parts"))));
      } else {
        seen.push_back("whole " + std::to_string(decode(r).samples.size()));
      }
    }
    EXPECT_EQ(seen, c.replies) << "stream " << c.stream << ", failing " << c.failAfterFirstPart;
  }
}

// A chapter of sentences, at least `bytes` long, too long for one request.
std::string chapter(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "This is sentence number " + std::to_string(text.size()) + ". ";
  text.pop_back();
  return text;
}

// Renders `text` streamed in `voice`, its replies to `sink`.
void renderStreamed(FakeSynthesizer& synth, const std::string& text, const char* voice, ReplySink sink) {
  SpeakRequest request;
  request.id = 1;
  request.text = text;
  request.voice = voice;
  request.stream = true;
  render(synth, std::move(request), std::move(sink));
}

// A streamed text longer than one request's is rendered a section at a
// time, two at once: the next section's buffers are held until the one
// before it ends, then go out in order; a section starts when the one
// before the one under way ends; a failure of a held section ends the
// stream once the audio before it is out, and starts nothing more.
TEST(RenderStream, AChapterGoesSectionBySection) {
  static const struct {
    const char* label;
    bool secondFails;
    std::vector<std::string> replies;
    std::size_t writes;  // sections started in all
  } kCases[] = {
      {"spoken", false, {"part 0 [1 2]", "part 1 [3]", "part 2 [7]", "part 3 [8]", "part 4 [5]", "done 5"}, 3},
      {"second section fails", true, {"part 0 [1 2]", "part 1 [3]", "part 2 [7]", "failed"}, 2},
  };
  const std::string text = chapter(5000);
  for (const auto& c : kCases) {
    FakeSynthesizer synth({wire::SpeechVoice{"fake:en", "English", "en-US", 2, 2, {}}});
    std::vector<Reply> replies;
    renderStreamed(synth, text, "fake:en", [&replies](const Reply& r) {
      replies.push_back(r);
      return true;
    });
    const std::vector<TextSection> sections = streamSections(text, "en-US");
    ASSERT_EQ(sections.size(), 3u);
    ASSERT_EQ(synth.writes.size(), 2u) << c.label << ": two sections at once";
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(synth.writes[i].utterance->text, text.substr(sections[i].begin, sections[i].end - sections[i].begin));
    auto send = [&synth](std::size_t write, TestBuffer b) { synth.writes[write].callback(b.buffer()); };
    // The second section is done first: nothing goes out yet.
    send(1, int16Buffer({{7}}));
    send(1, kindBuffer(AudioBufferKind::kPartEnd));
    if (c.secondFails) {
      send(1, kindBuffer(AudioBufferKind::kFailure));
    } else {
      send(1, int16Buffer({{8}}));
      send(1, endBuffer());
    }
    EXPECT_TRUE(replies.empty()) << c.label;
    send(0, int16Buffer({{1, 2}}));
    send(0, kindBuffer(AudioBufferKind::kPartEnd));
    send(0, int16Buffer({{3}}));
    send(0, endBuffer());
    EXPECT_EQ(synth.writes.size(), c.writes) << c.label;
    if (synth.writes.size() == 3) {
      EXPECT_EQ(synth.writes[2].utterance->text, text.substr(sections[2].begin));
      send(2, int16Buffer({{5}}));
      send(2, endBuffer());
    }
    std::vector<std::string> seen;
    for (const Reply& r : replies) {
      if (!std::get<bool>(*r.find("ok"))) {
        seen.push_back("failed");
      } else if (const ReplyValue* part = r.find("part")) {
        const std::optional<zo::testing::Wav> wav = zo::testing::parseWav(
            zo::testing::decodeBase64(std::get<Base64Text>(*r.find("wav")).joined()).value());
        ASSERT_TRUE(wav);
        std::string samples;
        for (std::int16_t v : wav->samples) samples += (samples.empty() ? "" : " ") + std::to_string(v);
        seen.push_back("part " + std::to_string(std::get<std::int64_t>(*part)) + " [" + samples + "]");
      } else if (r.find("done") != nullptr) {
        seen.push_back("done " + std::to_string(std::get<std::int64_t>(*r.find("parts"))));
      }
    }
    EXPECT_EQ(seen, c.replies) << c.label;
  }
}

// The first section's voice failing on it before any part went out hands
// the whole chapter to the next voice of the language, from its first
// section; what the first voice's next section renders is dropped.
TEST(RenderStream, AChapterWhoseFirstVoiceFailsIsSpokenByTheNext) {
  FakeSynthesizer synth({wire::SpeechVoice{"first:en", "English", "en-US", 3, 2, {}},
                         wire::SpeechVoice{"second:en", "English", "en-US", 2, 2, {}}});
  std::vector<std::string> seen;
  renderStreamed(synth, chapter(3000), "first:en", [&seen](const Reply& r) {
    if (const ReplyValue* part = r.find("part")) {
      seen.push_back("part " + std::to_string(std::get<std::int64_t>(*part)));
    } else if (const ReplyValue* voice = r.find("voice")) {
      seen.push_back("done " + std::get<std::string>(*voice));
    } else {
      seen.push_back("failed");
    }
    return true;
  });
  ASSERT_EQ(synth.writes.size(), 2u);
  auto send = [&synth](std::size_t write, TestBuffer b) { synth.writes[write].callback(b.buffer()); };
  send(1, int16Buffer({{7}}));
  synth.writes[0].callback(voiceFailureBuffer().buffer());
  ASSERT_EQ(synth.writes.size(), 4u) << "both sections again, in the next voice";
  for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(synth.writes[i].utterance->voice->identifier, "second:en");
  EXPECT_EQ(synth.writes[2].utterance->text, synth.writes[0].utterance->text);
  send(1, endBuffer());  // the first voice's second section: dropped
  send(3, int16Buffer({{8}}));
  send(3, endBuffer());
  send(2, int16Buffer({{5}}));
  send(2, endBuffer());
  EXPECT_EQ(seen, (std::vector<std::string>{"part 0", "part 1", "done second:en"}));
}

}  // namespace
}  // namespace zo::service
