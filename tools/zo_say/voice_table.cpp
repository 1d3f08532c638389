/*
 * Filters voices by language and renders a list of them either as an aligned text table or as a
 * JSON array. The table passes quality and gender through qualityName and genderName, while the
 * JSON keeps the raw numbers. Filter and renderers keep the order of their input, so the result of
 * voicesOfLanguage can go straight to either renderer.
 */
#include "voice_table.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>

#include "common/json_allocator.h"
#include "common/language_code.h"

namespace zo::say {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once. Padding by byte length would leave the columns after such a cell out of line.
std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::vector<VoiceInfo> voicesOfLanguage(std::span<const VoiceInfo> voices, std::string_view lang) {
  std::vector<VoiceInfo> out;
  for (const VoiceInfo& voice : voices)
    if (common::sameLanguage(voice.lang, lang)) out.push_back(voice);
  return out;
}

std::string qualityName(int quality) {
  switch (quality) {
    case 1: return "basic";
    case 2: return "enhanced";
    case 3: return "premium";
    // A quality without a name still shows as its number, whereas an unlisted gender becomes a
    // dash.
    default: return std::to_string(quality);
  }
}

std::string genderName(int gender) {
  switch (gender) {
    case 1: return "male";
    case 2: return "female";
    default: return "-";
  }
}

std::string voiceTable(std::span<const VoiceInfo> voices) {
  using Row = std::array<std::string, 5>;
  std::vector<Row> rows{{"ID", "LANGUAGE", "QUALITY", "GENDER", "NAME"}};
  for (const VoiceInfo& voice : voices)
    rows.push_back({voice.id, voice.lang, qualityName(voice.quality), genderName(voice.gender), voice.name});
  std::array<std::size_t, 5> widths{};
  for (const Row& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], codePoints(row[c]));

  std::string table;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads to the widest cell plus a gap of two: in a column 8 wide, "basic" gets 8 - 5 + 2 = 5
      // spaces. The widths were taken over these same rows, header included, so the subtraction
      // cannot wrap.
      if (c + 1 < row.size()) line.append(widths[c] - codePoints(row[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    table += line;
    table += '\n';
  }
  return table;
}

std::string voiceListJson(std::span<const VoiceInfo> voices) {
  // The service's allocator, whose stack check does not add to a null
  // pointer as RapidJSON 1.1.0's own does (json_allocator.h).
  using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, common::JsonAllocator>;
  Buffer buffer;
  rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, common::JsonAllocator> writer(buffer);
  const auto string = [&](const char* key, const std::string& value) {
    writer.Key(key);
    // Passing the length keeps a value that contains a NUL byte whole.
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartArray();
  for (const VoiceInfo& voice : voices) {
    writer.StartObject();
    string("id", voice.id);
    string("name", voice.name);
    string("lang", voice.lang);
    writer.Key("quality");
    writer.Int(voice.quality);
    writer.Key("gender");
    writer.Int(voice.gender);
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize()) + '\n';
}

}  // namespace zo::say
