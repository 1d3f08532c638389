#include "service/reply/reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "service/reply/emit.h"
#include "reply_json.h"
#include "reply_line.h"

namespace zo::service {
namespace {

using zo::testing::JsonDocument;
using zo::testing::parseReplyLine;

TEST(ReplyLine, ReadyLineIsExact) {
  Reply ready;
  ready.set("ready", true);
  EXPECT_EQ(replyLine(ready).value(), "__ZO_TTS__{\"ready\":true}\n");
  EXPECT_EQ(replyLine(ready)->size(), 25u);
}

TEST(ReplyLine, StringsReadBackExactlyOnOneLine) {
  static const struct {
    const char* name;
    std::string value;
  } kCases[] = {
      {"quotes and backslashes", "say \"hi\" \\ \\\\"},
      {"line feeds and returns", "one\ntwo\r\nthree\n"},
      {"every control character", std::string("\x01\x02\x07\x08\t\x0b\x0c\x1b\x1f", 9)},
      {"an embedded NUL", std::string("a\0b", 3)},
      {"solidus", "a/b</script>"},
      {"non-ASCII", "Fran\xc3\xa7" "ais \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    Reply reply;
    reply.set("id", std::int64_t{-7}).set("error", c.value);
    std::optional<std::string> line = replyLine(reply);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->find('\n'), line->size() - 1) << c.name;
    for (char ch : line->substr(0, line->size() - 1))
      EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.name;
    JsonDocument doc = parseReplyLine(*line);
    ASSERT_TRUE(doc.IsObject()) << c.name << ": " << *line;
    EXPECT_EQ(std::string(doc["error"].GetString(), doc["error"].GetStringLength()), c.value)
        << c.name;
    EXPECT_EQ(doc["id"].GetInt64(), -7) << c.name;
  }
}

TEST(ReplyLine, IntegersAndBooleans) {
  Reply reply;
  reply.set("min", std::numeric_limits<std::int64_t>::min())
      .set("max", std::numeric_limits<std::int64_t>::max())
      .set("zero", std::int64_t{0})
      .set("ok", false);
  std::string line = replyLine(reply).value();
  EXPECT_NE(line.find("\"min\":-9223372036854775808"), std::string::npos) << line;
  EXPECT_NE(line.find("\"max\":9223372036854775807"), std::string::npos) << line;
  EXPECT_NE(line.find("\"ok\":false"), std::string::npos) << line;
  EXPECT_EQ(line.find(' '), std::string::npos) << line;
}

TEST(ReplyLine, SetReplacesAnEarlierValue) {
  Reply reply;
  reply.set("id", std::int64_t{1}).set("id", std::int64_t{2});
  EXPECT_EQ(replyLine(reply).value(), "__ZO_TTS__{\"id\":2}\n");
}

TEST(ReplyLine, InvalidUtf8DropsTheWholeReply) {
  for (std::string bad : {std::string("\xff"), std::string("a\xc3"), std::string("\xed\xa0\x80")}) {
    Reply reply;
    reply.set("id", std::int64_t{1}).set("voice", bad);
    EXPECT_FALSE(replyLine(reply)) << bad;
    Reply nested;
    Reply entry;
    entry.set("name", bad);
    nested.set("voices", ReplyArray{entry});
    EXPECT_FALSE(replyLine(nested)) << bad;
  }
}

TEST(ReplyLine, ArraysOfObjects) {
  Reply first, second, reply;
  first.set("id", std::string("a")).set("quality", std::int64_t{2});
  second.set("id", std::string("b"));
  reply.set("ok", true).set("voices", ReplyArray{first, second}).set("empty", ReplyArray{});
  JsonDocument doc = parseReplyLine(replyLine(reply).value());
  ASSERT_TRUE(doc.IsObject());
  ASSERT_TRUE(doc["voices"].IsArray());
  ASSERT_EQ(doc["voices"].Size(), 2u);
  EXPECT_STREQ(doc["voices"][0]["id"].GetString(), "a");
  EXPECT_EQ(doc["voices"][0]["quality"].GetInt64(), 2);
  EXPECT_STREQ(doc["voices"][1]["id"].GetString(), "b");
  EXPECT_EQ(doc["empty"].Size(), 0u);
}

TEST(ReplyLine, Base64TextIsSplicedIn) {
  static const struct {
    const char* name;
    bool withOthers;
  } kCases[] = {{"after other members", true}, {"alone", false}};
  for (const auto& c : kCases) {
    Reply reply;
    if (c.withOthers) reply.set("id", std::int64_t{3}).set("ok", true);
    reply.set("wav", Base64Text{"UklGRg=="});
    if (c.withOthers) reply.set("voice", std::string("v\"1"));
    std::string line = replyLine(reply).value();
    JsonDocument doc = parseReplyLine(line);
    ASSERT_TRUE(doc.IsObject()) << c.name << ": " << line;
    EXPECT_STREQ(doc["wav"].GetString(), "UklGRg==") << c.name;
    EXPECT_EQ(doc.MemberCount(), c.withOthers ? 4u : 1u) << c.name;
    if (c.withOthers) {
      EXPECT_STREQ(doc["voice"].GetString(), "v\"1");
    }
  }
}

// A result reply with boundaries, built as render builds it: the triples go
// in as arrays of arrays, and every member before the base64 one.
TEST(ReplyLine, TriplesComeBeforeTheWav) {
  Reply reply;
  reply.set("id", std::int64_t{7}).set("ok", true).set("wav", Base64Text{"UklGRg=="});
  reply.set("voice", std::string("v")).set("ms", std::int64_t{1});
  reply.set("words", IntTriples{{0, 5, 12}, {6, 5, -1}}).set("sentences", IntTriples{});
  EXPECT_EQ(replyLine(reply).value(),
            "__ZO_TTS__{\"id\":7,\"ok\":true,\"voice\":\"v\",\"ms\":1,"
            "\"words\":[[0,5,12],[6,5,-1]],\"sentences\":[],\"wav\":\"UklGRg==\"}\n");
}

// Where a test's reply lines go: the write end, and the read end the reader
// takes them from (the same file, read back, for a regular file).
struct Channel {
  int write = -1, read = -1;
  ~Channel() {
    if (write >= 0) ::close(write);
    if (read >= 0 && read != write) ::close(read);
  }
};

// Everything `fd` gives until its end, read `piece` bytes at a time, with a
// pause of `pause` after every `every` reads (none when every is 0).
std::string readAll(int fd, std::size_t piece, int every = 0,
                    std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  std::string text;
  std::vector<char> buffer(piece);
  for (int reads = 1;; ++reads) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (every > 0 && reads % every == 0) std::this_thread::sleep_for(pause);
  }
}

Reply payloadReply(std::int64_t id, std::size_t bytes) {
  Reply reply;
  reply.set("id", id).set("wav", Base64Text{std::string(bytes, 'A')});
  return reply;
}

// A payload of a size that depends on the id, some far beyond any pipe's buffer.
std::size_t payloadBytes(std::int64_t id) { return static_cast<std::size_t>(1 + (id % 7) * 9000); }

TEST(Emit, ConcurrentRepliesComeOutAsWholeLines) {
  // Outputs that take a line in one write and outputs that take it in many:
  // pipes and sockets read in small pieces, and non-blocking ones, whose
  // writes end short or with EAGAIN whenever the reader falls behind.
  enum Kind { kFile, kPipe, kSocket };
  static const struct {
    const char* name;
    Kind kind;
    bool nonBlocking;
    bool ownDescription;
  } kCases[] = {
      {"a regular file", kFile, false, false},
      {"a pipe", kPipe, false, true},
      {"a pipe whose description is shared", kPipe, false, false},
      {"a non-blocking pipe", kPipe, true, false},
      {"a non-blocking socket", kSocket, true, false},
  };
  constexpr int kThreads = 6, kPerThread = 30;
  for (const auto& c : kCases) {
    Channel channel;
    int fds[2];
    if (c.kind == kFile) {
      std::FILE* file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      channel.write = channel.read = ::dup(::fileno(file));
      std::fclose(file);
    } else if (c.kind == kPipe) {
      ASSERT_EQ(::pipe(fds), 0);
      channel.read = fds[0];
      channel.write = fds[1];
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      channel.read = fds[0];
      channel.write = fds[1];
    }
    if (c.nonBlocking) ::fcntl(channel.write, F_SETFL, ::fcntl(channel.write, F_GETFL) | O_NONBLOCK);
    std::string text;
    {
      ReplyOutput out(channel.write, kEndGrace, c.ownDescription);
      std::thread reader;
      if (c.kind != kFile)
        reader = std::thread([&] { text = readAll(channel.read, 3000, 8, std::chrono::microseconds(200)); });
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&out, t] {
          for (int i = 0; i < kPerThread; ++i) {
            std::int64_t id = t * kPerThread + i;
            out.emit(payloadReply(id, payloadBytes(id)));
          }
        });
      }
      for (auto& thread : threads) thread.join();
      if (c.kind == kFile) {
        ::lseek(channel.read, 0, SEEK_SET);
        text = readAll(channel.read, 1 << 16);
      } else {
        ::shutdown(channel.write, SHUT_WR);  // a socket's reader sees its end
        ::close(channel.write);
        channel.write = -1;
        reader.join();
      }
    }
    std::set<std::int64_t> ids;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t lf = text.find('\n', at);
      ASSERT_NE(lf, std::string::npos) << c.name << ": the last line has no line feed";
      JsonDocument doc = parseReplyLine(std::string_view(text).substr(at, lf + 1 - at));
      ASSERT_TRUE(doc.IsObject()) << c.name << ": a line was split or interleaved";
      std::int64_t id = doc["id"].GetInt64();
      EXPECT_EQ(doc["wav"].GetString(), std::string(payloadBytes(id), 'A')) << c.name << ", id " << id;
      EXPECT_TRUE(ids.insert(id).second) << c.name << ": id " << id << " twice";
      at = lf + 1;
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread)) << c.name;
  }
}

