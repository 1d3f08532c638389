// The service started by a host with an odd process state: signals blocked
// or ignored, standard streams non-blocking or closed. Whatever it inherits,
// every reply arrives whole, the end of input ends it with status 0, a closed
// output ends it, and nothing reaches standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "audio_analysis.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

// What a host leaves behind, applied between fork and exec
// (async-signal-safe calls only).
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}
void ignoreSigchld() { ::signal(SIGCHLD, SIG_IGN); }
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
void nonBlockingInput() { setNonBlocking(STDIN_FILENO); }
void nonBlockingOutput() { setNonBlocking(STDOUT_FILENO); }
void everything() {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ignoreSigchld();
  nonBlockingInput();
  nonBlockingOutput();
}

static const struct {
  const char* name;
  void (*apply)();
} kHostStates[] = {
    {"SIGPIPE blocked", blockSigpipe},
    {"SIGCHLD ignored", ignoreSigchld},
    {"non-blocking standard input", nonBlockingInput},
    {"non-blocking standard output", nonBlockingOutput},
    {"every signal blocked, SIGPIPE and SIGCHLD ignored, both streams non-blocking", everything},
};

ServiceLaunch launchWith(void (*apply)()) {
  ServiceLaunch launch;
  launch.beforeExec = apply;
  return launch;
}

enum class Expect { kAudio, kFailure, kVoices, kInvalidText };

// Requests whose replies come to about 2.5 MB, more than the output pipe holds,
// written while the host is not yet reading: the writers find the pipe full.
// Among them an input that aborts espeak-ng, whose worker is replaced while
// others are alive.
std::map<std::int64_t, Expect> sendBatch(ServiceProcess& service) {
  // Under 200 bytes, so it is rendered whole, and every reply lasts as long.
  const std::string text = repeat("One more reply that fills the pipe, ", 5);
  std::map<std::int64_t, Expect> expected;
  std::string bytes;
  for (std::int64_t id = 1; id <= 4; ++id) {
    bytes += "{\"id\":" + std::to_string(id) + R"(,"voice":"espeak-ng:gmw/en-US","text":)" + jsonString(text) + "}\n";
    expected[id] = Expect::kAudio;
  }
  bytes += R"({"id":5,"voice":"espeak-ng:gmw/en-US","text":)" + jsonString(repeat("x . ", 120)) + "}\n";
  expected[5] = Expect::kFailure;
  bytes += "{\"id\":6,\"cmd\":\"voices\"}\n{\"id\":7,\"text\":\" \"}\n";
  expected[6] = Expect::kVoices;
  expected[7] = Expect::kInvalidText;
  service.write(bytes);
  return expected;
}

// A signal mask field of /proc/PID/status ("SigBlk", "SigIgn"): the main
// thread's, which every thread the service starts inherits.
std::uint64_t signalMask(pid_t pid, const std::string& field) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return ~std::uint64_t{0};
  char line[256];
  std::uint64_t mask = ~std::uint64_t{0};
  while (std::fgets(line, sizeof line, status) != nullptr) {
    std::string text(line);
    if (text.rfind(field + ":", 0) == 0) mask = std::stoull(text.substr(field.size() + 1), nullptr, 16);
  }
  std::fclose(status);
  return mask;
}

std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// The signal state the service needs, whatever it inherited. A worker that
// dies is waited for; with SIGCHLD ignored the kernel reaps it alone, and a
// wait for its status finds no child.
void expectSignalsRestored(const ServiceProcess& service, const char* name) {
  EXPECT_EQ(signalMask(service.pid(), "SigBlk"), 0u) << name << ": signals left blocked";
  EXPECT_EQ(signalMask(service.pid(), "SigIgn") & (bit(SIGPIPE) | bit(SIGCHLD)), 0u)
      << name << ": SIGPIPE or SIGCHLD left ignored";
}

