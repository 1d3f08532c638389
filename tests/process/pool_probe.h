// Test helpers that probe the service's worker pool from outside: requests
// sent all at once, as a busy host sends them, and whether a worker was reaped.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {

// Sends `count` speech requests (ids 1..count) in one write and reads their
// replies; element id says whether that request got audio (element 0 is unused).
inline std::vector<bool> speakAtOnce(ServiceProcess& service, int count,
                                     const std::string& text = "Hello there.", const std::string& voice = "") {
  std::string lines;
  const std::string voiceMember = voice.empty() ? "" : R"(,"voice":")" + voice + "\"";
  for (int id = 1; id <= count; ++id)
    lines += R"({"id":)" + std::to_string(id) + R"(,"text":")" + text + "\"" + voiceMember + "}\n";
  service.write(lines);
  std::vector<bool> ok(count + 1, false);
  for (int i = 0; i < count; ++i) {
    std::optional<std::string> line = service.readLine(std::chrono::seconds(30));
    if (!line) {
      ADD_FAILURE() << "reply " << i + 1 << " of " << count << " did not come";
      break;
    }
    JsonDocument doc = parseReplyLine(*line);
    if (!doc.IsObject() || !doc["id"].IsInt() || doc["id"].GetInt() < 1 || doc["id"].GetInt() > count) {
      ADD_FAILURE() << "not a reply to these requests: " << *line;
      continue;
    }
    ok[doc["id"].GetInt()] = doc["ok"].GetBool();
  }
  return ok;
}

// Whether `pid` stops being a child of the service (it was reaped) in time.
inline bool reapedBy(const ServiceProcess& service, pid_t pid,
                     std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (service.children().count(pid) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The processors this process (and a service it starts) may run on: the
// most workers the service runs at once.
inline int usableProcessors() {
  cpu_set_t set;
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace zo::testing
