/*
 * Turns the cues that subtitleCues cuts from a spoken text into the contents of a subtitle file.
 * subtitleFile computes the cues and hands them to one of two writers, which share the timestamp
 * formatter but differ in separator, numbering, escaping and word times. Nothing is kept between
 * calls.
 */
#include "subtitles.h"

#include <algorithm>
#include <cstdio>

namespace zo::say {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
}

}  // namespace

SubtitleFormat subtitleFormatFor(std::string_view path) {
  // Without this test the subtraction below would wrap around for a shorter path and substr would
  // throw.
  if (path.size() < 4) return SubtitleFormat::kWebVtt;
  std::string end(path.substr(path.size() - 4));
  for (char& c : end)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return end == ".srt" ? SubtitleFormat::kSubRip : SubtitleFormat::kWebVtt;
}

std::string vttTimestamp(std::int64_t ms, char separator) {
  // The remainders below keep the sign of ms, so a negative time would print minus signs inside
  // the fields; it becomes zero instead.
  ms = std::max<std::int64_t>(ms, 0);
  char buffer[48];
  // For example, 3725042 ms gives 1 hour, 62 % 60 = 2 minutes, 3725 % 60 = 5 seconds and 42 ms:
  // 01:02:05.042.
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60), separator,
                static_cast<long long>(ms % 1000));
  return buffer;
}

std::string webVtt(std::span<const SubtitleCue> cues) {
  std::string out = "WEBVTT\n";
  for (const SubtitleCue& cue : cues) {
    // 00:00:01.250 --> 00:00:03.000
    out += '\n' + vttTimestamp(cue.start) + " --> " + vttTimestamp(cue.end) + '\n';
    for (const CueLine& line : cue.lines) {
      std::size_t at = 0;
      for (const WordTime& word : line.words) {
        // Word offsets count bytes of the unescaped line, so each slice is cut first and escaped
        // afterwards. They must not decrease, or word.at - at would wrap.
        appendEscaped(out, std::string_view(line.text).substr(at, word.at - at));
        out += '<' + vttTimestamp(word.ms) + '>';
        at = word.at;
      }
      appendEscaped(out, std::string_view(line.text).substr(at));
      out += '\n';
    }
  }
  return out;
}

std::string subRip(std::span<const SubtitleCue> cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // 1
    // 00:00:01,250 --> 00:00:03,000
    out += std::to_string(i + 1) + '\n' + vttTimestamp(cues[i].start, ',') + " --> " +
           vttTimestamp(cues[i].end, ',') + '\n';
    for (const CueLine& line : cues[i].lines) out += line.text + '\n';
    out += '\n';
  }
  return out;
}

std::string subtitleFile(SubtitleFormat format, std::string_view text, const Timeline& timeline,
                         std::int64_t endMs, const std::string& locale) {
  const std::vector<SubtitleCue> cues = subtitleCues(text, timeline, endMs, locale);
  return format == SubtitleFormat::kSubRip ? subRip(cues) : webVtt(cues);
}

}  // namespace zo::say
