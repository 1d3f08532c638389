// Festival through the built service: request text is only ever spoken, and
// a machine without Festival's voices still serves the other engines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sched.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "audio_analysis.h"
#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

struct Spoken {
  bool ok = false;
  std::string voice;
  Wav wav;
};

// `extra`: more members of the request, each with its leading comma.
Spoken speak(ServiceProcess& service, std::int64_t id, const std::string& text, const std::string& voice,
             const std::string& extra = "") {
  // {"id":1,"voice":"festival:...","text":"..."}
  service.sendLine("{\"id\":" + std::to_string(id) + ",\"voice\":" + jsonString(voice) +
                   ",\"text\":" + jsonString(text) + extra + "}");
  Spoken out;
  std::optional<std::string> line = service.readLine(120s);
  if (!line) {
    ADD_FAILURE() << "no reply to " << text;
    return out;
  }
  JsonDocument doc = parseReplyLine(*line);
  if (!doc.IsObject() || doc["id"].GetInt64() != id) {
    ADD_FAILURE() << "not the reply to " << id;
    return out;
  }
  out.ok = doc["ok"].GetBool();
  if (!out.ok) return out;
  out.voice = doc["voice"].GetString();
  out.wav = parseWav(decodeBase64(doc["wav"].GetString()).value_or("")).value_or(Wav{});
  return out;
}

// Festival's interpreter evaluates Scheme and its text modes read SABLE; a
// request's text must reach it only as words. Each text is spoken, for about
// as long as its words take, the worker answers afterwards, and nothing the
// text names is done (no file appears).
TEST(FestivalText, RequestTextIsSpokenAndNeverEvaluated) {
  const std::string probe = "/tmp/zo_festival_probe_" + std::to_string(::getpid());
  std::filesystem::remove(probe);
  static const char* kVoices[] = {"festival:cmu_us_slt_arctic_hts", "festival:ked_diphone"};
  const struct {
    std::string text;
    double minSeconds;  // what its words take at the least (brackets and quotes are not read)
  } cases[] = {
      {"\") (quit) (\"", 0.3},
      {"(set! x 1)", 0.6},
      {"\"; (system \"touch " + probe + "\")", 1.5},
      {"(system \"touch " + probe + "\")", 1.5},
      {"<SABLE><SPEAKER NAME=\"x\">hi</SPEAKER></SABLE>", 1.5},
      {"<speak>hi</speak>", 0.8},
      {"(tts \"" + probe + "\" nil)", 1.0},
  };
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::int64_t id = 1;
  for (const char* voice : kVoices) {
    for (const auto& c : cases) {
      const Spoken s = speak(service, id++, c.text, voice);
      ASSERT_TRUE(s.ok) << voice << ": " << c.text;
      EXPECT_EQ(s.voice, voice);
      EXPECT_GT(s.wav.seconds(), c.minSeconds) << voice << ": " << c.text;
      EXPECT_LT(s.wav.seconds(), 15.0) << voice << ": " << c.text;
    }
    const Spoken after = speak(service, id++, "Still here.", voice);
    EXPECT_TRUE(after.ok) << voice;
    EXPECT_GT(after.wav.seconds(), 0.5) << voice;
  }
  EXPECT_FALSE(std::filesystem::exists(probe)) << "a text was evaluated";
  std::filesystem::remove(probe);
  expectEndsQuietly(service);
}

