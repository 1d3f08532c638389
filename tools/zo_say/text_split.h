// splitText: a text of any length as pieces the service accepts.
//
// The service takes at most kMaxTextCharacters characters per request,
// counted after trimming (see characterCount in common/text_rules.h). A longer text is cut at
// sentence boundaries by the service's own sentence rules (common::sentenceEnds:
// after terminal punctuation, never after a title such as "Dr." in English),
// as many whole sentences to a piece as fit; a sentence
// that does not fit on its own is cut at word boundaries (the places a line
// may break), and a word that does not fit on its own at grapheme cluster
// boundaries. Pieces keep the order of the text.
//
// Pure; may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zo::say {

// The pieces of `text`, each trimmed, non-empty and at most `limit`
// characters long as characterCount counts them (limit >= 1; a single
// cluster that counts more stays a piece of its own). Ill-formed UTF-8 is first repaired as the
// service would (each bad sequence becomes U+FFFD). Concatenated with the
// white space between them, the pieces give back the repaired, trimmed text.
// A text that is empty after trimming gives no pieces. `locale` (a BCP 47 tag;
// empty for English) selects the sentence and word rules.
std::vector<std::string> splitText(std::string_view text, std::size_t limit,
                                   const std::string& locale = "");

// A piece as a place in a text: `size` bytes from byte `offset`.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool operator==(const TextSpan&) const = default;
};

// splitText's pieces as spans of `text`, which must be well-formed UTF-8
// already (common::repairUtf8's result is): what a host needs to place
// something the service says about a piece back in the whole text.
std::vector<TextSpan> splitTextSpans(std::string_view text, std::size_t limit,
                                     const std::string& locale = "");

}  // namespace zo::say
