// Speak requests that ask for a sample rate ("sampleRate"), through the
// built service and the real engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio_analysis.h"
#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"
#include "test_worker.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

const char* kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away.";

struct Reply {
  bool ok = false;
  std::string error;
  std::string voice;
  std::string wavText;  // the base64 text, as the reply carries it
  std::vector<std::string> members;
  Wav wav;
};

// {"id":1,"voice":"flite:cmu_us_kal16","text":"...","sampleRate":48000}: `extra`
// is put in as it is, so that a test can send any JSON literal.
std::string requestLine(std::int64_t id, const std::string& voice, const std::string& text,
                        const std::string& extra) {
  return R"({"id":)" + std::to_string(id) + R"(,"voice":)" + jsonString(voice) + R"(,"text":)" +
         jsonString(text) + extra + "}";
}

Reply replyOf(const JsonDocument& doc) {
  Reply r;
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) r.members.push_back(m->name.GetString());
  r.ok = doc["ok"].GetBool();
  if (!r.ok) {
    r.error = doc["error"].GetString();
    return r;
  }
  r.voice = doc["voice"].GetString();
  r.wavText = doc["wav"].GetString();
  std::optional<std::string> bytes = decodeBase64(r.wavText);
  std::optional<Wav> wav = bytes ? parseWav(*bytes) : std::nullopt;
  EXPECT_TRUE(wav) << "not a 16-bit mono PCM WAV";
  if (wav) r.wav = std::move(*wav);
  return r;
}

Reply replyOf(const std::string& line) {
  JsonDocument doc = parseReplyLine(line);
  if (!doc.IsObject()) {
    ADD_FAILURE() << "not a reply line";
    return {};
  }
  return replyOf(doc);
}

// Sends every line at once, then collects one reply per id (ids 0..n-1).
std::vector<Reply> askAll(ServiceProcess& service, const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  service.write(all);
  std::vector<Reply> replies(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string> line = service.readLine(120s);
    if (!line) {
      ADD_FAILURE() << "reply " << i + 1 << " of " << lines.size() << " did not come";
      break;
    }
    JsonDocument doc = parseReplyLine(*line);
    if (!doc.IsObject() || !doc["id"].IsInt64() || doc["id"].GetInt64() < 0 ||
        doc["id"].GetInt64() >= static_cast<std::int64_t>(lines.size())) {
      ADD_FAILURE() << "not a reply to these requests: " << *line;
      continue;
    }
    replies[static_cast<std::size_t>(doc["id"].GetInt64())] = replyOf(doc);
  }
  return replies;
}

Reply ask(ServiceProcess& service, const std::string& voice, const std::string& text, const std::string& extra) {
  return askAll(service, {requestLine(0, voice, text, extra)})[0];
}

using SampleRateTest = QuietServiceTest;

TEST_F(SampleRateTest, EachEngineAnswersAtTheRateAsked) {
  static const struct {
    const char* voice;
    std::uint32_t ownRate;
    // How far the duration may stray from the voice's own rendering: the
    // rounding of each resampled stretch, or, for espeak-ng, the engine
    // itself, whose renderings of one text differ by up to some 10 ms from
    // one to the next.
    double toleranceMs;
    // espeak-ng's first rendering in a worker is longer than the ones after
    // it: one is left out first. (One request at a time, all on one worker.)
    bool warmUp;
  } kCases[] = {
      {"flite:cmu_us_slt", 16000, 2.0, false},
      {"festival:cmu_us_slt_arctic_hts", 32000, 2.0, false},
      {"espeak-ng:gmw/en-US", 22050, 25.0, true},
  };
  for (const auto& c : kCases) {
    if (c.warmUp) ask(service_, c.voice, kSentence, "");
    const Reply own = ask(service_, c.voice, kSentence, "");
    ASSERT_TRUE(own.ok) << c.voice << ": " << own.error;
    ASSERT_EQ(own.wav.sampleRate, c.ownRate) << c.voice;
    ASSERT_GT(own.wav.seconds(), 2.0) << c.voice;
    const double ownF0 = medianF0(own.wav.samples, own.wav.sampleRate);
    ASSERT_GT(ownF0, 50.0) << c.voice;
    for (std::uint32_t rate : {8000u, 44100u, 48000u}) {
      const Reply r = ask(service_, c.voice, kSentence, R"(,"sampleRate":)" + std::to_string(rate));
      ASSERT_TRUE(r.ok) << c.voice << " at " << rate << ": " << r.error;
      EXPECT_EQ(r.voice, c.voice);
      EXPECT_EQ(r.wav.sampleRate, rate) << c.voice;
      EXPECT_NEAR(1000.0 * r.wav.seconds(), 1000.0 * own.wav.seconds(), c.toleranceMs) << c.voice << " at " << rate;
      // The same voice at the same pitch: samples played at the wrong rate
      // would move it.
      EXPECT_NEAR(medianF0(r.wav.samples, r.wav.sampleRate) / ownF0, 1.0, 0.05) << c.voice << " at " << rate;
    }
  }
}

