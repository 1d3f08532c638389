// Request lines far longer than any request, sent to the built service: each
// is answered as its short form would be, while the service holds no more
// than a request needs, also under an address-space limit far below the
// line's length.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "reply_json.h"
#include "quiet_end.h"
#include "service_process.h"

namespace zo::testing {
namespace {

// Hundreds of megabytes through a pipe, and an address-space limit, are for
// the plain build; under a sanitizer the lines are shorter, and only their
// replies are checked.
#ifdef ZO_SANITIZER_BUILD
constexpr std::size_t kLongBytes = 8'000'000;
#else
constexpr std::size_t kLongBytes = 100'000'000;
#endif

// The service's peak resident set over the long lines. Held whole, the
// first line alone took it to 367 MB and all of them to 655 MB; read in
// pieces, the loop holds a few megabytes for a line (its buffer of at most
// 1.6 MB and what it keeps of the line), and the service, short renderings
// included, peaks near 8 MB.
[[maybe_unused]] constexpr long kPeakBoundKb = 64 * 1024;

// Writes `head`, `fill` repeated to `count` bytes (rounded down to whole
// repeats), `tail` and a line feed, a megabyte at a time, without building
// the line.
bool sendLongLine(ServiceProcess& service, std::string_view head, std::string_view fill,
                  std::size_t count, std::string_view tail) {
  std::string chunk;
  while (chunk.size() + fill.size() <= (1 << 20)) chunk += fill;
  if (!service.write(head)) return false;
  for (std::size_t left = count - count % fill.size(); left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    if (!service.write(std::string_view(chunk).substr(0, n))) return false;
    left -= n;
  }
  return service.write(std::string(tail) + "\n");
}

JsonDocument nextReply(ServiceProcess& service) {
  const std::optional<std::string> line = service.readLine(std::chrono::seconds(60));
  EXPECT_TRUE(line) << "no reply line";
  return line ? parseReplyLine(*line) : JsonDocument();
}

struct LongLine {
  std::string_view label;
  std::string head;
  std::string_view fill;
  std::string tail;
  std::int64_t id;
  bool spoken;  // else "invalid text"
};

void expectAnswered(ServiceProcess& service, const LongLine& line, std::size_t count) {
  ASSERT_TRUE(sendLongLine(service, line.head, line.fill, count, line.tail)) << line.label;
  const JsonDocument reply = nextReply(service);
  ASSERT_TRUE(reply.IsObject()) << line.label;
  ASSERT_TRUE(reply.HasMember("id") && reply["id"].IsInt64()) << line.label;
  EXPECT_EQ(reply["id"].GetInt64(), line.id) << line.label;
  ASSERT_TRUE(reply.HasMember("ok") && reply["ok"].IsBool()) << line.label;
  EXPECT_EQ(reply["ok"].GetBool(), line.spoken) << line.label;
  if (line.spoken) {
    ASSERT_TRUE(reply.HasMember("wav") && reply["wav"].IsString()) << line.label;
    EXPECT_GT(reply["wav"].GetStringLength(), 1000u) << line.label;
  } else {
    ASSERT_TRUE(reply.HasMember("error") && reply["error"].IsString()) << line.label;
    EXPECT_STREQ(reply["error"].GetString(), "invalid text") << line.label;
  }
}

TEST(LongLine, AnsweredInMemoryBoundedByARequest) {
  becomeSubreaper();
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  const std::string count = std::to_string(kLongBytes);
  const LongLine kLines[] = {
      {"a text over the limit", R"({"id":42,"text":")", "a", R"("})", 42, false},
      {"a huge ignored member", R"({"id":43,"x":")", "a", R"(","text":"Hi."})", 43, true},
      {"white space that trimming removes", R"({"id":44,"text":"Hi.)", " ", R"("})", 44, true},
      {"white space between members", R"({"id":45,)", " ", R"("text":"Hi."})", 45, true},
      {"an id of as many digits", R"({"text":"Hi.","id":46)", "0", "e-" + count + "}", 46, true},
      // One grapheme cluster: a letter and combining marks (U+0301) to the
      // end, far more characters than the limit when every run of marks
      // counts too; it never reaches a worker.
      {"one letter and its marks", R"({"id":47,"text":"a)", "\xCC\x81", R"("})", 47, false},
  };
  for (const LongLine& line : kLines) expectAnswered(service, line, kLongBytes);

  // A last line that no line feed ends: read in pieces like the others, and
  // answered once input ends.
  const std::string chunk(1 << 20, 'a');
  ASSERT_TRUE(service.write(R"({"id":48,"text":")"));
  for (std::size_t sent = 0; sent < kLongBytes; sent += chunk.size())
    ASSERT_TRUE(service.write(chunk));
  ASSERT_TRUE(service.write(R"("})"));
#ifndef ZO_SANITIZER_BUILD
  // Taken while the service still runs: it ends once input does.
  const long peakKb = peakResidentKb(service.pid());
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, kPeakBoundKb) << "KiB at the peak, for lines of " << kLongBytes << " bytes";
  std::printf("long lines of %zu bytes: the service peaked at %ld KiB\n", kLongBytes, peakKb);
#endif
  const std::set<pid_t> workers = service.children();
  service.closeStdin();
  const JsonDocument last = nextReply(service);
  ASSERT_TRUE(last.IsObject());
  EXPECT_EQ(last["id"].GetInt64(), 48);
  EXPECT_STREQ(last["error"].GetString(), "invalid text");

  EXPECT_EQ(service.waitExit(), std::optional<int>(0));
  EXPECT_EQ(service.stderrText(), "");
  EXPECT_TRUE(allGone(workers));
}

TEST(LongLine, AnsweredUnderAGibibyteAddressSpace) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only: the sanitizers reserve terabytes of address space";
#else
  // A line of 400 MB under a limit of 1 GiB: held whole (with the copies
  // that parsing makes) it cannot fit, and ended the service.
  becomeSubreaper();
  ServiceLaunch launch;
  launch.wrapper = {"prlimit", "--as=1073741824", "--"};
  ServiceProcess service(ZO_TTS_BINARY, launch);
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  expectAnswered(service, {"400 MB of text", R"({"id":50,"text":")", "a", R"("})", 50, false},
                 400'000'000);
  ASSERT_TRUE(service.sendLine(R"({"id":49,"text":"Hi."})"));
  const JsonDocument after = nextReply(service);
  ASSERT_TRUE(after.IsObject());
  EXPECT_EQ(after["id"].GetInt64(), 49);
  EXPECT_TRUE(after["ok"].GetBool()) << "the service goes on";
  expectEndsQuietly(service);
#endif
}

}  // namespace
}  // namespace zo::testing