TEST(Emit, UnserialisableReplyWritesNothing) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ReplyOutput out(::fileno(file));
  Reply reply;
  reply.set("id", std::int64_t{1}).set("error", std::string("\xc0\xaf"));
  EXPECT_FALSE(out.emit(reply)) << "the caller is told, to answer with a smaller reply";
  EXPECT_EQ(::lseek(::fileno(file), 0, SEEK_END), 0);
  EXPECT_TRUE(out.emit(payloadReply(2, 10)));
  std::fclose(file);
}

// A closed output ends the process by SIGPIPE, also from a thread that
// blocks the signal (the host's mask, or one a library thread set itself).
TEST(Emit, ClosedOutputEndsTheProcessWhateverTheThreadBlocks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ReplyOutput out(fds[1]);
    out.emit(payloadReply(1, 10));
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
      << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Memory that runs out while a reply is built costs that reply, not the
// process: the reply is not written, and the next one is. Run in a child
// under an address-space limit; a sanitizer's reservations do not fit one.
TEST(Emit, RunningOutOfMemoryCostsOnlyTheReply) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only";
#endif
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr std::size_t kBig = 64u << 20;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Made before the limit, each larger than the room left under it.
    Reply hugeText;
    hugeText.set("id", std::int64_t{1}).set("error", std::string(kBig, 'a'));
    const std::string hugeKey(kBig, 'k');
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) ::_exit(10);
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (32u << 20);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(11);
    ReplyOutput out(::fileno(file));
    if (out.emit(hugeText)) ::_exit(14);  // the JSON writer's buffer
    Reply keyed;
    keyed.set("id", std::int64_t{3}).set(hugeKey, true);  // the member's name
    if (keyed.complete()) ::_exit(13);
    if (out.emit(keyed)) ::_exit(14);
    Reply small;
    small.set("id", std::int64_t{4});
    out.emit(small);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no statm, 11: no limit, 12: a line built, 13: a member set, 14: emit said it wrote a line it could not build";
  ::lseek(::fileno(file), 0, SEEK_SET);
  EXPECT_EQ(readAll(::fileno(file), 4096), "__ZO_TTS__{\"id\":4}\n");
  std::fclose(file);
}

