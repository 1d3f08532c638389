// Test helper: the end every service should come to when its host is done.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "service_process.h"

namespace zo::testing {

// Closes the service's standard input and expects it to exit with status 0
// having written nothing to standard error.
inline void expectEndsQuietly(ServiceProcess& service) {
  service.closeStdin();
  EXPECT_EQ(service.waitExit(), std::optional<int>(0)) << "signal " << service.terminatingSignal();
  EXPECT_EQ(service.stderrText(), "");
}

// A fixture with one service, its ready line read first; at the end it must
// end quietly and leave none of its workers behind.
class QuietServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }

  void SetUp() override { ASSERT_EQ(service_.readBytes(25), "__ZO_TTS__{\"ready\":true}\n"); }

  void TearDown() override {
    std::set<pid_t> workers = service_.children();
    expectEndsQuietly(service_);
    EXPECT_TRUE(allGone(workers));
  }

  ServiceProcess service_;
};

}  // namespace zo::testing
