#include "service/render/stream_sections.h"

#include <algorithm>

#include "common/text_rules.h"
#include "common/utf8.h"
#include "common/utterance_split.h"

namespace zo::service {

namespace {

// The end of the last run of white space that ends within text[from, limit]
// (limit inclusive), or 0 when there is none.
std::size_t afterLastSpace(std::string_view text, std::size_t from, std::size_t limit) {
  std::size_t found = 0;
  std::size_t at = from;
  while (at < limit) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
    const auto* end = reinterpret_cast<const unsigned char*>(text.data() + text.size());
    const common::Utf8Sequence decoded = common::decodeUtf8(p, end);
    const std::size_t next = at + decoded.length;
    if (next > limit) break;
    if (common::isTrimmedCodePoint(decoded.codePoint) && next < text.size()) {
      // The run ends where the next code point is not white space.
      const common::Utf8Sequence after = common::decodeUtf8(p + decoded.length, end);
      if (!common::isTrimmedCodePoint(after.codePoint)) found = next;
    }
    at = next;
  }
  return found;
}

// The last cluster boundary in text(from, limit], else the last code point
// boundary there.
std::size_t lastBoundary(std::string_view text, std::size_t from, std::size_t limit) {
  // A little past the limit, so that a cluster running over it is seen whole.
  const std::string_view window = text.substr(from, std::min(text.size() - from, limit - from + 64));
  const std::vector<bool> starts = common::graphemeStarts(window);
  const bool windowEndsText = from + window.size() == text.size();
  for (std::size_t i = limit - from; i > 0; --i) {
    if (starts[i] && (i < window.size() || windowEndsText)) return from + i;
  }
  std::size_t cut = limit;
  while (cut > from + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::vector<TextSection> streamSections(std::string_view text, std::string_view language,
                                        std::size_t sectionBytes) {
  std::vector<TextSection> sections;
  auto add = [&](std::size_t begin, std::size_t end) {
    const std::string_view part = common::trimText(text.substr(begin, end - begin));
    if (part.empty()) return;
    const auto first = static_cast<std::size_t>(part.data() - text.data());
    sections.push_back({first, first + part.size()});
  };
  if (common::isUsableText(text)) {
    add(0, text.size());
    return sections;
  }
  const std::vector<std::size_t> ends = common::sentenceEnds(text, language);
  auto nextEnd = ends.begin();
  std::size_t from = 0;
  while (text.size() - from > sectionBytes) {
    const std::size_t limit = from + sectionBytes;
    while (nextEnd != ends.end() && *nextEnd <= from) ++nextEnd;
    // The last sentence end within the limit.
    auto past = std::upper_bound(nextEnd, ends.end(), limit);
    std::size_t cut = past != nextEnd ? *(past - 1) : 0;
    if (cut == 0) cut = afterLastSpace(text, from, limit);
    if (cut <= from) cut = lastBoundary(text, from, limit);
    add(from, cut);
    from = cut;
  }
  add(from, text.size());
  return sections;
}

}  // namespace zo::service