// The end of the process waits for the line under way while its reader takes
// it, however long that takes, and gives it up once the reader takes nothing.
// A line four times the pipe's buffer, being written by a thread of its own.
class LineUnderWay {
 public:
  static constexpr auto kGrace = std::chrono::milliseconds(250);
  static constexpr std::size_t kLineBytes = 256 * 1024;

  explicit LineUnderWay(bool ownDescription) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    channel_.read = fds[0];
    channel_.write = fds[1];
    out_ = std::make_unique<ReplyOutput>(channel_.write, kGrace, ownDescription);
    line_ = replyLine(payloadReply(1, kLineBytes)).value();
    writer_ = std::thread([this] { out_->emit(payloadReply(1, kLineBytes)); });
  }
  ~LineUnderWay() {
    if (writer_.joinable()) writer_.join();
  }

  // `n` bytes from the pipe, `piece` at a time with `pause` after each.
  std::string take(std::size_t n, std::size_t piece, std::chrono::milliseconds pause) {
    std::string text;
    std::vector<char> buffer(piece);
    while (text.size() < n) {
      ssize_t got = ::read(channel_.read, buffer.data(), std::min(piece, n - text.size()));
      if (got <= 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(got));
      std::this_thread::sleep_for(pause);
    }
    return text;
  }
  // Closes the write end once the writer is done.
  void close() {
    writer_.join();
    ::close(channel_.write);
    channel_.write = -1;
  }
  // The same, then what is left to read.
  std::string rest() {
    close();
    return readAll(channel_.read, 4096);
  }

  ReplyOutput& out() { return *out_; }
  const std::string& line() const { return line_; }

 private:
  Channel channel_;
  std::unique_ptr<ReplyOutput> out_;
  std::string line_;
  std::thread writer_;
};

