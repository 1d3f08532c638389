// The memory of the service and its workers, through a burst in Festival's
// largest voice.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRussianVoice = "festival:msu_ru_nsh_clunits";
constexpr const char* kRussianVoiceDir = "/usr/share/festival/voices/russian/msu_ru_nsh_clunits";

// The process and its descendants.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + entry->d_name + "/children");
      pid_t child;
      while (children >> child) tree.push_back(child);
    }
    ::closedir(dir);
  }
  return tree;
}

std::size_t pssKb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Pss:", 0) == 0) return std::stoull(line.substr(4));
  return 0;
}

std::size_t treePssKb(pid_t root) {
  std::size_t total = 0;
  for (pid_t p : processTree(root)) total += pssKb(p);
  return total;
}

// The processes of the tree whose own Pss is at least `kb`: with the
// Russian voice's units some 300 MB, the children that hold it (no other
// Festival voice comes near, and a worker alone holds a few MB).
std::size_t processesAbove(pid_t root, std::size_t kb) {
  std::size_t count = 0;
  for (pid_t p : processTree(root))
    if (pssKb(p) >= kb) ++count;
  return count;
}

const std::vector<std::string>& russianSentences() {
  static const std::vector<std::string> sentences = {
      "Утренний поезд отправился со станции на двенадцать минут позже расписания.",
      "Никто на платформе не удивился, потому что так было каждый день.",
      "Старые мосты в городе часто оказываются самыми прочными.",
      "Для хорошего хлеба нужны мука, вода, соль и немного терпения.",
      "Когда ветер подул с севера, лодки одна за другой вернулись в гавань.",
      "Библиотека закрывается в шесть часов, а по субботам работает до девяти.",
      "Весной река поднялась почти на три метра и затопила нижние улицы.",
      "Он всегда носил в кармане блокнот и записывал в него новые слова.",
      "Снег шёл всю ночь, и утром вся долина стала белой и тихой.",
      "Паром идёт через залив около полутора часов, если море спокойно.",
  };
  return sentences;
}

