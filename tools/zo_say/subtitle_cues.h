// Subtitle cues: the spoken text cut into what a viewer reads at once.
//
// Cues follow subtitle practice: at most two lines of kLineCharacters
// characters (code points), showing for at most about kCueMs; a cue never
// runs over the end of a sentence, nor over a line break of the text (so a
// heading, a line on its own, is a cue of its own); a sentence too long for
// one cue is cut at a clause (after , ; : or a dash), a clause too long at
// a word. Opening punctuation (quotation marks, brackets) stays with the
// word it opens and closing punctuation with the word it closes, so a
// quotation opened in a cue is closed in it unless the quotation itself is
// cut. Where a cue's text breaks into two lines is ICU's line breaking for
// the language. Pure; may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "timeline.h"

namespace zo::say {

// What subtitle guides (the BBC's, Netflix's) hold a line and a cue to.
inline constexpr std::size_t kLineCharacters = 42;
inline constexpr std::size_t kCueLines = 2;
inline constexpr std::int64_t kCueMs = 7000;

// A word of a cue line after the cue's first, which starts `at` bytes into
// the line and is spoken from `ms`.
struct WordTime {
  std::size_t at = 0;
  std::int64_t ms = 0;
  bool operator==(const WordTime&) const = default;
};

struct CueLine {
  std::string text;             // UTF-8, white space folded to single spaces, trimmed
  std::vector<WordTime> words;  // in line order
  bool operator==(const CueLine&) const = default;
};

struct SubtitleCue {
  std::int64_t start = 0;  // ms
  std::int64_t end = 0;    // ms, after start
  std::vector<CueLine> lines;  // one or two (more only for a word longer than two lines)
  bool operator==(const SubtitleCue&) const = default;
};

// The cues of `text` as `timeline` says it is spoken, in a WAV of `endMs`
// milliseconds, in order and back to back: each from its first word's time
// (a cue that starts a sentence, the sentence's) to the next cue's, the
// last to `endMs`. Together the cues hold all of the text, white space
// folded (text before the first word goes to the first cue, text between
// two cues to the earlier, but for the opening punctuation of the later's
// first word). Word times are given for the words after a cue's first whose
// time lies strictly after the cue's start (and the word before) and
// before its end. A cue that would last no time joins the next (the last,
// the one before). Without words, each sentence is a cue's unit; with
// neither, there are no cues. `locale` (a BCP 47 tag, empty for English)
// selects ICU's line breaking.
std::vector<SubtitleCue> subtitleCues(std::string_view text, const Timeline& timeline, std::int64_t endMs,
                                      const std::string& locale = "");

// Where `line` (UTF-8, folded) breaks into lines of at most `width` code
// points: the byte offsets where the lines after the first begin, at ICU's
// line break opportunities, as evenly as they can be (a shorter top line on
// a tie). Empty when `line` fits on one line or cannot be broken; an
// unbreakable word longer than `width` is a line of its own.
std::vector<std::size_t> lineBreaks(std::string_view line, std::size_t width, const std::string& locale = "");

}  // namespace zo::say
