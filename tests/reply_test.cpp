/*
 * Checks how a Reply is turned into one marker-prefixed JSON line and how emitTo writes such lines
 * to a stream. The ReplyLine tests build replies with set and compare the text or parse it back,
 * covering escaping, number limits, nested arrays and spliced base64. A reply that holds invalid
 * UTF-8 gives no line at all. The Emit tests write to temporary files, from several threads at
 * once in one case, and then look at what arrived.
 */
#include "channel/reply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "channel/emit.h"
#include "reply_json.h"

namespace zo::channel {
namespace {

using zo::testing::parseReplyLine;

// The size is the 10-byte marker, 14 bytes of JSON and the line feed: 25.
TEST(ReplyLine, ReadyLineIsExact) {
  Reply ready;
  ready.set("ready", true);
  EXPECT_EQ(replyLine(ready).value(), "__ZO_TTS__{\"ready\":true}\n");
  EXPECT_EQ(replyLine(ready)->size(), 25u);
}

TEST(ReplyLine, StringsReadBackExactlyOnOneLine) {
  // The NUL and control-character values give their length explicitly, as a plain literal would
  // stop at the first NUL. The literal after \xa7 is split because the "a" that follows would be
  // read as another hex digit.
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
    // The first line feed found must be the last byte, so those inside a value have to be escaped
    // or the reader would see two lines.
    EXPECT_EQ(line->find('\n'), line->size() - 1) << c.name;
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would compare as negative
    // and fail the check.
    for (char ch : line->substr(0, line->size() - 1))
      EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.name;
    rapidjson::Document doc = parseReplyLine(*line);
    ASSERT_TRUE(doc.IsObject()) << c.name << ": " << *line;
    // Uses the stored length, since a C string would end at the embedded NUL and compare "a" with
    // three bytes.
    EXPECT_EQ(std::string(doc["error"].GetString(), doc["error"].GetStringLength()), c.value)
        << c.name;
    EXPECT_EQ(doc["id"].GetInt64(), -7) << c.name;
  }
}

// The 64-bit limits are checked as text, so a detour through a double, which cannot hold
// 9223372036854775807 exactly, would show.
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

// Setting a name twice must leave one member, not a duplicate key.
TEST(ReplyLine, SetReplacesAnEarlierValue) {
  Reply reply;
  reply.set("id", std::int64_t{1}).set("id", std::int64_t{2});
  EXPECT_EQ(replyLine(reply).value(), "__ZO_TTS__{\"id\":2}\n");
}

TEST(ReplyLine, InvalidUtf8DropsTheWholeReply) {
  // A byte that never occurs in UTF-8, a two-byte sequence cut short, and an encoded surrogate
  // (U+D800).
  for (std::string bad : {std::string("\xff"), std::string("a\xc3"), std::string("\xed\xa0\x80")}) {
    Reply reply;
    reply.set("id", std::int64_t{1}).set("voice", bad);
    EXPECT_FALSE(replyLine(reply)) << bad;
    Reply nested;
    Reply entry;
    entry.set("name", bad);
    // The same text one level down, inside an array's object, must also drop the outer reply.
    nested.set("voices", ReplyArray{entry});
    EXPECT_FALSE(replyLine(nested)) << bad;
  }
}

TEST(ReplyLine, ArraysOfObjects) {
  Reply first, second, reply;
  first.set("id", std::string("a")).set("quality", std::int64_t{2});
  second.set("id", std::string("b"));
  // An empty array has to appear as a member of size 0, not be left out.
  reply.set("ok", true).set("voices", ReplyArray{first, second}).set("empty", ReplyArray{});
  rapidjson::Document doc = parseReplyLine(replyLine(reply).value());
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
    // With other members the spliced text needs a comma on both sides; alone it needs none.
    bool withOthers;
  } kCases[] = {{"after other members", true}, {"alone", false}};
  for (const auto& c : kCases) {
    Reply reply;
    if (c.withOthers) reply.set("id", std::int64_t{3}).set("ok", true);
    reply.set("wav", Base64Text{"UklGRg=="});
    // The quote in this value shows that escaping still works for members after the splice.
    if (c.withOthers) reply.set("voice", std::string("v\"1"));
    std::string line = replyLine(reply).value();
    rapidjson::Document doc = parseReplyLine(line);
    ASSERT_TRUE(doc.IsObject()) << c.name << ": " << line;
    EXPECT_STREQ(doc["wav"].GetString(), "UklGRg==") << c.name;
    EXPECT_EQ(doc.MemberCount(), c.withOthers ? 4u : 1u) << c.name;
    if (c.withOthers) {
      EXPECT_STREQ(doc["voice"].GetString(), "v\"1");
    }
  }
}

TEST(Emit, ConcurrentRepliesComeOutAsWholeLines) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Set before any other use of the stream, as setvbuf requires. Line buffering lets stdio write
  // in the middle of the concurrent emits, not just at the end.
  std::setvbuf(out, nullptr, _IOLBF, 0);
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([out, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Ids run from 0 to 1599 without repeats, as each thread has its own block of 200. The
        // text lengths cycle from 1 to 30001 characters.
        Reply reply;
        // Lines of different lengths, some far beyond the stream's buffer.
        reply.set("id", std::int64_t{t * kPerThread + i})
            .set("wav", Base64Text{std::string(static_cast<std::size_t>(1 + (i % 7) * 5000), 'A')});
        emitTo(out, reply);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Rewinding after the joins also flushes the stream, which is needed between writing and reading
  // it.
  std::rewind(out);
  std::set<std::int64_t> ids;
  char* raw = nullptr;
  std::size_t capacity = 0;
  ssize_t n;
  // getline allocates the buffer and grows it as needed, so it is freed once, after the loop.
  while ((n = getline(&raw, &capacity, out)) > 0) {
    rapidjson::Document doc = parseReplyLine(std::string_view(raw, static_cast<std::size_t>(n)));
    ASSERT_TRUE(doc.IsObject()) << "a line was split or interleaved";
    ids.insert(doc["id"].GetInt64());
  }
  std::free(raw);
  std::fclose(out);
  // A lost line would leave the set short of 8 * 200 = 1600.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Emit, UnserialisableReplyWritesNothing) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Reply reply;
  // An overlong encoding of "/", which UTF-8 forbids; the valid id beside it must not get written
  // either.
  reply.set("id", std::int64_t{1}).set("error", std::string("\xc0\xaf"));
  emitTo(out, reply);
  std::fflush(out);
  // Position 0 means that not even the marker went out before the reply was refused.
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
}

}  // namespace
}  // namespace zo::channel
