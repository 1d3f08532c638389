// Test helper: the end every service should come to when its host is done.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "service_process.h"

namespace zo::testing {

// Closes the service's standard input and expects it to exit with status 0
// having written nothing to standard error.
inline void expectEndsQuietly(ServiceProcess& service) {
  service.closeStdin();
  EXPECT_EQ(service.waitExit(), std::optional<int>(0)) << "signal " << service.terminatingSignal();
  EXPECT_EQ(service.stderrText(), "");
}

}  // namespace zo::testing