TEST_F(SampleRateTest, ValuesThatAreNoRateLeaveTheReplyAsItWas) {
  // flite's kal16 renders the same samples every time, at 16000 Hz.
  const std::string voice = "flite:cmu_us_kal16";
  static const struct {
    const char* member;       // as it appears in the request line
    std::uint32_t rate;       // of the WAV it gets; 0: the same WAV as without it
  } kCases[] = {
      {R"(,"sampleRate":"48000")", 0},
      {R"(,"sampleRate":16000.5)", 0},
      {R"(,"sampleRate":null)", 0},
      {R"(,"sampleRate":true)", 0},
      {R"(,"sampleRate":7999)", 0},
      {R"(,"sampleRate":48001)", 0},
      {R"(,"sampleRate":0)", 0},
      {R"(,"sampleRate":-16000)", 0},
      {R"(,"sampleRate":1e400)", 0},
      {R"(,"sampleRate":[48000])", 0},
      {R"(,"sampleRate":{"hz":48000})", 0},
      {R"(,"sampleRate":48000,"sampleRate":null)", 0},
      {R"(,"SampleRate":48000)", 0},
      // The voice's own rate, however it is written: nothing to resample.
      {R"(,"sampleRate":16000)", 0},
      {R"(,"sampleRate":16000.0)", 0},
      {R"(,"sampleRate":1.6e4)", 0},
      // Whole numbers in range, however they are written, do count.
      {R"(,"sampleRate":4.8e4)", 48000},
      {R"(,"sampleRate":"x","sampleRate":8000.000)", 8000},
  };
  std::vector<std::string> lines{requestLine(0, voice, kSentence, "")};
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    lines.push_back(requestLine(static_cast<std::int64_t>(i + 1), voice, kSentence, kCases[i].member));
  const std::vector<Reply> replies = askAll(service_, lines);
  const Reply& without = replies[0];
  ASSERT_TRUE(without.ok) << without.error;
  ASSERT_EQ(without.wav.sampleRate, 16000u);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Reply& r = replies[i + 1];
    const auto& c = kCases[i];
    ASSERT_TRUE(r.ok) << c.member << ": " << r.error;
    EXPECT_EQ(r.members, without.members) << c.member;
    EXPECT_EQ(r.voice, without.voice) << c.member;
    if (c.rate == 0) {
      EXPECT_TRUE(r.wavText == without.wavText) << c.member << ": the WAV differs";
    } else {
      EXPECT_EQ(r.wav.sampleRate, c.rate) << c.member;
      EXPECT_NEAR(r.wav.seconds(), without.wav.seconds(), 0.002) << c.member;
    }
  }
}

// The [start, length, ms] triples of a reply's "words" and "sentences", or
// nothing when the reply has none.
struct Timed {
  std::vector<std::array<std::int64_t, 3>> words, sentences;
};
std::optional<Timed> boundariesOf(const std::string& line) {
  JsonDocument doc = parseReplyLine(line);
  if (!doc.IsObject() || !doc.HasMember("words") || !doc.HasMember("sentences")) return std::nullopt;
  Timed t;
  for (auto [name, out] : {std::pair{"words", &t.words}, std::pair{"sentences", &t.sentences}}) {
    for (const auto& triple : doc[name].GetArray()) {
      if (!triple.IsArray() || triple.Size() != 3) return std::nullopt;
      out->push_back({triple[0].GetInt64(), triple[1].GetInt64(), triple[2].GetInt64()});
    }
  }
  return t;
}

