// A service whose engines cannot start must say so and end before its ready
// line, instead of starting up to fail every request.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "service_copy.h"
#include "quiet_end.h"
#include "service_process.h"

namespace zo::testing {
namespace {

TEST(Startup, WithNoEngineThatCanStartTheServiceSaysWhichAndExits) {
  static const struct {
    const char* name;
    std::function<std::unique_ptr<ServiceCopy>()> make;
    const char* says;  // in the one line on standard error
  } kCases[] = {
      {"no worker", [] { return std::make_unique<ServiceCopy>(ServiceCopy::Worker::kNone); },
       "No such file"},
      {"a worker that is not executable",
       [] { return std::make_unique<ServiceCopy>(ServiceCopy::Worker::kNotExecutable); },
       "Permission denied"},
      {"a worker that exits at once",
       [] { return std::make_unique<ServiceCopy>(FakeWorker::kExitsAtOnce); }, "voices"},
      {"a worker that lists no voices",
       [] { return std::make_unique<ServiceCopy>(FakeWorker::kNoVoices); }, "no voices"},
  };
  for (const auto& c : kCases) {
    std::unique_ptr<ServiceCopy> copy = c.make();
    ServiceProcess service(copy->binary());
    EXPECT_EQ(service.readBytes(1, std::chrono::seconds(10)), "") << c.name << ": no ready line";
    EXPECT_EQ(service.waitExit(), std::optional<int>(1)) << c.name;
    std::string err = service.stderrText();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    EXPECT_TRUE(err.ends_with("\n")) << c.name << ": " << err;
    EXPECT_NE(err.find(copy->workerPath()), std::string::npos) << c.name << ": names the worker: " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
  }
}

TEST(Startup, AServiceBesideItsWorkerStartsAsUsual) {
  // The copies above differ from this one only in the worker.
  ServiceCopy copy(ServiceCopy::Worker::kReal);
  ServiceProcess service(copy.binary());
  EXPECT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  expectEndsQuietly(service);
}

}  // namespace
}  // namespace zo::testing
