// "ms" is elapsed time: a wall clock stepped back during a rendering must not
// change it.
#include <gtest/gtest.h>

#include "reply_json.h"
#include "quiet_end.h"
#include "service_process.h"

namespace zo::testing {
namespace {

TEST(ElapsedTime, WallClockStepsDoNotChangeMs) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only: a preloaded library must not come before the sanitizer's runtime";
#else
  ServiceLaunch launch;
  // Set in the launched service's environment only, so this process keeps its own clock and can
  // judge the service's figure.
  launch.environment.push_back(std::string("LD_PRELOAD=") + ZO_CLOCK_STEP_PRELOAD);
  ServiceProcess service(ZO_TTS_BINARY, launch);
  // The ready line is exactly 25 bytes with its newline; reading it first keeps start-up out of
  // the timing.
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  for (const char* voice : {"espeak-ng:gmw/en-US", "flite:cmu_us_slt"}) {
    // Taken before the request is sent, so the wait measured here encloses the rendering.
    const auto started = std::chrono::steady_clock::now();
    service.sendLine(std::string(R"({"id":3,"text":"The clock goes back, the time does not.","voice":")") +
                     voice + "\"}");
    std::optional<std::string> line = service.readLine();
    // The cast drops fractions: 41.9 ms waited allows "ms" at most 41.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(line) << voice;
    JsonDocument doc = parseReplyLine(*line);
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("ok") && doc["ok"].GetBool()) << voice;
    const std::int64_t ms = doc["ms"].GetInt64();
    // A 40 ms rendering timed across a 1000 ms step back would give -960.
    EXPECT_GE(ms, 0) << voice;
    EXPECT_LE(ms, took.count()) << voice << ": more than the host waited";
  }
  expectEndsQuietly(service);
#endif
}

}  // namespace
}  // namespace zo::testing
