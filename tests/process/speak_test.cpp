// Speak requests through the built service and the real engines.
#include <gtest/gtest.h>
#include <signal.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "audio_analysis.h"
#include "reply_json.h"
#include "quiet_end.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

const char* kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away.";

struct Speak {
  Speak(std::int64_t id, std::string text, std::optional<std::string> voice = {},
        std::optional<std::string> lang = {}, std::optional<double> rate = {},
        std::optional<double> pitch = {})
      : id(id), text(std::move(text)), voice(std::move(voice)), lang(std::move(lang)), rate(rate),
        pitch(pitch) {}
  std::int64_t id;
  std::string text;
  std::optional<std::string> voice, lang;
  std::optional<double> rate, pitch;
};

std::string requestLine(const Speak& s) {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("id");
  w.Int64(s.id);
  w.Key("text");
  w.String(s.text.c_str(), static_cast<rapidjson::SizeType>(s.text.size()));
  if (s.voice) w.Key("voice"), w.String(s.voice->c_str());
  if (s.lang) w.Key("lang"), w.String(s.lang->c_str());
  if (s.rate) w.Key("rate"), w.Double(*s.rate);
  if (s.pitch) w.Key("pitch"), w.Double(*s.pitch);
  w.EndObject();
  return buffer.GetString();
}

struct Result {
  bool ok = false;
  std::string error;
  std::string voice;
  std::int64_t ms = -1;
  Wav wav;
};

class SpeakTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }

  void SetUp() override {
    ASSERT_EQ(service_.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  }

  void TearDown() override {
    std::set<pid_t> workers = service_.children();
    expectEndsQuietly(service_);
    EXPECT_TRUE(allGone(workers));
  }

  // Sends every request at once, then collects one reply per id.
  std::map<std::int64_t, Result> speakAll(const std::vector<Speak>& requests) {
    for (const Speak& s : requests) service_.sendLine(requestLine(s));
    std::map<std::int64_t, Result> results;
    while (results.size() < requests.size()) {
      std::optional<std::string> line = service_.readLine(120s);
      if (!line) {
        ADD_FAILURE() << "missing replies: got " << results.size() << " of " << requests.size();
        break;
      }
      JsonDocument doc = parseReplyLine(*line);
      if (!doc.IsObject()) {
        ADD_FAILURE() << "not a reply line";
        continue;
      }
      std::int64_t id = doc["id"].GetInt64();
      EXPECT_EQ(results.count(id), 0u) << "id " << id << " answered twice";
      Result& r = results[id];
      r.ok = doc["ok"].GetBool();
      if (!r.ok) {
        r.error = doc["error"].GetString();
        EXPECT_EQ(doc.MemberCount(), 3u);
        continue;
      }
      EXPECT_EQ(doc.MemberCount(), 5u);
      EXPECT_TRUE(doc["ms"].IsInt64());
      r.ms = doc["ms"].GetInt64();
      r.voice = doc["voice"].GetString();
      std::optional<std::string> bytes = decodeBase64(doc["wav"].GetString());
      EXPECT_TRUE(bytes) << "wav is not base64";
      std::optional<Wav> wav = bytes ? parseWav(*bytes) : std::nullopt;
      EXPECT_TRUE(wav) << "not a 16-bit mono PCM WAV";
      if (wav) r.wav = std::move(*wav);
    }
    return results;
  }

  Result speak(Speak s) { return speakAll({s})[s.id]; }

  ServiceProcess service_;
};

TEST_F(SpeakTest, EachEngineGivesAWavAtItsRate) {
  static const struct {
    const char* voice;
    std::uint32_t rate;
  } kCases[] = {
      {"flite:cmu_us_slt", 16000}, {"flite:cmu_us_awb", 16000}, {"flite:cmu_us_rms", 16000},
      {"flite:cmu_us_kal16", 16000}, {"flite:cmu_us_kal", 8000}, {"espeak-ng:gmw/en-US", 22050},
      {"espeak-ng:roa/fr", 22050}, {"festival:cmu_us_slt_arctic_hts", 32000}, {"festival:ked_diphone", 16000},
  };
  std::vector<Speak> requests;
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    requests.push_back(Speak{static_cast<std::int64_t>(i), kSentence, kCases[i].voice});
  auto results = speakAll(requests);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Result& r = results[static_cast<std::int64_t>(i)];
    const auto& c = kCases[i];
    ASSERT_TRUE(r.ok) << c.voice << ": " << r.error;
    EXPECT_EQ(r.voice, c.voice);
    EXPECT_EQ(r.wav.sampleRate, c.rate) << c.voice;
    // About five seconds of speech at a normal pace.
    EXPECT_GT(r.wav.seconds(), 2.5) << c.voice;
    EXPECT_LT(r.wav.seconds(), 9.0) << c.voice;
    EXPECT_GE(r.ms, 0) << c.voice;
    EXPECT_GT(medianF0(r.wav.samples, r.wav.sampleRate), 50.0) << c.voice << " sounds unvoiced";
  }
}