void expectEveryReplyWholeAndACleanEnd(const char* name, void (*apply)()) {
  ServiceProcess service(ZO_TTS_BINARY, launchWith(apply));
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n") << name;
  // A non-blocking input finds nothing to read for a while.
  std::this_thread::sleep_for(200ms);
  std::map<std::int64_t, Expect> expected = sendBatch(service);
  std::this_thread::sleep_for(500ms);  // the replies pile up in the pipe
  double seconds = 0;  // the first audio reply's
  const std::size_t total = expected.size();
  while (!expected.empty()) {
    std::optional<std::string> line = service.readLine(20s);
    ASSERT_TRUE(line) << name << ": " << total - expected.size() << " of " << total << " replies came";
    JsonDocument reply = parseReplyLine(*line);
    ASSERT_TRUE(reply.IsObject()) << name << ": not a whole reply line: " << line->substr(0, 100);
    auto it = expected.find(reply["id"].GetInt64());
    ASSERT_NE(it, expected.end()) << name << ": an unexpected or repeated reply: " << line->substr(0, 100);
    const bool ok = reply["ok"].GetBool();
    switch (it->second) {
      case Expect::kAudio: {
        ASSERT_TRUE(ok) << name << ": " << line->substr(0, 100);
        std::optional<std::string> bytes = decodeBase64(reply["wav"].GetString());
        std::optional<Wav> parsed = bytes ? parseWav(*bytes) : std::nullopt;
        ASSERT_TRUE(parsed) << name << ": not a WAV";
        // Whole: a WAV whose data is all there, as long as the others (a
        // worker's earlier renderings can move espeak-ng's by a few samples).
        EXPECT_GT(parsed->seconds(), 5.0) << name;
        if (seconds == 0) seconds = parsed->seconds();
        EXPECT_NEAR(parsed->seconds(), seconds, 0.01 * seconds) << name;
        break;
      }
      case Expect::kFailure:
        EXPECT_FALSE(ok) << name;
        EXPECT_STREQ(reply["error"].GetString(), "synthesis failed") << name;
        break;
      case Expect::kVoices:
        EXPECT_TRUE(ok && reply["voices"].IsArray() && reply["voices"].Size() > 100) << name;
        break;
      case Expect::kInvalidText:
        EXPECT_STREQ(reply["error"].GetString(), "invalid text") << name;
        break;
    }
    expected.erase(it);
  }
  // Read while the main thread waits for work (starting a thread, it blocks
  // every signal for a moment).
  expectSignalsRestored(service, name);
  std::set<pid_t> workers = service.children();
  service.closeStdin();
  EXPECT_EQ(service.waitExit(10s), std::optional<int>(0))
      << name << ": still running, or ended by signal " << service.terminatingSignal();
  EXPECT_EQ(service.readLine(1s), std::nullopt) << name << ": a reply after the last one";
  EXPECT_EQ(service.stderrText(), "") << name;
  EXPECT_TRUE(allGone(workers)) << name << ": a worker outlived the service";
}

void expectEndWhenStdoutCloses(const char* name, void (*apply)()) {
  ServiceProcess service(ZO_TTS_BINARY, launchWith(apply));
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n") << name;
  sendBatch(service);
  ASSERT_TRUE(service.readLine(20s)) << name;
  std::set<pid_t> workers = service.children();
  service.closeStdout();
  // The host keeps the input open and goes on asking: the next reply finds
  // the output closed, and that alone must end the service.
  sendBatch(service);
  std::optional<int> status = service.waitExit(10s);
  EXPECT_TRUE(status == std::optional<int>(0) || service.terminatingSignal() == SIGPIPE)
      << name << ": still running, or ended by signal " << service.terminatingSignal();
  EXPECT_EQ(service.stderrText(), "") << name;
  EXPECT_TRUE(allGone(workers)) << name << ": a worker outlived the service";
}

TEST(HostProcessState, EveryReplyArrivesWholeAndEndOfInputExitsZero) {
  becomeSubreaper();
  for (const auto& c : kHostStates) expectEveryReplyWholeAndACleanEnd(c.name, c.apply);
}

TEST(HostProcessState, ClosingStandardOutputEndsTheService) {
  becomeSubreaper();
  for (const auto& c : kHostStates) expectEndWhenStdoutCloses(c.name, c.apply);
}

// A host that starts the service with a standard stream closed: no
// descriptor the service opens may take its place. A closed input is an
// input at its end.
TEST(HostProcessState, ClosedStandardInputIsTheEndOfInput) {
  becomeSubreaper();
  ServiceProcess service(ZO_TTS_BINARY, launchWith([] { ::close(STDIN_FILENO); }));
  EXPECT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  EXPECT_EQ(service.waitExit(10s), std::optional<int>(0))
      << "still running, or ended by signal " << service.terminatingSignal();
  EXPECT_EQ(service.stderrText(), "");
  EXPECT_TRUE(noChildrenLeft()) << "a worker outlived the service";
}

}  // namespace
}  // namespace zo::testing
