// A flood of mixed request lines through the built service, as fast as the
// pipe takes them, and the ways a host can stop in the middle of one: every
// request that should be answered is answered exactly once with a whole reply
// line, memory stays bounded, and the service ends cleanly with no worker
// left behind.
//
// ZO_FLOOD_LINES sets the flood's size (default 10000); the sanitizer builds
// run a smaller one, as they are many times slower.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "audio_analysis.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Expect {
  kVoices,       // the voices reply
  kInvalidText,  // {"ok":false,"error":"invalid text"}
  kNoReply,      // not a request: nothing comes back
  kAudio,        // {"ok":true,"wav":...}
  kFailure,      // an input that aborts espeak-ng: {"ok":false,"error":"synthesis failed"}
};

struct Line {
  std::string text;
  Expect expect;
  std::int64_t id = 0;
  std::string voice;  // the voice the reply must name, when a voice was asked for
};

std::size_t floodSize() {
  const char* lines = std::getenv("ZO_FLOOD_LINES");
  return lines != nullptr && std::atol(lines) > 0 ? static_cast<std::size_t>(std::atol(lines)) : 10000;
}

// A fixed mix, shuffled with a fixed seed: per 100 lines about 5 voices
// commands, 20 unusable texts, 20 lines that are not requests, 50 short and
// 5 long speak requests over both engines; one line in 500 aborts espeak-ng.
std::vector<Line> floodLines(std::size_t count) {
  static const char* const kInvalid[] = {
      R"("text":"")", R"("text":"   \n\t ")", R"("text":7)", R"("text":null)", R"("lang":"en-US")",
      R"("text":["a"])"};
  static const char* const kNotRequests[] = {
      "", "hello", "[1,2,3]", "\"text\"", "42", R"({"id":900000001,"text":"unterminated)",
      R"({"id":900000002,"text":"a"} trailing)", "{\"id\":900000003,\"text\":\"nul\x01\"}x", "}{",
      "\xff\xfe{\"id\":900000004}"};
  struct Voice {
    const char* id;
    const char* text;
  };
  // Mostly espeak-ng and flite's fast diphone voices; slt for the
  // statistical parametric path.
  static const Voice kShort[] = {
      {"espeak-ng:gmw/en-US", "Hello there, how are you today?"},
      {"espeak-ng:roa/fr", "Bonjour, comment allez-vous ?"},
      {"espeak-ng:gmw/de", "Guten Tag, wie geht es Ihnen?"},
      {"espeak-ng:roa/es", "Hola, buenos d\xc3\xad" "as."},
      {"flite:cmu_us_kal", "Short and quick."},
      {"flite:cmu_us_kal16", "A short sentence."},
      {"flite:cmu_us_slt", "Hi."},
  };
  const std::string longText = repeat("This sentence is part of a long request. ", 10);
  const std::string crashes[] = {repeat("x . ", 120), repeat("\xc3\xa9 . ", 60), repeat("s'", 80)};

  std::mt19937 random(20240611);
  std::vector<Line> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Line line;
    line.id = static_cast<std::int64_t>(i + 1);
    const std::string id = "{\"id\":" + std::to_string(line.id) + ",";
    unsigned roll = random() % 100;
    if (i % 500 == 499) {
      line.expect = Expect::kFailure;
      line.text = id + R"("voice":"espeak-ng:gmw/en-US","text":)" + jsonString(crashes[i / 500 % 3]) + "}";
    } else if (roll < 5) {
      line.expect = Expect::kVoices;
      line.text = id + R"("cmd":"voices"})";
    } else if (roll < 25) {
      line.expect = Expect::kInvalidText;
      line.text = id + kInvalid[random() % std::size(kInvalid)] + "}";
      if (roll == 24) line.text = id + "\"text\":" + jsonString(repeat("a", 2001)) + "}";
    } else if (roll < 45) {
      line.expect = Expect::kNoReply;
      line.id = 0;
      line.text = kNotRequests[random() % std::size(kNotRequests)];
    } else if (roll < 95) {
      const Voice& v = kShort[random() % std::size(kShort)];
      line.expect = Expect::kAudio;
      line.voice = v.id;
      line.text = id + "\"voice\":\"" + v.id + "\",\"text\":" + jsonString(v.text) + "}";
    } else {
      line.expect = Expect::kAudio;
      line.voice = roll % 2 ? "espeak-ng:gmw/en-US" : "flite:cmu_us_kal";
      line.text = id + "\"voice\":\"" + line.voice + "\",\"rate\":1.0,\"text\":" + jsonString(longText) + "}";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string joined(const std::vector<Line>& lines, std::size_t from, std::size_t to) {
  std::string bytes;
  for (std::size_t i = from; i < to; ++i) bytes += lines[i].text + "\n";
  return bytes;
}

// Writes the first 1/`firstPart` of `lines`, reads `replies` replies, then
// closes the service's standard output and writes the rest, keeping its
// input open: the closed output alone must end the service (exit 0 or
// SIGPIPE), silently and with every worker gone.
void expectEndWhenStdoutCloses(ServiceProcess& service, const std::vector<Line>& lines,
                               std::size_t firstPart, int replies) {
  ASSERT_TRUE(service.write(joined(lines, 0, lines.size() / firstPart)));
  for (int i = 0; i < replies; ++i) ASSERT_TRUE(service.readLine(60s));
  std::set<pid_t> workers = service.children();
  service.closeStdout();
  // The host goes on writing; the service may be gone before it is done.
  service.write(joined(lines, lines.size() / firstPart, lines.size()));
  std::optional<int> status = service.waitExit(30s);
  EXPECT_TRUE(status == std::optional<int>(0) || service.terminatingSignal() == SIGPIPE)
      << "still running, or ended by signal " << service.terminatingSignal();
  EXPECT_TRUE(allGone(workers));
  EXPECT_TRUE(noChildrenLeft()) << "a worker outlived the service";
  EXPECT_EQ(service.stderrText(), "");
}

// Samples the peak resident memory of the service and its workers while it
// runs: the service's VmHWM plus that of each worker alive at the sample.
class MemorySampler {
 public:
  explicit MemorySampler(const ServiceProcess& service)
      : thread_([this, &service] {
          while (!stop_) {
            long service_kb = peakResidentKb(service.pid());
            long total = service_kb;
            long worker = 0;
            for (pid_t child : service.children()) {
              long kb = peakResidentKb(child);
              total += kb;
              worker = std::max(worker, kb);
            }
            serviceKb_ = std::max(serviceKb_.load(), service_kb);
            workerKb_ = std::max(workerKb_.load(), worker);
            totalKb_ = std::max(totalKb_.load(), total);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~MemorySampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long serviceKb() const { return serviceKb_; }
  long workerKb() const { return workerKb_; }
  long totalKb() const { return totalKb_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> serviceKb_{0}, workerKb_{0}, totalKb_{0};
  std::thread thread_;
};

class FloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override { ASSERT_EQ(service_.readBytes(25), "__ZO_TTS__{\"ready\":true}\n"); }

  ServiceProcess service_;
};

TEST_F(FloodTest, EveryRequestIsAnsweredOnceAndTheServiceExitsClean) {
  const std::vector<Line> lines = floodLines(floodSize());
  std::map<std::int64_t, const Line*> expected;
  for (const Line& line : lines)
    if (line.expect != Expect::kNoReply) expected[line.id] = &line;

  auto start = Clock::now();
  MemorySampler memory(service_);
  std::thread writer([this, &lines] { EXPECT_TRUE(service_.write(joined(lines, 0, lines.size()))); });

  std::map<std::int64_t, int> answers;
  std::size_t voiceCount = 0, replies = 0, outputBytes = 0;
  while (answers.size() < expected.size()) {
    std::optional<std::string> text = service_.readLine(120s);
    if (!text) {
      ADD_FAILURE() << "no reply for 120 s; " << answers.size() << " of " << expected.size() << " answered";
      break;
    }
    ++replies;
    outputBytes += text->size();
    JsonDocument reply = parseReplyLine(*text);
    ASSERT_TRUE(reply.IsObject()) << "not a whole reply line: " << text->substr(0, 200);
    ASSERT_TRUE(reply.HasMember("id") && reply["id"].IsInt64() && reply.HasMember("ok"));
    const std::int64_t id = reply["id"].GetInt64();
    auto it = expected.find(id);
    ASSERT_NE(it, expected.end()) << "a reply to no request: " << text->substr(0, 200);
    ASSERT_EQ(++answers[id], 1) << "id " << id << " answered twice";
    const Line& line = *it->second;
    const bool ok = reply["ok"].GetBool();
    switch (line.expect) {
      case Expect::kVoices:
        ASSERT_TRUE(ok && reply.HasMember("voices") && reply["voices"].IsArray()) << line.text;
        if (voiceCount == 0) voiceCount = reply["voices"].Size();
        EXPECT_EQ(reply["voices"].Size(), voiceCount) << line.text;
        break;
      case Expect::kInvalidText:
        EXPECT_FALSE(ok) << line.text;
        EXPECT_STREQ(reply["error"].GetString(), "invalid text") << line.text;
        break;
      case Expect::kFailure:
        EXPECT_FALSE(ok) << line.text;
        EXPECT_STREQ(reply["error"].GetString(), "synthesis failed") << line.text;
        break;
      case Expect::kAudio: {
        ASSERT_TRUE(ok) << line.text << " -> " << text->substr(0, 200);
        EXPECT_EQ(reply["voice"].GetString(), line.voice) << line.text;
        std::optional<std::string> bytes = decodeBase64(reply["wav"].GetString());
        std::optional<Wav> wav = bytes ? parseWav(*bytes) : std::nullopt;
        ASSERT_TRUE(wav) << "not a 16-bit mono WAV: " << line.text;
        EXPECT_GT(wav->samples.size(), 1000u) << line.text;
        break;
      }
      case Expect::kNoReply:
        break;
    }
  }
  writer.join();
  auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GT(voiceCount, 100u);
  EXPECT_EQ(service_.zombieChildren(), std::set<pid_t>());

  std::set<pid_t> workers = service_.children();
  memory.stop();
  service_.closeStdin();
  EXPECT_EQ(service_.waitExit(10s), std::optional<int>(0));
  EXPECT_EQ(service_.readLine(1s), std::nullopt) << "a reply after the last request was answered";
  EXPECT_TRUE(allGone(workers));
  EXPECT_TRUE(noChildrenLeft()) << "a worker outlived the service";
  EXPECT_EQ(service_.stderrText(), "");

  std::cout << "flood: " << lines.size() << " lines, " << expected.size() << " requests, " << replies
            << " replies (" << outputBytes / (1 << 20) << " MiB) in " << seconds
            << " s; peak VmHWM: service " << memory.serviceKb() / 1024 << " MiB, largest worker "
            << memory.workerKb() / 1024 << " MiB, service plus workers " << memory.totalKb() / 1024
            << " MiB\n";
  RecordProperty("peak_kb", std::to_string(memory.totalKb()));
  // Requests are read far faster than they are rendered, so all of them wait
  // in the service at once: their memory is bounded by their size (a few
  // MiB), not by the replies still to come. The bound is generous; a service
  // that kept replies or renderings around would pass it within the flood.
#ifndef ZO_SANITIZER_BUILD
  // (A sanitizer's shadow memory and quarantine say nothing about the
  // service's own, so the sanitizer builds only report the figures.)
  EXPECT_LT(memory.serviceKb(), 256 * 1024);
  EXPECT_LT(memory.workerKb(), 128 * 1024);
#endif
}

// Reads and discards standard output until told to stop, so that the host
// end never blocks the service; counts whole lines and bytes.
class Drain {
 public:
  explicit Drain(ServiceProcess& service)
      : thread_([this, &service] {
          while (!stop_) {
            std::optional<std::string> line = service.readLine(100ms);
            if (!line) continue;
            ++lines_;
            if (parseReplyLine(*line).IsNull()) ++broken_;
          }
        }) {}
  ~Drain() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int lines() const { return lines_; }
  int broken() const { return broken_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> lines_{0}, broken_{0};
  std::thread thread_;
};

TEST_F(FloodTest, EndOfInputInTheMiddleExitsAtOnce) {
  const std::vector<Line> lines = floodLines(floodSize());
  Drain drain(service_);
  ASSERT_TRUE(service_.write(joined(lines, 0, lines.size() / 2)));
  std::this_thread::sleep_for(300ms);  // renderings are under way and queued
  std::set<pid_t> workers = service_.children();
  EXPECT_FALSE(workers.empty());
  service_.closeStdin();
  // Generous for "at once": the queued renderings would take far longer.
  EXPECT_EQ(service_.waitExit(5s), std::optional<int>(0));
  drain.stop();
  EXPECT_EQ(drain.broken(), 0) << "a reply line cut short at exit";
  EXPECT_TRUE(allGone(workers));
  EXPECT_TRUE(noChildrenLeft()) << "a worker outlived the service";
  EXPECT_EQ(service_.stderrText(), "");
}

// A host that stops reading and then closes standard input: replies fill the
// output pipe and a writer blocks on it; the end of input must still end the
// service.
TEST_F(FloodTest, EndOfInputWhileTheHostReadsNothingExitsAtOnce) {
  const std::string longText = repeat("Nobody reads this reply. ", 60);
  std::string bytes;
  for (int id = 1; id <= 40; ++id)
    bytes += "{\"id\":" + std::to_string(id) + R"(,"voice":"espeak-ng:gmw/en-US","text":")" + longText + "\"}\n";
  ASSERT_TRUE(service_.write(bytes));
  // Each reply is about a megabyte: long before this the pipe is full.
  std::this_thread::sleep_for(3s);
  // Lines the request loop answers itself come after: their replies cannot
  // be written either, and must not keep the loop from the end of input.
  ASSERT_TRUE(service_.write("{\"id\":41,\"cmd\":\"voices\"}\n{\"id\":42,\"text\":\"\"}\n"));
  std::this_thread::sleep_for(200ms);
  std::set<pid_t> workers = service_.children();
  service_.closeStdin();
  EXPECT_EQ(service_.waitExit(5s), std::optional<int>(0));
  EXPECT_TRUE(allGone(workers));
  EXPECT_TRUE(noChildrenLeft()) << "a worker outlived the service";
  EXPECT_EQ(service_.stderrText(), "");
}

// A host that closes standard input while a long reply is being written and
// reads that reply slowly: the line is finished, however long it takes, as
// long as the host keeps taking it.
std::string longRequest() {
  // 1,998 characters: a reply of several megabytes.
  return R"({"id":1,"voice":"espeak-ng:gmw/en-US","text":")" + repeat("This reply is read slowly. ", 74) + "\"}\n";
}

TEST_F(FloodTest, EndOfInputFinishesALongReplyForAHostThatReadsSlowly) {
  ASSERT_TRUE(service_.write(longRequest()));
  std::string line = service_.readBytes(1 << 16, 60s);
  ASSERT_EQ(line.size(), 1u << 16) << "the reply did not start";
  service_.closeStdin();
  // 64 KiB every 20 ms, about 3 MB/s, with a pause of half a second on the way.
  auto start = Clock::now();
  for (int chunks = 1; line.back() != '\n'; ++chunks) {
    std::string chunk = service_.readBytes(1 << 16, 5s);
    if (chunk.empty()) break;
    line += chunk;
    std::this_thread::sleep_for(chunks == 40 ? 500ms : 20ms);
  }
  auto reading = Clock::now() - start;
  EXPECT_GT(reading, 2s) << "read too fast to show anything";
  EXPECT_EQ(line.back(), '\n') << "the line was cut after " << line.size() << " bytes";
  JsonDocument reply = parseReplyLine(line);
  ASSERT_TRUE(reply.IsObject()) << "not a whole reply line";
  ASSERT_TRUE(reply["ok"].GetBool());
  std::optional<std::string> bytes = decodeBase64(reply["wav"].GetString());
  std::optional<Wav> wav = bytes ? parseWav(*bytes) : std::nullopt;
  ASSERT_TRUE(wav) << "not a WAV";
  EXPECT_GT(wav->seconds(), 60.0);
  EXPECT_EQ(service_.waitExit(10s), std::optional<int>(0));
  EXPECT_EQ(service_.stderrText(), "");
}

// The same host stops reading in the middle of the line: the service gives
// the line up and ends about a second later.
TEST_F(FloodTest, EndOfInputGivesUpALongReplyTheHostStopsReading) {
  ASSERT_TRUE(service_.write(longRequest()));
  ASSERT_EQ(service_.readBytes(1 << 16, 60s).size(), 1u << 16) << "the reply did not start";
  service_.closeStdin();
  for (int chunks = 0; chunks < 16; ++chunks) {
    ASSERT_EQ(service_.readBytes(1 << 16, 5s).size(), 1u << 16);
    std::this_thread::sleep_for(20ms);
  }
  auto stopped = Clock::now();
  EXPECT_EQ(service_.waitExit(10s), std::optional<int>(0));
  EXPECT_LT(Clock::now() - stopped, 3s) << "the service waited on for a host that reads nothing";
  EXPECT_EQ(service_.stderrText(), "");
}

// A host that closes the service's standard output mid-flood: the next reply
// raises SIGPIPE, which ends the service; nothing may keep it alive, and no
// worker may outlive it.
TEST_F(FloodTest, HostClosingStdoutEndsTheServiceWithoutOrphans) {
  expectEndWhenStdoutCloses(service_, floodLines(floodSize()), 10, 20);
}

// The same from a host that ignores SIGPIPE itself: the service inherits the
// ignored signal, and must still end rather than render on into a closed pipe
// for as long as its input stays open.
TEST(FloodFromAHostIgnoringSigpipe, ClosingStdoutStillEndsTheService) {
  becomeSubreaper();
  ServiceProcess service(ZO_TTS_BINARY, true);
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  expectEndWhenStdoutCloses(service, floodLines(floodSize() / 10), 2, 10);
}

}  // namespace
}  // namespace zo::testing