TEST_F(SpeakTest, LanguageTagsPickTheVoice) {
  static const struct {
    std::optional<std::string> voice, lang;
    const char* expected;  // "" when no voice is picked
  } kCases[] = {
      {std::nullopt, "en-US", "festival:cmu_us_slt_arctic_hts"},
      {std::nullopt, "en", "festival:cmu_us_slt_arctic_hts"},
      {std::nullopt, "it-IT", "festival:pc_diphone"},
      {std::nullopt, "cs", "festival:czech_dita"},
      {std::nullopt, "en-GB", "espeak-ng:gmw/en"},
      {std::nullopt, "xx-YY", ""},
      {std::nullopt, std::nullopt, ""},
      {"espeak-ng:gmw/en-US", "en-GB", "espeak-ng:gmw/en-US"},
      {"flite:cmu_us_awb", "fr-FR", "espeak-ng:roa/fr"},
      {"no:such-voice", std::nullopt, ""},
  };
  std::vector<Speak> requests;
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    requests.push_back(Speak{static_cast<std::int64_t>(i), "Hello.", kCases[i].voice, kCases[i].lang});
  auto results = speakAll(requests);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Result& r = results[static_cast<std::int64_t>(i)];
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.voice, kCases[i].expected) << "case " << i;
    EXPECT_GT(r.wav.samples.size(), 0u) << "case " << i;
  }
  // No voice renders with the default voice, Festival's HTS slt at 32 kHz.
  EXPECT_EQ(results[5].wav.sampleRate, 32000u);
}

// Tags whose two-letter code has no voice of its own, or is written several
// ways, against the real catalogue: each reaches a voice of its own language
// (the reached voice's "lang" below) or the default voice (""), never a voice
// whose code merely starts with the same letters.
TEST_F(SpeakTest, LanguageTagsReachAVoiceOfTheirLanguage) {
  static const struct {
    const char* lang;
    const char* expectedLanguage;  // the reached voice's lang; "" for the default voice
  } kCases[] = {
      {"tl", ""},           {"no", "nb"},        {"no-NO", "nb"},     {"nb-NO", "nb"},
      {"ha", ""},           {"ch", ""},          {"sm", ""},          {"iw", "he"},
      {"in", "id"},         {"fr", "fr-FR"},     {"pt", "pt-BR"},     {"es", "es"},
      {"zh", "zh-CN"},      {"zh-CN", "zh-CN"},  {"zh-HK", "zh-HK"},  {"zh-TW", "zh-CN"},
      {"en", "en-US"},      {"en-GB", "en-GB"},  {"es-MX", "es-419"}, {"pt-PT", "pt"},
      {"cmn", "zh-CN"},     {"sh", ""},          {"fil", ""},         {"e", ""},
  };
  // {"id":-1,"ok":true,"voices":[{"id":"...","lang":"..."},...]}
  service_.sendLine(R"({"id":-1,"cmd":"voices"})");
  std::optional<std::string> line = service_.readLine();
  ASSERT_TRUE(line);
  JsonDocument doc = parseReplyLine(*line);
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("voices") && doc["voices"].IsArray());
  std::map<std::string, std::string> languageOf{{"", ""}};
  for (const auto& v : doc["voices"].GetArray()) languageOf[v["id"].GetString()] = v["lang"].GetString();

  std::vector<Speak> requests;
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    requests.push_back(Speak{static_cast<std::int64_t>(i), "Hello.", std::nullopt, kCases[i].lang});
  auto results = speakAll(requests);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Result& r = results[static_cast<std::int64_t>(i)];
    ASSERT_TRUE(r.ok) << kCases[i].lang << ": " << r.error;
    ASSERT_EQ(languageOf.count(r.voice), 1u) << kCases[i].lang << " reached unlisted " << r.voice;
    EXPECT_EQ(languageOf[r.voice], kCases[i].expectedLanguage)
        << kCases[i].lang << " reached " << r.voice;
  }
}