// Both ways of watching the reader: a description of the output's own, made
// non-blocking at the end; a shared one, whose writes are kept to the pipe's
// room.
static const struct {
  const char* name;
  bool ownDescription;
} kDescriptions[] = {{"own description", true}, {"shared description", false}};

TEST(Emit, ConcurrentEndFinishesALineItsReaderTakesSlowly) {
  for (const auto& c : kDescriptions) {
    LineUnderWay pending(c.ownDescription);
    // A page every 25 ms: the line takes about five times the grace, with
    // one pause of half the grace in the middle.
    std::string text;
    std::thread reader([&] {
      const std::size_t size = pending.line().size();
      text = pending.take(size / 2, 4096, std::chrono::milliseconds(25));
      std::this_thread::sleep_for(LineUnderWay::kGrace / 2);
      text += pending.take(size - text.size(), 4096, std::chrono::milliseconds(25));
    });
    // The line is under way, and has been for longer than the grace.
    std::this_thread::sleep_for(LineUnderWay::kGrace * 2);
    EXPECT_TRUE(pending.out().finish()) << c.name << ": the line was given up while its reader took it";
    pending.out().emit(payloadReply(2, 10));  // after finish: nothing
    reader.join();
    text += pending.rest();
    EXPECT_EQ(text.size(), pending.line().size()) << c.name;
    EXPECT_TRUE(text == pending.line()) << c.name << ": the line that came is not the line written";
  }
}

TEST(Emit, ConcurrentEndGivesUpALineItsReaderStopsTaking) {
  for (const auto& c : kDescriptions) {
    LineUnderWay pending(c.ownDescription);
    std::string text = pending.take(LineUnderWay::kLineBytes / 4, 4096, std::chrono::milliseconds(1));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pending.out().finish()) << c.name;
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, LineUnderWay::kGrace) << c.name << ": the line was given up without waiting";
    EXPECT_LT(waited, LineUnderWay::kGrace + std::chrono::seconds(2))
        << c.name << ": the end waited for a reader that takes nothing";
    // The writer still waits inside its write: free it.
    text += pending.take(pending.line().size() - text.size(), 1 << 16, std::chrono::milliseconds(0));
    text += pending.rest();
    EXPECT_TRUE(text == pending.line()) << c.name;
  }
}

// The end also waits for lines still to come (the replies to the last
// lines of input), while the reader takes the line under way.
// Lines still to be written at the end get the grace in all; the line under
// way then is finished while its reader takes it. A reader that takes the
// line under way at once leaves room for the line queued behind it; a slow
// one does not, and that line is not started.
TEST(Emit, ConcurrentEndGivesTheLinesBeforeItTheGrace) {
  static const struct {
    const char* name;
    std::chrono::milliseconds pause;  // after each 4 KiB the reader takes
    bool queuedLineWritten;
  } kCases[] = {
      {"a reader that keeps up", std::chrono::milliseconds(0), true},
      {"a reader slower than the grace", std::chrono::milliseconds(10), false},
  };
  for (const auto& c : kCases) {
    LineUnderWay pending(true);
    std::promise<void> written;
    std::thread later([&] {
      std::this_thread::sleep_for(LineUnderWay::kGrace / 2);
      pending.out().emit(payloadReply(3, 10));
      written.set_value();
    });
    std::string text;
    std::thread reader([&] { text = pending.take(SIZE_MAX, 4096, c.pause); });
    EXPECT_TRUE(pending.out().finish(written.get_future())) << c.name;
    later.join();
    pending.close();
    reader.join();
    const std::string expected =
        pending.line() + (c.queuedLineWritten ? replyLine(payloadReply(3, 10)).value() : std::string());
    EXPECT_TRUE(text == expected) << c.name << ": " << text.size() << " bytes, expected " << expected.size();
  }
}

}  // namespace
}  // namespace zo::service
