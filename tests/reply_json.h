// Test helpers: a reply line parsed back with a JSON reader, and the JSON
// that request lines are made of.
//
// The tests' documents and writers keep their working stacks on the channel's
// JsonAllocator, as the service's own reader and writer do: its header mends
// RapidJSON 1.1.0's room check, which otherwise adds to a null pointer on the
// first push into an empty stack (undefined behaviour that clang's
// UndefinedBehaviorSanitizer reports). Tests use JsonDocument and JsonWriter,
// not rapidjson::Document or rapidjson::Writer<rapidjson::StringBuffer>.
#pragma once

// Before RapidJSON's reader and writer: it specialises their stack.
#include "common/json_allocator.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <string_view>

namespace zo::testing {

inline constexpr std::string_view kMarker = "__ZO_TTS__";

using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                                common::JsonAllocator>;
using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, common::JsonAllocator>;
using JsonWriter = rapidjson::Writer<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, common::JsonAllocator>;

// Parses "__ZO_TTS__{...}\n" (the line feed optional); a null document when
// the line is not a marker followed by one JSON object.
inline JsonDocument parseReplyLine(std::string_view line) {
  JsonDocument doc;
  if (line.size() < kMarker.size() || line.substr(0, kMarker.size()) != kMarker) return doc;
  line.remove_prefix(kMarker.size());
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string text(line);
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) doc.SetNull();
  return doc;
}

// `s` as a JSON string literal, quotes included.
inline std::string jsonString(const std::string& s) {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  return buffer.GetString();
}

// `unit` `times` times over.
inline std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace zo::testing