TEST_F(SpeakTest, RateScalesTheDuration) {
  // Festival's HTS slt through the HTS engine's speed, ked through
  // Duration_Stretch.
  for (const char* voice :
       {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "festival:cmu_us_slt_arctic_hts", "festival:ked_diphone"}) {
    auto results = speakAll({Speak{0, kSentence, voice, {}, 0.0}, Speak{1, kSentence, voice, {}, 0.5},
                             Speak{2, kSentence, voice, {}, 1.0}});
    double normal = results[1].wav.seconds();
    ASSERT_GT(normal, 1.0) << voice;
    EXPECT_NEAR(results[0].wav.seconds() / normal, 2.0, 2.0 * 0.15) << voice;
    EXPECT_NEAR(results[2].wav.seconds() / normal, 0.5, 0.5 * 0.15) << voice;
  }
}

TEST_F(SpeakTest, PitchScalesTheFundamental) {
  // Festival's HTS slt by a shift of its samples, ked through its F0 targets.
  for (const char* voice : {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "flite:cmu_us_rms",
                            "festival:cmu_us_slt_arctic_hts", "festival:ked_diphone"}) {
    auto results = speakAll({Speak{0, kSentence, voice, {}, {}, 0.5}, Speak{1, kSentence, voice, {}, {}, 1.0},
                             Speak{2, kSentence, voice, {}, {}, 2.0}});
    double normal = medianF0(results[1].wav.samples, results[1].wav.sampleRate);
    ASSERT_GT(normal, 50.0) << voice;
    double low = medianF0(results[0].wav.samples, results[0].wav.sampleRate) / normal;
    double high = medianF0(results[2].wav.samples, results[2].wav.sampleRate) / normal;
    EXPECT_NEAR(low, 0.5, 0.5 * 0.12) << voice;
    EXPECT_NEAR(high, 2.0, 2.0 * 0.12) << voice;
  }
}

