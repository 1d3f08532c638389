// A voice that cannot say a text hands it to the next voice of its language,
// through the built service: each text a chosen voice fails on is answered
// with audio, by the voice the table names, the same every time, and that
// voice's audio is what it gives when asked for by name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  std::string voice;
  std::string wav;
  std::string error;
};

// Sends the lines at once and returns each reply by id.
std::map<std::int64_t, Answer> answersTo(ServiceProcess& service, const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  service.write(all);
  std::map<std::int64_t, Answer> answers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string> line = service.readLine(120s);
    if (!line) {
      ADD_FAILURE() << "no reply";
      break;
    }
    JsonDocument doc = parseReplyLine(*line);
    if (!doc.IsObject()) {
      ADD_FAILURE() << "not a reply: " << line->substr(0, 200);
      continue;
    }
    Answer& a = answers[doc["id"].GetInt64()];
    a.ok = doc["ok"].GetBool();
    if (doc.HasMember("voice")) a.voice = doc["voice"].GetString();
    if (doc.HasMember("wav")) a.wav = doc["wav"].GetString();
    if (doc.HasMember("error")) a.error = doc["error"].GetString();
  }
  return answers;
}

std::string requestLine(std::int64_t id, const std::string& text, const std::string& member,
                        const std::string& value) {
  // {"id":1,"text":"50%","lang":"ru"}
  return "{\"id\":" + std::to_string(id) + ",\"text\":" + jsonString(text) + ",\"" + member +
         "\":" + jsonString(value) + "}";
}

// About 320 bytes of Russian, two pieces for Festival; only the last
// sentence holds a word the Russian Festival voice fails on.
std::string longRussian() {
  std::string text;
  for (int i = 0; i < 5; ++i) text += "Поезд ушёл с вокзала рано утром. ";
  return text + "Скидка 50% на всё.";
}

// Festival's voices fail on these texts (their own rules, or their holder
// crashes on letters of another script); espeak-ng's voice of the language,
// or Festival's HTS voice for ked, speaks them.
TEST(VoiceFallback, TextsAVoiceFailsOnAreSpokenByTheNextVoiceOfTheLanguage) {
  static const struct {
    const char* text;
    const char* member;  // "lang" or "voice"
    const char* value;
    const char* spoke;
  } kCases[] = {
      {"50%", "lang", "ru", "espeak-ng:zle/ru"},
      {"3.5", "lang", "ru", "espeak-ng:zle/ru"},
      {"И т.д.", "lang", "ru", "espeak-ng:zle/ru"},
      {"Привет / мир.", "lang", "ru", "espeak-ng:zle/ru"},
      {"Привет ½.", "lang", "ru", "espeak-ng:zle/ru"},
      {"Цена 5 €.", "lang", "ru", "espeak-ng:zle/ru"},
      {"Привет. ... Пока.", "lang", "ru", "espeak-ng:zle/ru"},
      {"Costa 50%.", "lang", "it", "espeak-ng:roa/it"},
      {"Costa $5.", "lang", "it", "espeak-ng:roa/it"},
      {"Numero +1 (555).", "lang", "it", "espeak-ng:roa/it"},
      {"Costa 50%.", "voice", "festival:lp_diphone", "espeak-ng:roa/it"},
      {"Liz", "lang", "fi", "espeak-ng:urj/fi"},
      {"Liz", "voice", "festival:hy_fi_mv_diphone", "espeak-ng:urj/fi"},
      {"a", "lang", "mr", "espeak-ng:inc/mr"},
      {"One.", "lang", "hi-IN", "espeak-ng:inc/hi"},
      {"♪♪♪", "voice", "festival:ked_diphone", "festival:cmu_us_slt_arctic_hts"},
      {"Hello... ...", "voice", "festival:ked_diphone", "festival:cmu_us_slt_arctic_hts"},
      {"שלום. Hello.", "voice", "festival:ked_diphone", "festival:cmu_us_slt_arctic_hts"},
      {"中文. Hello.", "voice", "festival:ked_diphone", "festival:cmu_us_slt_arctic_hts"},
  };
  struct Row {
    std::string text, member, value, spoke;
  };
  std::vector<Row> rows;
  for (const auto& c : kCases) rows.push_back({c.text, c.member, c.value, c.spoke});
  // A long text of which one piece fails is spoken whole by the next voice.
  rows.push_back({longRussian(), "lang", "ru", "espeak-ng:zle/ru"});

  // Each request twice, and the voice that should speak it by name.
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const auto id = static_cast<std::int64_t>(3 * i);
    lines.push_back(requestLine(id, r.text, r.member, r.value));
    lines.push_back(requestLine(id + 1, r.text, r.member, r.value));
    lines.push_back(requestLine(id + 2, r.text, "voice", r.spoke));
  }
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::map<std::int64_t, Answer> answers = answersTo(service, lines);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const std::string what = r.value + ": " + r.text.substr(0, 40);
    const auto id = static_cast<std::int64_t>(3 * i);
    const Answer& first = answers[id];
    const Answer& again = answers[id + 1];
    const Answer& named = answers[id + 2];
    ASSERT_TRUE(named.ok) << what << ": the voice by name: " << named.error;
    EXPECT_TRUE(first.ok) << what << ": " << first.error;
    EXPECT_EQ(first.voice, r.spoke) << what;
    EXPECT_GT(first.wav.size(), 60u) << what;  // more than the WAV header
    EXPECT_TRUE(first.wav == named.wav) << what << ": not the audio of " << r.spoke;
    EXPECT_EQ(again.voice, first.voice) << what;
    EXPECT_TRUE(again.wav == first.wav) << what << ": another reply the second time";
  }
  expectEndsQuietly(service);
}

}  // namespace
}  // namespace zo::testing
