// The built service, driven over pipes as a host drives it.
#include <gtest/gtest.h>

#include <set>

#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

// Runs one service process per test and talks to it over its standard streams: request lines go
// in, reply lines come out in order. gtest builds a new fixture for each test, so each starts with
// a new service whose first output is the ready line. A test must call expectReady() before
// reply(), since reply() takes whatever line comes next. Tests finish by closing stdin and
// checking the exit status and standard error.
class ServiceTest : public ::testing::Test {
 protected:
  // The service is already running here, as members are constructed before SetUp(). That is early
  // enough: orphaned workers change parent only when the service exits.
  void SetUp() override { becomeSubreaper(); }

  // The next reply, parsed.
  rapidjson::Document reply() {
    std::optional<std::string> line = service_.readLine();
    EXPECT_TRUE(line) << "no reply line";
    // On time-out or end this is a null document, so callers assert IsObject() before indexing
    // into it.
    return line ? parseReplyLine(*line) : rapidjson::Document();
  }

  void expectReady() {
    // 10 bytes of prefix, 14 of JSON and the line feed make 25. Any output ahead of the ready line
    // would shift into this comparison and fail it.
    EXPECT_EQ(service_.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  }

  // Closes stdin and checks a clean exit: status 0, nothing on stderr, no
  // worker left behind.
  void expectCleanExit() {
    // Taken before the exit, because orphaned workers are no longer listed as the service's
    // children.
    std::set<pid_t> workers = service_.children();
    service_.closeStdin();
    EXPECT_EQ(service_.waitExit(), std::optional<int>(0)) << "signal " << service_.terminatingSignal();
    EXPECT_EQ(service_.stderrText(), "");
    EXPECT_TRUE(allGone(workers)) << workers.size() << " workers outlived the service";
  }

  ServiceProcess service_;
};

TEST_F(ServiceTest, ReadyLineComesFirstAndEndOfInputExitsZero) {
  expectReady();
  expectCleanExit();
}

TEST_F(ServiceTest, VoicesReplyListsEveryEngine) {
  expectReady();
  service_.sendLine(R"({"id":42,"cmd":"voices","text":"ignored"})");
  rapidjson::Document doc = reply();
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(doc.MemberCount(), 3u);
  EXPECT_EQ(doc["id"].GetInt64(), 42);
  EXPECT_TRUE(doc["ok"].GetBool());
  const auto& voices = doc["voices"];
  ASSERT_TRUE(voices.IsArray());
  EXPECT_GT(voices.Size(), 100u);
  std::set<std::string> ids;
  std::size_t flite = 0, festival = 0, espeak = 0;
  for (const auto& v : voices.GetArray()) {
    ASSERT_EQ(v.MemberCount(), 5u);
    ASSERT_TRUE(v["id"].IsString() && v["name"].IsString() && v["lang"].IsString());
    ASSERT_TRUE(v["quality"].IsInt64() && v["gender"].IsInt64());
    std::string id = v["id"].GetString();
    ids.insert(id);
    if (id.rfind("flite:", 0) == 0) {
      // The counters double as an order check: a flite voice listed after one of another engine
      // finds their sum above zero.
      EXPECT_EQ(festival + espeak, 0u) << "flite voices come first";
      ++flite;
    } else if (id.rfind("festival:", 0) == 0) {
      EXPECT_EQ(espeak, 0u) << "Festival's voices come before espeak-ng's";
      ++festival;
    } else if (id.rfind("espeak-ng:", 0) == 0) {
      ++espeak;
    } else {
      ADD_FAILURE() << "unknown engine: " << id;
    }
  }
  // The set drops duplicates, so the sizes match only if no identifier repeats.
  EXPECT_EQ(ids.size(), voices.Size()) << "identifiers are unique";
  EXPECT_EQ(flite, 5u);
  // Debian 12's Festival voices less kal_diphone, which is flite's kal16.
  EXPECT_EQ(festival, 15u);
  EXPECT_EQ(ids.count("festival:kal_diphone"), 0u);
  EXPECT_GT(espeak, 95u);
  EXPECT_STREQ(voices[0]["id"].GetString(), "flite:cmu_us_slt");
  expectCleanExit();
}

TEST_F(ServiceTest, UnusableTextIsAnsweredAndBadLinesAreSkipped) {
  expectReady();
  // Lines that get no reply are interleaved with ones that do; each answered
  // line must bring exactly its own reply, in order.
  static const struct {
    const char* line;
    std::optional<std::int64_t> id;  // none: no reply
  } kCases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {"7", std::nullopt},
      {R"({"id":1} trailing)", std::nullopt},
      {"{}", 0},
      {R"({"id":5,"text":"   "})", 5},
      {R"({"id":6,"text":null})", 6},
      {R"({"id":7.0,"text":42})", 7},
      {R"({"id":"8","text":""})", 0},
      {R"({"id":-9,"cmd":"Voices"})", -9},
      {"{\"id\":10,\"text\":\" \\t\\n\\u00a0\\u3000 \"}\r", 10},
  };
  for (const auto& c : kCases) {
    service_.sendLine(c.line);
    // Nothing is read here, so an unwanted reply surfaces at the next answered case: one with id 1
    // for the trailing-text line would meet the 0 expected for "{}".
    if (!c.id) continue;
    rapidjson::Document doc = reply();
    ASSERT_TRUE(doc.IsObject()) << c.line;
    // 7.0 counts as the integer 7, while the string "8" gives 0, just as a missing id does.
    EXPECT_EQ(doc["id"].GetInt64(), *c.id) << c.line;
    EXPECT_FALSE(doc["ok"].GetBool()) << c.line;
    EXPECT_STREQ(doc["error"].GetString(), "invalid text") << c.line;
    EXPECT_EQ(doc.MemberCount(), 3u) << c.line;
  }
  // A last line without a line feed is still handled.
  service_.write(R"({"id":11})");
  // End of input is what completes the unterminated line above.
  service_.closeStdin();
  rapidjson::Document last = reply();
  ASSERT_TRUE(last.IsObject());
  EXPECT_EQ(last["id"].GetInt64(), 11);
  EXPECT_EQ(service_.waitExit(), std::optional<int>(0));
  EXPECT_EQ(service_.stderrText(), "");
}

TEST_F(ServiceTest, HostileLinesNeitherCrashNorStallTheLoop) {
  expectReady();
  std::string huge = R"({"id":1,"text":")" + std::string(10u << 20, 'a') + "\"}";
  std::string nested = std::string(200000, '[') + std::string(200000, ']');
  std::string nuls(1 << 16, '\0');
  for (const std::string& line :
       {huge, nested, nuls, std::string(R"({"id":2,"id":3,"text":"\x"})"),
        std::string("{\"text\":\"\xff\xfe\"") /* cut short */}) {
    // The added line feed confines each broken line, even the one cut short, to itself.
    service_.sendLine(line);
  }
  service_.sendLine(R"({"id":4})");
  rapidjson::Document first = reply();
  ASSERT_TRUE(first.IsObject());
  EXPECT_EQ(first["id"].GetInt64(), 1) << "10 MB text is over the limit";
  EXPECT_STREQ(first["error"].GetString(), "invalid text");
  rapidjson::Document second = reply();
  ASSERT_TRUE(second.IsObject());
  // Id 4 straight after id 1 shows that the four lines between them got no reply.
  EXPECT_EQ(second["id"].GetInt64(), 4);
  expectCleanExit();
}

}  // namespace
}  // namespace zo::testing