// Inputs known to break an engine. espeak-ng 1.51 aborts on the first six
// (the last three found by odd_texts_test: a Greek letter and full stop in
// turn, and a decimal number with two leading zeros in the Irish voice),
// and those are answered with the failure. A run of punctuation in the
// Kyrgyz voice aborts espeak-ng only some of the time (1 run in 9 of its
// own command line): whichever it does, it is answered, and as what it was.
// flite's tokenizer wrote past its
// buffer on a token that ends in more than 306 punctuation characters (an
// abort from 312 on, a corrupted heap below), and those must now be spoken.
// Festival's Hindi, Marathi and Telugu voices crash (a segmentation fault,
// as in Festival's own text2wave) on letters of other scripts and on
// punctuation alone: espeak-ng's voice of the language speaks those texts
// (Marathi's "a" and "..." too briefly for the check of "Wait" below).
TEST_F(SpeakTest, EngineCrashesAreAnsweredAndTheServiceGoesOn) {
  const std::string espeak = "espeak-ng:gmw/en-US";
  const std::string kal = "flite:cmu_us_kal";
  struct Case {
    std::string name;
    std::string voice;
    std::string text;
    // true: spoken; false: the failure; nullopt: either, as the engine has it.
    std::optional<bool> spoken;
  };
  std::vector<Case> cases = {
      {"before", espeak, "Before.", true},
      {"x . pairs", espeak, repeat("x . ", 120), false},
      {"between", "flite:cmu_us_slt", "Between.", true},
      {"e-acute . pairs", espeak, repeat("\xc3\xa9 . ", 60), false},
      {"s' run", espeak, repeat("s'", 80), false},
      {"iota . pairs", "espeak-ng:grk/el", repeat("\xce\xb9.", 56) + "\xce\xb9", false},
      {"punctuation run, Kyrgyz", "espeak-ng:trk/ky",
       R"x([{"`#.}[!\_{\/"]_;]{[!^+#)′%|^॥(#{=|؟\«&¢?♥¿´|'″~>'♥&\♥{&/]""#>™>%[;`®<&,[)>@>{>/ћчуј),√!“♥)x",
       std::nullopt},
      {"0022.348434, Irish", "espeak-ng:cel/ga", "Uimhir 0022.348434 anseo.", false},
      {"400 full stops", kal, "Wait" + repeat(".", 400), true},
      {"312 full stops", kal, "Wait" + repeat(".", 312), true},
      {"307 full stops", kal, "Wait" + repeat(".", 307), true},
      {"1990 full stops, slt", "flite:cmu_us_slt", "Wait" + repeat(".", 1990), true},
      {"closing runs of each kind, one token", kal, "Wait" + repeat("\"')}]!?;:,.`", 150), true},
      {"opening run", kal, repeat("(", 1990) + "Wait", true},
      {"quotes around", kal, repeat("\"", 990) + "Wait" + repeat("\"", 990), true},
      {"white space inside", kal, "Wait" + repeat(" ", 1990) + "now", true},
      {"tabs inside", kal, "Wait" + repeat("\t", 1990) + "now", true},
      {"a long word", kal, repeat("wait", 490), true},
      {"letters and digits", kal, repeat("a1", 990), true},
      {"Hindi voice, Latin letters", "festival:hindi_NSK_diphone", "Hello there.", true},
      {"Hindi voice, Cyrillic", "festival:hindi_NSK_diphone", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true},
      {"Marathi voice, Latin letters", "festival:marathi_NSK_diphone", "a", std::nullopt},
      {"Marathi voice, punctuation alone", "festival:marathi_NSK_diphone", "...", std::nullopt},
      {"Telugu voice, Latin letters", "festival:telugu_NSK_diphone", "Hello there.", true},
      {"Telugu voice, Devanagari", "festival:telugu_NSK_diphone",
       "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87, "
       "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE!",
       true},
      {"Hindi voice, its own script", "festival:hindi_NSK_diphone",
       "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
       "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE",
       true},
      {"Festival, 1990 full stops", "festival:ked_diphone", "Wait" + repeat(".", 1990), true},
      {"Festival, a long word", "festival:ked_diphone", repeat("wait", 240), true},
      {"after", espeak, "After.", true},
      {"after, Festival", "festival:cmu_us_slt_arctic_hts", "After.", true},
  };
  for (const char* closing : {"\"", "'", "`", ".", ",", ":", ";", "!", "?", "(", ")", "{", "}", "[", "]"})
    cases.push_back({std::string("400 of ") + closing, kal, "Wait" + repeat(closing, 400), true});
  std::vector<Speak> requests;
  for (std::size_t i = 0; i < cases.size(); ++i)
    requests.push_back(Speak{static_cast<std::int64_t>(i), cases[i].text, cases[i].voice});
  auto results = speakAll(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Result& r = results[static_cast<std::int64_t>(i)];
    if (!c.spoken) {
      // Answered either way: audio, or the failure and no audio.
      if (!r.ok) EXPECT_EQ(r.error, "synthesis failed") << c.name;
      else EXPECT_GT(r.wav.seconds(), 0.0) << c.name;
    } else if (*c.spoken) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
      // At least "Wait" (or the first word) was heard.
      EXPECT_GT(r.wav.seconds(), 0.3) << c.name;
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.error, "synthesis failed") << c.name;
    }
  }
  // The dead workers are reaped, not left as zombies of the running service
  // (TearDown then checks that none outlives it).
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!service_.zombieChildren().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(service_.zombieChildren(), std::set<pid_t>());
}

#define ACUTE "\xCC\x81"
#define FAMILY "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6"

