// The same request gives the same audio, byte for byte: sent alone or in a
// burst with others, to a fresh service or to one that has rendered other
// voices, settings and texts, cut into pieces or not, on one processor or on
// many. espeak-ng's wave generator carries its pitch flutter and phase over
// from one rendering to the next, unless its state is put back; flite's
// statistical voices draw on rand(); and the pieces of a long text once
// depended on how many workers were free.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"
#include "thread_sanitizer.h"

namespace zo::testing {
namespace {

// About 600 characters: cut into four pieces (two for espeak-ng).
std::string pieceText() {
  std::string text;
  for (const char* sentence :
       {"The morning train left the station at 7:45, twelve minutes late.",
        "Nobody on the platform seemed surprised, because it had happened all week.",
        "Have you ever wondered why the oldest bridges last the longest?",
        "Engineers built them with generous margins, from caution and from ignorance.",
        "A good loaf of bread needs only flour, water, salt and a little patience.",
        "She counted 248 steps from the bottom of the tower to the window at the top.",
        "When the wind turned north, the boats came back into the harbour one by one.",
        "The library closes at six on weekdays, but it stays open late on Saturdays."})
    text += std::string(sentence) + " ";
  return text;
}

std::string requestLine(int id, const std::string& voice, const std::string& text, const std::string& extra = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"voice":")" + voice + R"(","text":")" + text + "\"" + extra + "}";
}

// Sends the lines at once and returns each reply's "wav" by id ("" for a
// reply without audio).
std::map<int, std::string> wavsOf(ServiceProcess& service, const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  service.write(all);
  std::map<int, std::string> wavs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string> line = service.readLine(std::chrono::seconds(300));
    if (!line) {
      ADD_FAILURE() << "no reply";
      break;
    }
    JsonDocument doc = parseReplyLine(*line);
    const int id = static_cast<int>(doc["id"].GetInt64());
    wavs[id] = doc.HasMember("wav") ? doc["wav"].GetString() : "";
  }
  return wavs;
}

std::string wavOf(ServiceProcess& service, const std::string& line) { return wavsOf(service, {line})[0]; }

TEST(SameRequestSameAudio, AloneInABurstFreshAndWarmOnOneProcessorOrMany) {
#ifdef ZO_THREAD_SANITIZER_BUILD
  // What this checks runs in the single-threaded worker and its children;
  // the service's threads are ThreadSanitizer's in the other tests, and a
  // minute of this one on two processors adds nothing to them.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  static const struct {
    const char* voice;
    const char* extra;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", ""},
      {"espeak-ng:roa/es", R"(,"rate":0.7,"pitch":1.4)"},
      // English words make the Russian voice load a second language's
      // translator, which its state does not hold (a Greek word among the
      // others loads another one in its place).
      {"espeak-ng:zle/ru", ""},
      {"flite:cmu_us_slt", ""},
      {"flite:cmu_us_awb", R"(,"rate":1.3)"},
      {"flite:cmu_us_kal16", ""},
      {"festival:cmu_us_slt_arctic_hts", ""},
      {"festival:ked_diphone", R"(,"sampleRate":16000)"},
  };
  // What the services render between the requests compared: other voices of
  // each engine, other settings, and the same voice with another text.
  const std::vector<std::string> others = {
      requestLine(0, "espeak-ng:gmw/en-US", "Something else entirely, 123 and more!", R"(,"pitch":0.6)"),
      requestLine(0, "espeak-ng:gmw/de", "Guten Abend, wie geht es Ihnen heute?"),
      requestLine(0, "espeak-ng:zle/ru", "Слово λόγος по-гречески, и hello по-английски."),
      requestLine(0, "flite:cmu_us_rms", "Something else entirely, 123 and more!", R"(,"rate":0.6)"),
      requestLine(0, "festival:ked_diphone", "Something else entirely."),
  };
  const std::string shortText = "Have you ever wondered why the oldest bridges in a city last the longest?";
  const std::string longText = pieceText();
  ASSERT_GE(longText.size(), 500u);
  for (const auto& c : kCases) {
#ifdef ZO_SANITIZER_BUILD
    // One voice of each engine that carries state over (and the Russian one,
    // whose second translator is memory a sanitizer watches) is enough to
    // check the state put back and the seeding under a sanitizer, where
    // every rendering is slow (the whole table took two minutes on two
    // processors).
    if (std::string(c.voice) != "espeak-ng:gmw/en-US" && std::string(c.voice) != "espeak-ng:zle/ru" &&
        std::string(c.voice) != "flite:cmu_us_slt")
      continue;
#endif
    for (const std::string& text : {shortText, longText}) {
      SCOPED_TRACE(std::string(c.voice) + c.extra + (text == longText ? ", in pieces" : ", whole"));
      const std::string request = requestLine(0, c.voice, text, c.extra);
      ServiceProcess service;
      ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
      const std::string fresh = wavOf(service, request);
      ASSERT_FALSE(fresh.empty()) << "no audio";

      for (std::size_t i = 0; i < others.size(); ++i) {
        SCOPED_TRACE("after " + others[i]);
        wavOf(service, others[i]);
        EXPECT_TRUE(wavOf(service, request) == fresh) << "a warm service";
      }

      // Four of the request and the others, all at once.
      std::vector<std::string> burst;
      for (int id = 1; id <= 4; ++id) {
        burst.push_back(requestLine(id, c.voice, text, c.extra));
        burst.push_back(others[id - 1]);
      }
      std::map<int, std::string> wavs = wavsOf(service, burst);
      for (int id = 1; id <= 4; ++id) EXPECT_TRUE(wavs[id] == fresh) << "request " << id << " of a burst";
      expectEndsQuietly(service);

      ServiceProcess alone(ZO_TTS_BINARY, onOneProcessor());
      ASSERT_EQ(alone.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
      EXPECT_TRUE(wavOf(alone, request) == fresh) << "a service with one worker";
      expectEndsQuietly(alone);
    }
  }
}

}  // namespace
}  // namespace zo::testing
