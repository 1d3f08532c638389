// Cancel requests through the built service: a request stopped in flight
// gets one last reply, "cancelled", and nothing after it; no process works
// for it afterwards; what was not in flight is not touched; and the next
// request is answered as usual.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

std::string longText() {
  static const char* kSentences[] = {
      "The morning train left the station at 7:45, twelve minutes later than promised.",
      "Nobody on the platform seemed surprised, because it had happened all week.",
      "Have you ever wondered why the oldest bridges in a city last the longest?",
      "Engineers built with generous margins, partly from caution and partly from ignorance.",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < 1900; ++i) text += std::string(kSentences[i % 4]) + " ";
  text.pop_back();
  return text;
}

// Every descendant of `root`: the workers, and what they run.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> all;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (pid_t child : childrenOf(pid))
      if (all.insert(child).second) todo.push_back(child);
  }
  return all;
}

// Clock ticks of user and system time the processes have used; a process
// gone counts nothing.
long cpuTicks(const std::set<pid_t>& pids) {
  long ticks = 0;
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

JsonDocument next(ServiceProcess& service) {
  std::optional<std::string> line = service.readLine(60s);
  EXPECT_TRUE(line) << "no reply";
  return line ? parseReplyLine(*line) : JsonDocument();
}

std::string speak(int id, const std::string& voice, const std::string& text, bool stream) {
  return "{\"id\":" + std::to_string(id) + ",\"voice\":\"" + voice + "\",\"text\":\"" + text + "\"" +
         (stream ? ",\"stream\":true" : "") + "}";
}

// Each engine, streamed and not: cancelled while it renders, the request
// gets "cancelled" as its last reply; after it, the processes that rendered
// it use no processor; the next request is answered.
TEST(Cancel, StopsARequestInFlightAndEveryProcessWorkingForIt) {
  static const struct {
    const char* voice;
    bool stream;
    bool chapter = false;  // spoken in sections, two rendering at once
  } kCases[] = {
      {"espeak-ng:gmw/en-US", true},
      {"flite:cmu_us_slt", false},
      {"festival:cmu_us_slt_arctic_hts", false},
      {"festival:cmu_us_slt_arctic_hts", true},
      {"flite:cmu_us_slt", true, true},
  };
  std::string chapter = longText();
  while (chapter.size() < 6000) chapter += " " + longText();
  for (const auto& c : kCases) {
    const std::string text = c.chapter ? chapter : longText();
    ServiceProcess service;
    ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
    // Repeated: espeak-ng may finish a long text before a cancel reaches it.
    bool cancelled = false;
    for (int attempt = 0; attempt < 5 && !cancelled; ++attempt) {
      const int id = 10 + attempt;
      service.sendLine(speak(id, c.voice, text, c.stream));
      if (c.stream) {
        // The first part shows that rendering is under way.
        JsonDocument first = next(service);
        ASSERT_TRUE(first.IsObject() && first["ok"].GetBool()) << c.voice;
      } else {
        std::this_thread::sleep_for(30ms);
      }
      service.sendLine("{\"cmd\":\"cancel\",\"id\":" + std::to_string(id) + "}");
      for (;;) {
        JsonDocument reply = next(service);
        ASSERT_TRUE(reply.IsObject()) << c.voice;
        EXPECT_EQ(reply["id"].GetInt64(), id) << c.voice;
        if (!reply["ok"].GetBool()) {
          EXPECT_STREQ(reply["error"].GetString(), "cancelled") << c.voice;
          cancelled = true;
          break;
        }
        if (reply.HasMember("done") || !c.stream) break;  // finished first
      }
    }
    ASSERT_TRUE(cancelled) << c.voice << ": every rendering finished before its cancel";
    // Killed workers take a moment to go; then the ones left are idle.
    std::this_thread::sleep_for(50ms);
    const std::set<pid_t> left = descendants(service.pid());
    const long before = cpuTicks(left);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(cpuTicks(left) - before, 2) << c.voice << ": processes still work after the cancel";

    service.sendLine(speak(20, c.voice, "Next, please.", false));
    JsonDocument after = next(service);
    if (!after.IsObject()) {
      // The service ended: what it said on its way out tells why.
      service.waitExit(5s);
      FAIL() << c.voice << ": no reply after the cancel; the service's standard error: " << service.stderrText();
    }
    EXPECT_EQ(after["id"].GetInt64(), 20) << c.voice << ": a reply came after the cancelled one";
    EXPECT_TRUE(after["ok"].GetBool()) << c.voice;
  }
}

// The workers a cancel kills fail the jobs they had: that failure is never
// the request's reply. (Before the capture was closed first, a cancel after
// the first part got "synthesis failed" about one time in four.)
TEST(Cancel, TheLastReplyIsCancelledEveryTime) {
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  const std::string text = longText();
  int cancelled = 0;
  for (int id = 1; id <= 16; ++id) {
    service.sendLine("{\"id\":" + std::to_string(id) + ",\"voice\":\"espeak-ng:gmw/en-US\",\"rate\":0.0,\"text\":\"" +
                     text + "\",\"stream\":true}");
    JsonDocument first = next(service);
    ASSERT_TRUE(first.IsObject() && first["ok"].GetBool()) << id;
    service.sendLine("{\"cmd\":\"cancel\",\"id\":" + std::to_string(id) + "}");
    for (;;) {
      JsonDocument reply = next(service);
      ASSERT_TRUE(reply.IsObject()) << id;
      if (!reply["ok"].GetBool()) {
        EXPECT_STREQ(reply["error"].GetString(), "cancelled") << id;
        ++cancelled;
        break;
      }
      if (reply.HasMember("done")) break;
    }
  }
  EXPECT_GT(cancelled, 8) << "most of the renderings are still under way when their cancel comes";
}

// A cancel without an id stops every request in flight; one with an id
// that nothing has (or whose request was answered) changes nothing and
// gets no reply of its own.
TEST(Cancel, WithoutAnIdStopsEveryRequestAndUnknownIdsChangeNothing) {
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  service.sendLine(speak(1, "flite:cmu_us_slt", "Done before anything is cancelled.", false));
  JsonDocument answered = next(service);
  ASSERT_TRUE(answered.IsObject() && answered["ok"].GetBool());
  service.sendLine(R"({"cmd":"cancel","id":1})");
  service.sendLine(R"({"cmd":"cancel","id":99})");
  const std::string text = longText();
  service.sendLine(speak(2, "festival:cmu_us_slt_arctic_hts", text, false));
  service.sendLine(speak(3, "flite:cmu_us_slt", text, true));
  std::this_thread::sleep_for(30ms);
  service.sendLine(R"({"cmd":"cancel"})");
  std::set<std::int64_t> cancelled;
  while (cancelled.size() < 2) {
    JsonDocument reply = next(service);
    ASSERT_TRUE(reply.IsObject());
    if (reply["ok"].GetBool()) {
      EXPECT_EQ(reply["id"].GetInt64(), 3) << "only the streamed request has parts";
      EXPECT_FALSE(reply.HasMember("done")) << "the request finished before the cancel";
      continue;
    }
    EXPECT_STREQ(reply["error"].GetString(), "cancelled");
    EXPECT_TRUE(cancelled.insert(reply["id"].GetInt64()).second) << "two last replies";
  }
  EXPECT_EQ(cancelled, (std::set<std::int64_t>{2, 3}));
  service.sendLine(speak(4, "espeak-ng:gmw/en-US", "And on.", false));
  JsonDocument after = next(service);
  ASSERT_TRUE(after.IsObject());
  EXPECT_EQ(after["id"].GetInt64(), 4) << "a cancel got a reply of its own, or a request one after its last";
  EXPECT_TRUE(after["ok"].GetBool());
}

}  // namespace
}  // namespace zo::testing