// One character could carry any number of code points, and flite took time
// and memory quadratic in a token's bytes: one letter with 32,000 marks took
// 77 s and 3.9 GB, 2,000 family emoji 50 s and 2.4 GB. Such texts now count
// as the characters of their stream-safe form, and flite gets only what it
// can speak.
TEST_F(SpeakTest, LongClustersAreCountedAndSpokenWithinBounds) {
  const std::string slt = "flite:cmu_us_slt";
  auto results = speakAll({
      Speak{1, "a" + repeat(ACUTE, 32000), slt},
      Speak{2, repeat(FAMILY, 2000), slt},
      Speak{3, "Say cafe" ACUTE " and nai\xCC\x88ve now.", slt},
      // 31 marks make two characters: 1,001 such letters are over the limit.
      Speak{4, repeat("a" + repeat(ACUTE, 31), 1001), "espeak-ng:gmw/en-US"},
      Speak{5, "After.", slt},
  });
  for (std::int64_t id : {1, 2, 3, 5}) EXPECT_TRUE(results[id].ok) << id << ": " << results[id].error;
  EXPECT_GT(results[1].wav.seconds(), 0.2);   // "a"
  EXPECT_LT(results[2].wav.seconds(), 0.1);   // nothing flite can say
  EXPECT_GT(results[3].wav.seconds(), 1.0);
  EXPECT_FALSE(results[4].ok);
  EXPECT_EQ(results[4].error, "invalid text");
  for (pid_t worker : service_.children())
    EXPECT_LT(peakResidentKb(worker), 200L * 1024) << "worker " << worker;
}

// A worker that reaches its CPU deadline gets SIGXCPU from the kernel and
// ends (here the signal comes from the test, mid-rendering): its request is
// answered with the failure and the next one is served by a fresh worker.
TEST_F(SpeakTest, AWorkerEndedAtItsDeadlineFailsOnlyItsRequest) {
  std::string text;
  while (text.size() < 1500) text += std::string(kSentence) + " ";
  service_.sendLine(requestLine(Speak{1, text, "flite:cmu_us_slt"}));
  std::this_thread::sleep_for(300ms);  // the rendering is under way
  for (pid_t worker : service_.children()) ::kill(worker, SIGXCPU);
  std::optional<std::string> line = service_.readLine(60s);
  ASSERT_TRUE(line);
  JsonDocument doc = parseReplyLine(*line);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(doc["id"].GetInt64(), 1);
  EXPECT_FALSE(doc["ok"].GetBool());
  EXPECT_STREQ(doc["error"].GetString(), "synthesis failed");
  Result next = speak(Speak{2, "Next.", "flite:cmu_us_slt"});
  EXPECT_TRUE(next.ok);
  EXPECT_GT(next.wav.seconds(), 0.2);
}

// espeak-ng's Japanese voice reads every combining mark aloud: a letter with
// 29 marks lasts 7.7 s at rate 0, and 2,000 of them, an accepted text, would
// last four hours. A rendering stops at an hour of audio and fails, whether
// it is rendered whole or in pieces side by side (which share the hour). Some
// seconds of CPU: plain build only.
TEST_F(SpeakTest, AudioBeyondTheCapFailsAndTheServiceGoesOn) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only";
#endif
  const std::string ja = "espeak-ng:jpx/ja";
  const std::string marked = "a" + repeat(ACUTE, 29);
  // About 3,800 s in one piece; about 5,500 s in twelve sentences of 460 s.
  auto results = speakAll({Speak{1, repeat(marked, 500), ja, {}, 0.0},
                           Speak{2, repeat(repeat(marked, 60) + ". ", 12), ja, {}, 0.0}});
  for (std::int64_t id : {1, 2}) {
    EXPECT_FALSE(results[id].ok) << id;
    EXPECT_EQ(results[id].error, "synthesis failed") << id;
  }
  Result after = speak(Speak{3, "After.", ja});
  EXPECT_TRUE(after.ok);
  EXPECT_GT(after.wav.seconds(), 0.2);
}

// Under an address-space limit of 220 MB (the service and its worker answer
// short requests within 200 MB), a reply it cannot hold (some 3,000 s of
// audio: 180 MB of base64) gets the failure reply, and the next request is
// answered as usual.
TEST(SpeakMemory, ARequestThatCannotBeHeldFailsAndTheServiceGoesOn) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only";
#endif
  becomeSubreaper();
  ServiceLaunch launch;
  launch.wrapper = {"prlimit", "--as=" + std::to_string(220u << 20), "--"};
  ServiceProcess service(ZO_TTS_BINARY, launch);
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  const std::string ja = "espeak-ng:jpx/ja";
  auto reply = [&service](const Speak& s) {
    service.sendLine(requestLine(s));
    std::optional<std::string> line = service.readLine(120s);
    EXPECT_TRUE(line) << "no reply to " << s.id;
    return line ? parseReplyLine(*line) : JsonDocument();
  };
  JsonDocument large = reply(Speak{1, repeat("a" + repeat(ACUTE, 29), 400), ja, {}, 0.0});
  ASSERT_TRUE(large.IsObject());
  EXPECT_EQ(large["id"].GetInt64(), 1);
  EXPECT_FALSE(large["ok"].GetBool());
  EXPECT_STREQ(large["error"].GetString(), "synthesis failed");
  JsonDocument small = reply(Speak{2, "After.", ja});
  ASSERT_TRUE(small.IsObject());
  EXPECT_EQ(small["id"].GetInt64(), 2);
  EXPECT_TRUE(small["ok"].GetBool());
  expectEndsQuietly(service);
}