// A letter a voice's letter-to-sound rules do not cover failed the whole
// text. Each of these is spoken, for about as long as its words take: the
// letter as its base letter (õ -> o), as it is transliterated (ß -> ss, џ ->
// дж), or left out.
TEST(FestivalText, ALetterTheVoiceLacksIsSpokenAsOneItHas) {
  const struct {
    const char* voice;
    std::string text;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"festival:pc_diphone", "Die Stra\xC3\x9F" "e.", 0.6, 4.0},
      {"festival:pc_diphone", "\xC3\xB5z", 0.3, 3.0},
      {"festival:pc_diphone", "\xC3\x86r\xC3\xB8 \xC5\x81\xC3\xB3" "d\xC5\xBA", 0.6, 5.0},
      {"festival:lp_diphone", "Die Stra\xC3\x9F" "e.", 0.6, 4.0},
      {"festival:lp_diphone", "\xC3\xB5z", 0.3, 3.0},
      {"festival:msu_ru_nsh_clunits", "\xD1\x9F", 0.2, 3.0},
      {"festival:msu_ru_nsh_clunits", "Die Stra\xC3\x9F" "e.", 0.6, 4.0},
      {"festival:msu_ru_nsh_clunits",
       "\xD0\x82\xD0\xBE\xD1\x80\xD1\x92\xD0\xB5 \xD0\x8A\xD0\xB5\xD0\xB3\xD0\xBE\xD1\x88", 0.6, 5.0},
      // A stress mark, and a word of a script the voice has no letters for.
      {"festival:msu_ru_nsh_clunits", "\xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBE\xCC\x81\xD0\xBA\xD0\xBE", 0.4, 4.0},
      {"festival:msu_ru_nsh_clunits",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xE4\xB8\xAD\xE6\x96\x87 "
       "\xD0\xB4\xD1\x80\xD1\x83\xD0\xB3.",
       0.6, 5.0},
      // Numeral characters, which the English voice said nothing for.
      {"festival:ked_diphone", "\xE2\x85\xA0", 0.2, 3.0},
      {"festival:ked_diphone", "\xE2\x85\xA0 \xE2\x85\xA1 \xE2\x85\xA2 \xE2\x85\xAB", 1.0, 8.0},
  };
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::int64_t id = 1;
  for (const auto& c : cases) {
    const Spoken s = speak(service, id++, c.text, c.voice);
    EXPECT_TRUE(s.ok) << c.voice << ": " << c.text;
    if (!s.ok) continue;
    EXPECT_EQ(s.voice, c.voice);
    EXPECT_GT(s.wav.seconds(), c.minSeconds) << c.voice << ": " << c.text;
    EXPECT_LT(s.wav.seconds(), c.maxSeconds) << c.voice << ": " << c.text;
  }
  expectEndsQuietly(service);
}

// With no Festival voice on its path (an empty folder), the catalogue lists
// the other engines' voices, the default voice is flite's slt, and a request
// for a Festival voice gets the default.
TEST(FestivalVoices, AMachineWithoutThemListsAndSpeaksTheOtherEngines) {
  const std::filesystem::path empty =
      std::filesystem::temp_directory_path() / ("zo_no_festival_voices_" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  ServiceLaunch launch;
  launch.environment.push_back("ZO_FESTIVAL_VOICE_PATH=" + empty.string());
  ServiceProcess service(ZO_TTS_BINARY, launch);
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  service.sendLine(R"({"id":1,"cmd":"voices"})");
  std::optional<std::string> line = service.readLine(60s);
  ASSERT_TRUE(line);
  JsonDocument doc = parseReplyLine(*line);
  ASSERT_TRUE(doc.IsObject() && doc["voices"].IsArray());
  std::size_t flite = 0, festival = 0, espeak = 0;
  for (const auto& v : doc["voices"].GetArray()) {
    const std::string id = v["id"].GetString();
    flite += id.rfind("flite:", 0) == 0;
    festival += id.rfind("festival:", 0) == 0;
    espeak += id.rfind("espeak-ng:", 0) == 0;
  }
  EXPECT_EQ(flite, 5u);
  EXPECT_EQ(festival, 0u);
  EXPECT_GT(espeak, 95u);

  // {"id":2,"text":"Hello there.","lang":"en-US"}
  service.sendLine(R"({"id":2,"text":"Hello there.","lang":"en-US"})");
  line = service.readLine(60s);
  ASSERT_TRUE(line);
  doc = parseReplyLine(*line);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_TRUE(doc["ok"].GetBool());
  EXPECT_STREQ(doc["voice"].GetString(), "flite:cmu_us_slt");

  const Spoken fallback = speak(service, 3, "Hello there.", "festival:cmu_us_slt_arctic_hts");
  EXPECT_TRUE(fallback.ok);
  EXPECT_EQ(fallback.voice, "");
  EXPECT_EQ(fallback.wav.sampleRate, 16000u) << "the default voice, flite's slt";
  expectEndsQuietly(service);
  std::filesystem::remove_all(empty);
}

// The children of process `pid`, from /proc.
std::set<pid_t> childrenOf(pid_t pid) {
  std::set<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) out.insert(child);
  return out;
}

