// The voices a running service lists, as tests ask for them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {

// Sends {"id":0,"cmd":"voices"} and parses its reply; a null document when
// none came within a minute.
inline JsonDocument voicesReply(ServiceProcess& service) {
  if (!service.sendLine(R"({"id":0,"cmd":"voices"})")) return JsonDocument();
  std::optional<std::string> line = service.readLine(std::chrono::seconds(60));
  return line ? parseReplyLine(*line) : JsonDocument();
}

}  // namespace zo::testing