TEST_F(SampleRateTest, BoundariesKeepTheirTimesAtTheRateAsked) {
  // Voices that render the same samples every time: their marks at another
  // rate can be held against those at their own. A mark left at the voice's
  // sample count, or counted at the wrong rate, would move by the ratio of
  // the rates (three times at 48000 Hz for flite, half at 8000 Hz).
  for (const char* voice : {"flite:cmu_us_kal16", "festival:cmu_us_slt_arctic_hts"}) {
    service_.sendLine(requestLine(0, voice, kSentence, R"(,"boundaries":true)"));
    std::optional<std::string> line = service_.readLine(120s);
    ASSERT_TRUE(line) << voice;
    const std::optional<Timed> own = boundariesOf(*line);
    ASSERT_TRUE(own) << voice << ": " << line->substr(0, 200);
    ASSERT_GE(own->words.size(), 10u) << voice;
    for (std::uint32_t rate : {8000u, 48000u}) {
      service_.sendLine(requestLine(0, voice, kSentence,
                                    R"(,"boundaries":true,"sampleRate":)" + std::to_string(rate)));
      line = service_.readLine(120s);
      ASSERT_TRUE(line) << voice << " at " << rate;
      const std::optional<Timed> at = boundariesOf(*line);
      ASSERT_TRUE(at) << voice << " at " << rate << ": " << line->substr(0, 200);
      for (auto [own_, at_] : {std::pair{&own->words, &at->words}, std::pair{&own->sentences, &at->sentences}}) {
        ASSERT_EQ(at_->size(), own_->size()) << voice << " at " << rate;
        for (std::size_t i = 0; i < own_->size(); ++i) {
          EXPECT_EQ((*at_)[i][0], (*own_)[i][0]) << voice << " at " << rate << ", boundary " << i;
          EXPECT_EQ((*at_)[i][1], (*own_)[i][1]) << voice << " at " << rate << ", boundary " << i;
          // Rounding to the other rate's samples, then to whole milliseconds.
          EXPECT_NEAR((*at_)[i][2], (*own_)[i][2], 1) << voice << " at " << rate << ", boundary " << i;
        }
      }
    }
  }
}

// About 2000 characters of sentences, which the service splits over its
// workers when it has several.
std::string longText() {
  static const char* kSentences[] = {
      "The service turns text into speech for applications that wait for it.",
      "Long texts are cut at the ends of sentences and joined again.",
      "Does the joined audio sound like one rendering at any rate?",
      "Numbers such as 42 and 2026 are read the way the engine reads them.",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < 1900; ++i) text += std::string(kSentences[i % 4]) + " ";
  return text;
}

TEST(SampleRateSplit, ALongTextJoinsAtTheRateAsked) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2)
    GTEST_SKIP() << "one processor: nothing renders side by side";
  becomeSubreaper();
  // flite's kal16 renders the same samples every time: its pieces, each
  // resampled by itself, can be held against the whole text resampled at
  // once. (A fresh Festival voice's pieces may render one after the other on
  // one worker when there are only two processors.)
  const std::string voice = "flite:cmu_us_kal16";
  const std::string text = longText();
  const std::string extra = R"(,"sampleRate":48000)";
  Reply split, whole;
  std::size_t workers = 0;
  {
    ServiceProcess service;
    ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
    // The workers are counted while the pieces render: one that is done
    // early may be retired before the last piece is in.
    service.sendLine(requestLine(0, voice, text, extra));
    std::optional<std::string> line;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!line && std::chrono::steady_clock::now() < deadline) {
      workers = std::max(workers, service.children().size());
      line = service.readLine(20ms);
    }
    ASSERT_TRUE(line) << "no reply";
    split = replyOf(*line);
    expectEndsQuietly(service);
  }
  {
    wire::protocol::SpeakJob job{voice, text, 1.0, 1.0};
    job.sampleRate = 48000;
    const testing::WholeRendering rendered = testing::renderWhole(job);
    whole.ok = rendered.ok;
    whole.wav = Wav{rendered.sampleRate, rendered.samples};
  }
  ASSERT_TRUE(split.ok && whole.ok) << split.error << whole.error;
  EXPECT_GE(workers, 2u) << "the text was not split";
  EXPECT_EQ(split.wav.sampleRate, 48000u);
  EXPECT_EQ(whole.wav.sampleRate, 48000u);
  ASSERT_GT(whole.wav.seconds(), 60.0);
  // Each piece comes out within half a sample of its length at the new rate.
  EXPECT_NEAR(double(split.wav.samples.size()), double(whole.wav.samples.size()), 16.0);
  // And its cuts where they were in time: a piece moved by one sample at
  // 48000 Hz would leave a difference some 20 dB below the speech; what is
  // left is where the filter met each piece's ends, in pauses.
  const std::size_t n = std::min(split.wav.samples.size(), whole.wav.samples.size());
  double signal = 0, difference = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = split.wav.samples[i], b = whole.wav.samples[i];
    signal += b * b;
    difference += (a - b) * (a - b);
  }
  EXPECT_GT(10.0 * std::log10(signal / std::max(difference, 1.0)), 40.0);
}

}  // namespace
}  // namespace zo::testing
