#include "voice_table.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zo::say {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

bool languageMatches(std::string_view lang, std::string_view filter) {
  if (filter.empty()) return true;
  if (lang.size() < filter.size()) return false;
  for (std::size_t i = 0; i < filter.size(); ++i)
    if (lower(lang[i]) != lower(filter[i])) return false;
  return lang.size() == filter.size() || lang[filter.size()] == '-';
}

std::string qualityName(int quality) {
  switch (quality) {
    case 1: return "basic";
    case 2: return "enhanced";
    case 3: return "premium";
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
      if (c + 1 < row.size()) line.append(widths[c] - codePoints(row[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    table += line;
    table += '\n';
  }
  return table;
}

}  // namespace zo::say