// Festival's voices read their own character sets: given UTF-8, a Latin-1
// voice read each letter outside ASCII as two unknown characters, and its
// Finnish "Hyvää päivää." lasted 8 s. Each text must last about as long as
// the same words with plain letters.
TEST_F(SpeakTest, FestivalVoicesReadTheLettersOfTheirLanguage) {
  static const struct {
    const char* voice;
    const char* text;
    const char* plain;
  } kCases[] = {
      {"festival:hy_fi_mv_diphone", "Hyv\xC3\xA4\xC3\xA4 p\xC3\xA4iv\xC3\xA4\xC3\xA4.", "Hyvaa paivaa."},
      {"festival:suo_fi_lj_diphone", "Hyv\xC3\xA4\xC3\xA4 p\xC3\xA4iv\xC3\xA4\xC3\xA4.", "Hyvaa paivaa."},
      {"festival:czech_dita", "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBE" "blu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.",
       "Prilis zlutoucky kun."},
      {"festival:upc_ca_ona_hts", "Aix\xC3\xB2 \xC3\xA9s m\xC3\xA9s f\xC3\xA0" "cil.", "Aixo es mes facil."},
      {"festival:lp_diphone", "Perch\xC3\xA9 \xC3\xA8 cos\xC3\xAC.", "Perche e cosi."},
  };
  std::vector<Speak> requests;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    requests.push_back(Speak{static_cast<std::int64_t>(2 * i), kCases[i].text, kCases[i].voice});
    requests.push_back(Speak{static_cast<std::int64_t>(2 * i + 1), kCases[i].plain, kCases[i].voice});
  }
  auto results = speakAll(requests);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Result& text = results[static_cast<std::int64_t>(2 * i)];
    const Result& plain = results[static_cast<std::int64_t>(2 * i + 1)];
    ASSERT_TRUE(text.ok && plain.ok) << kCases[i].voice;
    ASSERT_GT(plain.wav.seconds(), 0.5) << kCases[i].voice;
    EXPECT_NEAR(text.wav.seconds() / plain.wav.seconds(), 1.0, 0.35) << kCases[i].voice;
  }
}

TEST_F(SpeakTest, MarkupAndControlsAreSpokenAsText) {
  auto results = speakAll({Speak{1, "<speak>a &amp; b</speak>", "espeak-ng:gmw/en-US"},
                           Speak{2, std::string("one\ttwo\x01three\x7f four", 19), "flite:cmu_us_slt"},
                           Speak{3, "a", "espeak-ng:gmw/en-US"}});
  EXPECT_TRUE(results[1].ok);
  EXPECT_TRUE(results[2].ok);
  EXPECT_TRUE(results[3].ok);
  // Read as characters, the markup is far longer than the one letter.
  EXPECT_GT(results[1].wav.seconds(), 3 * results[3].wav.seconds());
}

TEST(SpeakEnd, ClosingStdinAfterALongRequestExitsAtOnceWithoutItsReply) {
  becomeSubreaper();
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::string text;
  while (text.size() < 1990) text += "This sentence is long enough. ";
  text.resize(1990);
  service.sendLine(requestLine(Speak{1, text, "flite:cmu_us_slt"}));
  std::this_thread::sleep_for(200ms);  // the rendering is under way
  std::set<pid_t> workers = service.children();
  EXPECT_FALSE(workers.empty());
  service.closeStdin();
  // Rendering this text takes seconds; the service must not wait for it.
  EXPECT_EQ(service.waitExit(1500ms), std::optional<int>(0));
  EXPECT_EQ(service.readLine(500ms), std::nullopt);
  EXPECT_TRUE(allGone(workers));
  EXPECT_EQ(service.stderrText(), "");
}

}  // namespace
}  // namespace zo::testing
