// Test helper: a reply line parsed back with a JSON reader.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

namespace zo::testing {

inline constexpr std::string_view kMarker = "__ZO_TTS__";

// Parses "__ZO_TTS__{...}\n" (the line feed optional); a null document when
// the line is not a marker followed by one JSON object.
inline rapidjson::Document parseReplyLine(std::string_view line) {
  rapidjson::Document doc;
  if (line.size() < kMarker.size() || line.substr(0, kMarker.size()) != kMarker) return doc;
  line.remove_prefix(kMarker.size());
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string text(line);
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) doc.SetNull();
  return doc;
}

}  // namespace zo::testing
