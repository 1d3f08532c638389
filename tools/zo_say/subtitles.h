// Subtitle files: the cues of a spoken text (subtitle_cues.h) written as
// WebVTT or as SubRip, the two formats players take.
//
// Pure; may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "subtitle_cues.h"
#include "timeline.h"

namespace zo::say {

enum class SubtitleFormat { kWebVtt, kSubRip };

// SubRip for a path that ends in ".srt" (in any case), WebVTT for any other.
SubtitleFormat subtitleFormatFor(std::string_view path);

// The WebVTT file of `cues`: "WEBVTT", then each cue after a blank line, its
// timing line and its lines, with a <hh:mm:ss.mmm> tag before each word
// that has a time and &, < and > escaped (which also keeps "-->" out).
std::string webVtt(std::span<const SubtitleCue> cues);

// The SubRip file of `cues`: each cue numbered from 1, its timing line
// (hh:mm:ss,mmm), its lines, and a blank line; no word times.
std::string subRip(std::span<const SubtitleCue> cues);

// The file for `text` as `timeline` says it is spoken in a WAV of `endMs`
// milliseconds: subtitleCues written as `format`.
std::string subtitleFile(SubtitleFormat format, std::string_view text, const Timeline& timeline,
                         std::int64_t endMs, const std::string& locale = "");

// `ms` as a WebVTT timestamp, hh:mm:ss.mmm (more hour digits when needed);
// `separator` ',' gives SubRip's hh:mm:ss,mmm.
std::string vttTimestamp(std::int64_t ms, char separator = '.');

}  // namespace zo::say