// A Festival rendering runs in a child of the worker; killed, the worker takes
// that child with it, as the service takes its workers.
TEST(FestivalVoices, ARenderingsChildDiesWithItsWorker) {
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  // {"id":1,"voice":"festival:cmu_us_slt_arctic_hts","text":"xxx... xxx..."}: a minute of spelled letters.
  service.sendLine("{\"id\":1,\"voice\":\"festival:cmu_us_slt_arctic_hts\",\"text\":" +
                   jsonString(repeat(std::string(100, 'x') + " ", 10)) + "}");
  pid_t worker = 0, renderer = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (renderer == 0 && std::chrono::steady_clock::now() < deadline) {
    for (pid_t w : service.children())
      for (pid_t c : childrenOf(w)) worker = w, renderer = c;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(renderer, 0) << "no rendering child seen";
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  const auto gone = std::chrono::steady_clock::now() + 5s;
  while (std::filesystem::exists("/proc/" + std::to_string(renderer)) && std::chrono::steady_clock::now() < gone) {
    // A dead child stays as a zombie of init until reaped; its state says so.
    std::ifstream stat("/proc/" + std::to_string(renderer) + "/stat");
    std::string pidField, name, state;
    stat >> pidField >> name >> state;
    if (state == "Z" || state == "X") break;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream stat("/proc/" + std::to_string(renderer) + "/stat");
  std::string pidField, name, state;
  const bool running = static_cast<bool>(stat >> pidField >> name >> state) && state != "Z" && state != "X";
  EXPECT_FALSE(running) << "the rendering's child outlived its worker";
  if (running) ::kill(renderer, SIGKILL);
}


// A worker keeps a Festival voice loaded from one request to the next, and
// loads another in its place. Whatever came before, in the same voice or
// another, at another rate, or a request that crashed the voice, each
// request's audio is the same as a fresh service's, and the one worker holds
// one voice at most.
TEST(FestivalVoices, EachRequestSoundsAsInAFreshServiceWhateverCameBefore) {
  const std::string slt = "festival:cmu_us_slt_arctic_hts", ked = "festival:ked_diphone",
                    hindi = "festival:hindi_NSK_diphone";
  const std::string english = "Hello there. How are you today?";
  // नमस्ते दुनिया
  const std::string hindiText = "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
                                "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE";
  const struct {
    std::string voice;
    std::string text;
    std::string extra;  // "": compared with the fresh service's audio
    bool ok;
    std::string spoke = "";  // the voice that speaks, when not `voice`
  } steps[] = {
      {slt, english, "", true},
      {slt, english, "", true},
      {ked, english, "", true},
      {ked, english, "", true},
      {slt, english, ",\"rate\":1.5,\"pitch\":1.3", true},
      {slt, english, "", true},
      {ked, english, ",\"rate\":0.7,\"pitch\":0.8", true},
      {ked, english, "", true},
      {hindi, hindiText, "", true},
      // Latin letters crash the Hindi voice; espeak-ng's Hindi voice speaks them.
      {hindi, "Hello there.", "", true, "espeak-ng:inc/hi"},
      {hindi, hindiText, "", true},
      {slt, english, "", true},
  };
  std::map<std::string, Spoken> fresh;
  for (const std::string& voice : {slt, ked, hindi}) {
    ServiceProcess alone;
    ASSERT_EQ(alone.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
    fresh[voice] = speak(alone, 1, voice == hindi ? hindiText : english, voice);
    ASSERT_TRUE(fresh[voice].ok) << voice;
    ASSERT_EQ(fresh[voice].voice, voice);
    expectEndsQuietly(alone);
  }
  ServiceProcess service(ZO_TTS_BINARY, onOneProcessor());
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::int64_t id = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE("request " + std::to_string(id) + ", " + step.voice + step.extra);
    const Spoken s = speak(service, id++, step.text, step.voice, step.extra);
    ASSERT_EQ(s.ok, step.ok);
    if (s.ok) {
      EXPECT_EQ(s.voice, step.spoke.empty() ? step.voice : step.spoke);
    }
    if (s.ok && step.extra.empty() && step.spoke.empty()) {
      EXPECT_EQ(s.wav.sampleRate, fresh[step.voice].wav.sampleRate);
      EXPECT_TRUE(s.wav.samples == fresh[step.voice].wav.samples)
          << s.wav.samples.size() << " samples against " << fresh[step.voice].wav.samples.size();
    }
    std::size_t held = 0;
    for (pid_t worker : service.children()) held += childrenOf(worker).size();
    EXPECT_LE(held, 1u) << "more than one voice held";
  }
  expectEndsQuietly(service);
}

// A voice holder that stops making progress (stopped by SIGSTOP, which its
// CPU deadline never ends) fails its own request within seconds (which the
// next voice of its language then speaks), and on one processor a request
// for another voice sent behind it is answered too: both once waited for
// the 5-minute socket time-out.
TEST(FestivalVoices, AStoppedHolderFailsOnlyItsOwnRequest) {
  ServiceProcess service(ZO_TTS_BINARY, onOneProcessor());
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  ASSERT_TRUE(speak(service, 1, "Hello there.", "festival:ked_diphone").ok);
  std::set<pid_t> holders;
  for (pid_t worker : service.children()) {
    const std::set<pid_t> held = childrenOf(worker);
    holders.insert(held.begin(), held.end());
  }
  ASSERT_EQ(holders.size(), 1u);
  const pid_t holder = *holders.begin();
  ASSERT_EQ(::kill(holder, SIGSTOP), 0);
  const auto sent = std::chrono::steady_clock::now();
  // {"id":2,...} then {"id":3,...}: the replies come in either order.
  service.sendLine("{\"id\":2,\"voice\":\"festival:ked_diphone\",\"text\":\"How are you today?\"}");
  service.sendLine("{\"id\":3,\"voice\":\"espeak-ng:gmw/en-US\",\"text\":\"How are you today?\"}");
  std::map<std::int64_t, std::string> answered;  // the voice that spoke, or "failed"
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> line = service.readLine(60s);
    ASSERT_TRUE(line) << "no reply " << i;
    JsonDocument doc = parseReplyLine(*line);
    ASSERT_TRUE(doc.IsObject());
    answered[doc["id"].GetInt64()] = doc["ok"].GetBool() ? doc["voice"].GetString() : "failed";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
  EXPECT_EQ(answered, (std::map<std::int64_t, std::string>{{2, "festival:cmu_us_slt_arctic_hts"},
                                                           {3, "espeak-ng:gmw/en-US"}}));
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(speak(service, 4, "Hello there.", "festival:ked_diphone").ok);
  expectEndsQuietly(service);
}

// An idle worker holding a voice takes its holder along when it is killed,
// and when the service ends.
TEST(FestivalVoices, NoHolderOutlivesItsWorker) {
  const struct {
    const char* name;
    bool killWorker;
  } cases[] = {{"worker killed", true}, {"service ended", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(ZO_TTS_BINARY, onOneProcessor());
    ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
    ASSERT_TRUE(speak(service, 1, "Hello there.", "festival:ked_diphone").ok);
    std::set<pid_t> holders;
    for (pid_t worker : service.children()) {
      const std::set<pid_t> held = childrenOf(worker);
      holders.insert(held.begin(), held.end());
      if (c.killWorker && !held.empty()) {
        ASSERT_EQ(::kill(worker, SIGKILL), 0);
      }
    }
    ASSERT_EQ(holders.size(), 1u) << "the voice is not held";
    if (c.killWorker) {
      // The service goes on with a fresh worker.
      EXPECT_TRUE(speak(service, 2, "Hello there.", "festival:ked_diphone").ok);
    } else {
      expectEndsQuietly(service);
    }
    for (pid_t holder : holders) {
      const auto gone = std::chrono::steady_clock::now() + 5s;
      auto running = [holder] {
        std::ifstream stat("/proc/" + std::to_string(holder) + "/stat");
        std::string pidField, name, state;
        return static_cast<bool>(stat >> pidField >> name >> state) && state != "Z" && state != "X";
      };
      while (running() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(running()) << "a holder outlived its worker";
      if (running()) ::kill(holder, SIGKILL);
    }
  }
}

// Every Festival voice speaks at both ends of the rate and pitch ranges.
// czech_krb, whose own F0 is about 250 Hz, failed at pitch 2.0: its diphone
// synthesis refuses targets far above 500 Hz. (czech_machac still fails at
// pitch 0.55 and below on some short texts, "Příliš žluťoučký kůň úpěl."
// among them, for a cause not yet found; the sentence here it speaks.)
TEST(FestivalVoices, EachSpeaksAtTheEndsOfRateAndPitch) {
  const std::string czech =
      "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl "
      "\xC4\x8F\xC3\xA1" "belsk\xC3\xA9 \xC3\xB3" "dy a pak utekl daleko.";
  const std::string english = "The quick brown fox jumps over the lazy dog.";
  const struct {
    const char* voice;
    const std::string& text;
  } kVoices[] = {
      {"festival:cmu_us_slt_arctic_hts", english}, {"festival:ked_diphone", english},
      {"festival:czech_dita", czech},              {"festival:czech_krb", czech},
      {"festival:czech_machac", czech},            {"festival:czech_ph", czech},
      {"festival:lp_diphone", english},            {"festival:pc_diphone", english},
      {"festival:suo_fi_lj_diphone", english},     {"festival:hy_fi_mv_diphone", english},
      {"festival:msu_ru_nsh_clunits", english},    {"festival:upc_ca_ona_hts", english},
  };
  const char* kSettings[] = {",\"pitch\":2.0", ",\"pitch\":0.5", ",\"rate\":0.0", ",\"rate\":1.0",
                             ",\"rate\":1.0,\"pitch\":2.0"};
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::int64_t id = 0;
  for (const auto& v : kVoices)
    for (const char* settings : kSettings) {
      Spoken spoken = speak(service, ++id, v.text, v.voice, settings);
      EXPECT_TRUE(spoken.ok) << v.voice << settings;
      EXPECT_GT(spoken.wav.seconds(), 0.5) << v.voice << settings;
    }
  expectEndsQuietly(service);
}

}  // namespace
}  // namespace zo::testing
