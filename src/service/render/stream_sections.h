// Where a streamed text too long for one request is cut into sections.
//
// A streamed request may carry a chapter (up to kMaxStreamedTextCharacters).
// Its text is rendered a section at a time, each section as the utterance
// of a request of its own would be (in pieces side by side, see
// piece_split.h), so that the service holds the audio of a section or two
// however long the text is, and no engine reads more than a section of text
// before the range it renders. The cuts are chosen by the text alone (and
// its language's sentence rules), never by the machine: the same request
// gives the same audio.
//
// A text that a request without "stream" could carry is one section, so a
// streamed reply's samples, joined, are those of the same request without
// it. A longer one is cut at the last sentence end (sentenceEnds in
// utterance_split.h) that keeps a section within kSectionBytes; a sentence
// longer than that, after the last white space that does; a run without
// white space, at the last grapheme cluster boundary that does (the last
// code point boundary when a single cluster is longer). Each section is
// trimmed of white space, and none is empty.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace zo::service {

// Within a request's limit, and long enough for a section to render in
// pieces on every processor (piece_split.h cuts texts of 1,000 bytes or
// more finely).
inline constexpr std::size_t kSectionBytes = 2000;

// The byte range [begin, end) of one section of a text.
struct TextSection {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TextSection&) const = default;
};

// The sections of the trimmed, valid UTF-8 `text` in `language` (a BCP 47
// tag), in order. Throws std::bad_alloc.
std::vector<TextSection> streamSections(std::string_view text, std::string_view language,
                                        std::size_t sectionBytes = kSectionBytes);

}  // namespace zo::service