// Fifteen workers that each loaded the Russian voice held some 5 GB; the
// service keeps a burst in it within 1 GB, and lets its memory go once idle.
TEST(Memory, ABurstInFestivalsLargestVoiceStaysWithinAGigabyte) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "minutes of CPU and hundreds of MB per worker under a sanitizer";
#endif
  struct stat st;
  if (::stat(kRussianVoiceDir, &st) != 0) GTEST_SKIP() << "the Russian Festival voice is not installed";
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "too few processors for the pool to grow";

  ServiceProcess service;
  ASSERT_EQ(service.readLine(), std::optional<std::string>("__ZO_TTS__{\"ready\":true}\n"));
  const std::size_t idleKb = treePssKb(service.pid());

  const std::vector<std::string>& sentences = russianSentences();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peakKb{0};
  std::thread sampler([&] {
    while (!done) {
      peakKb = std::max<std::size_t>(peakKb, treePssKb(service.pid()));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string burst;
  // {"id":1,"text":"...","voice":"festival:msu_ru_nsh_clunits"}
  for (std::size_t i = 0; i < sentences.size(); ++i)
    burst += "{\"id\":" + std::to_string(i + 1) + ",\"text\":" + jsonString(sentences[i]) + ",\"voice\":\"" +
             kRussianVoice + "\"}\n";
  ASSERT_TRUE(service.write(burst));
  std::set<std::int64_t> answered;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    std::optional<std::string> line = service.readLine(180s);
    ASSERT_TRUE(line.has_value()) << "reply " << i << " missing";
    JsonDocument reply = parseReplyLine(*line);
    ASSERT_TRUE(reply.IsObject()) << line->substr(0, 120);
    EXPECT_TRUE(reply.HasMember("ok") && reply["ok"].IsTrue()) << line->substr(0, 120);
    if (reply.HasMember("id") && reply["id"].IsInt64()) answered.insert(reply["id"].GetInt64());
  }
  done = true;
  sampler.join();
  EXPECT_EQ(answered.size(), sentences.size());
  EXPECT_LE(peakKb.load(), 1024u * 1024u) << "peak Pss of the service and its workers, kB";

  // Idle again: a worker that holds a Festival voice is let go after 5 s.
  std::size_t settledKb = 0;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    settledKb = treePssKb(service.pid());
    if (settledKb <= idleKb + 50 * 1024) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LE(settledKb, idleKb + 50 * 1024) << "Pss 15 s after the burst, kB (idle at start " << idleKb << ")";
}

// A text of 1,984 characters in 113,584 bytes: 62 sentences of 30 letters
// that carry 30 combining marks each (a letter with its 30 marks is one
// character), so long that it is cut into the most pieces.
std::string markedText() {
  std::string marks;
  for (int i = 0; i < 30; ++i) marks += "\xcc\x81";  // U+0301
  std::string sentence = "A" + marks;
  for (int i = 1; i < 30; ++i) sentence += "a" + marks;
  std::string text;
  for (int i = 0; i < 62; ++i) text += (text.empty() ? "" : " ") + sentence + ".";
  return text;
}

// Long texts sent faster than they render: each was held once by every
// piece it was cut into and once more for its last part (300 requests took
// the service to 661 MB), and every line was read at once however many came.
// Each text is held once now, and reading pauses while the requests in
// flight hold more than a bound, so the host waits on its pipe instead.
TEST(Memory, LongTextsSentFasterThanTheyRenderAreHeldOnceAndBounded) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine hide what the service holds";
#endif
  static const struct {
    int requests;
    long boundKb;  // the service's peak resident size above its idle peak
  } kCases[] = {
      {300, 96 * 1024},   // 33 MB of text
      {1000, 96 * 1024},  // 111 MB of text
  };
  const std::string text = jsonString(markedText());
  for (const auto& c : kCases) {
    ServiceProcess service;
    ASSERT_EQ(service.readLine(), std::optional<std::string>("__ZO_TTS__{\"ready\":true}\n")) << c.requests;
    const long idleKb = peakResidentKb(service.pid());
    std::string burst;
    // {"id":1,"text":"aaa... .","voice":"flite:cmu_us_kal"}
    for (int i = 1; i <= c.requests; ++i)
      burst += "{\"id\":" + std::to_string(i) + ",\"text\":" + text + ",\"voice\":\"flite:cmu_us_kal\"}\n";
    std::atomic<bool> written{false}, stop{false};
    std::thread writer([&] {
      service.write(burst);
      written = true;
    });
    // The replies are read as they come, as a host reads them.
    std::thread reader([&] {
      while (!stop) service.readLine(50ms);
    });
    // Until every line has gone in, or for a few seconds of a host that
    // writes faster than the service renders.
    for (auto until = std::chrono::steady_clock::now() + 4s; !written && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    const long peakKb = peakResidentKb(service.pid());
    std::cout << c.requests << " requests of " << text.size() << " bytes: peak resident size " << peakKb / 1024
              << " MiB, " << idleKb / 1024 << " MiB idle\n";
    EXPECT_LE(peakKb - idleKb, c.boundKb) << c.requests << " requests, kB";
    stop = true;
    reader.join();
    // Ends the service; a write still waiting on the pipe then fails.
    service.closeStdout();
    ::kill(service.pid(), SIGKILL);
    writer.join();
  }
}

// The budget holds for a mix of voices too: paragraphs in the Russian voice
// and in the HTS voice, alternating and sent at once, once loaded the Russian
// voice in five workers side by side (the oldest job, after waiting, took a
// worker holding the HTS voice whatever the budget said).
TEST(Memory, AMixedFestivalBurstLoadsTheRussianVoiceOnlyWhereTheBudgetHasRoom) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "minutes of CPU and hundreds of MB per worker under a sanitizer";
#endif
  struct stat st;
  if (::stat(kRussianVoiceDir, &st) != 0) GTEST_SKIP() << "the Russian Festival voice is not installed";
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "too few processors for the pool to grow";

  ServiceProcess service;
  ASSERT_EQ(service.readLine(), std::optional<std::string>("__ZO_TTS__{\"ready\":true}\n"));
  const std::vector<std::string> english = {
      "The morning train left the station twelve minutes later than the timetable promised.",
      "Nobody on the platform seemed surprised, because the same thing had happened every day that week.",
      "Have you ever wondered why the oldest bridges in a city are often the ones that last the longest?",
      "A good recipe for bread needs only four things: flour, water, salt and a little patience.",
      "When the wind turned to the north, the fishing boats came back into the harbour one by one.",
      "The library closes at six on weekdays, but on Saturdays it stays open until nine in the evening.",
  };
  // A paragraph of 300 to 400 characters, from sentence `first` on.
  auto paragraph = [](const std::vector<std::string>& sentences, std::size_t first) {
    std::string text;
    for (std::size_t i = first; text.size() < 600; ++i) text += (text.empty() ? "" : " ") + sentences[i % sentences.size()];
    return text;
  };
  constexpr int kRequests = 8;
  std::string burst;
  // {"id":1,"text":"...","voice":"festival:msu_ru_nsh_clunits"}, then the HTS voice's, ...
  for (int i = 0; i < kRequests; ++i) {
    const bool russian = i % 2 == 0;
    const std::string text = russian ? paragraph(russianSentences(), i) : paragraph(english, i);
    burst += "{\"id\":" + std::to_string(i + 1) + ",\"text\":" + jsonString(text) + ",\"voice\":\"" +
             (russian ? kRussianVoice : "festival:cmu_us_slt_arctic_hts") + "\"}\n";
  }
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peakKb{0}, peakHolders{0};
  std::thread sampler([&] {
    while (!done) {
      peakKb = std::max<std::size_t>(peakKb, treePssKb(service.pid()));
      peakHolders = std::max<std::size_t>(peakHolders, processesAbove(service.pid(), 200 * 1024));
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(service.write(burst));
  std::set<std::int64_t> answered;
  for (int i = 0; i < kRequests; ++i) {
    std::optional<std::string> line = service.readLine(300s);
    if (!line) {
      ADD_FAILURE() << "reply " << i << " missing";
      break;
    }
    JsonDocument reply = parseReplyLine(*line);
    ASSERT_TRUE(reply.IsObject()) << line->substr(0, 120);
    EXPECT_TRUE(reply.HasMember("ok") && reply["ok"].IsTrue()) << line->substr(0, 120);
    if (reply.HasMember("id") && reply["id"].IsInt64()) answered.insert(reply["id"].GetInt64());
  }
  done = true;
  sampler.join();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
  // 768 MB, with room for a quarter of the voice's cost again, fits two.
  EXPECT_LE(peakHolders.load(), 2u) << "processes holding the Russian voice at once";
  EXPECT_LE(peakKb.load(), 1024u * 1024u) << "peak Pss of the service and its workers, kB";
}

}  // namespace
}  // namespace zo::testing
