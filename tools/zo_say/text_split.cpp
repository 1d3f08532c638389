#include "text_split.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/text_rules.h"
#include "common/utterance_split.h"

namespace zo::say {
namespace {

using Offsets = std::vector<std::size_t>;

// The locale of the word and character rules; an empty tag, like the
// service's default voice, is English.
icu::Locale breakLocale(const std::string& tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag.empty() ? "en" : tag, status);
  if (U_FAILURE(status) || locale.isBogus()) locale = icu::Locale::getRoot();
  return locale;
}

// Where sentences begin by the service's own sentence rules (the ones it
// cuts a long text by, titles such as "Dr." included), with 0 and
// text.size(): a piece never ends where the service would not end a
// sentence.
Offsets sentenceStarts(std::string_view text, const std::string& tag) {
  Offsets offsets{0};
  for (std::size_t at : common::sentenceEnds(text, tag.empty() ? "en" : tag))
    if (at > offsets.back()) offsets.push_back(at);
  if (offsets.back() != text.size()) offsets.push_back(text.size());
  return offsets;
}

// The byte offsets of the boundaries `iterator` finds in the UTF-8 `text`,
// 0 and text.size() included. An iterator that cannot be made gives just
// the two ends, so the next finer level does the cutting.
Offsets boundaries(icu::BreakIterator* (*make)(const icu::Locale&, UErrorCode&),
                   const icu::Locale& locale, std::string_view text) {
  Offsets offsets{0};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(make(locale, status));
  UText utf8 = UTEXT_INITIALIZER;
  utext_openUTF8(&utf8, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (U_SUCCESS(status) && iterator) {
    iterator->setText(&utf8, status);
    // With a UTF-8 UText the iterator's positions are byte offsets.
    for (std::int32_t at = iterator->next(); U_SUCCESS(status) && at != icu::BreakIterator::DONE;
         at = iterator->next()) {
      if (static_cast<std::size_t>(at) > offsets.back()) offsets.push_back(static_cast<std::size_t>(at));
    }
  }
  iterator.reset();
  utext_close(&utf8);
  if (offsets.back() != text.size()) offsets.push_back(text.size());
  return offsets;
}

// The largest offset in `offsets` that lies in (after, atMost], or 0.
std::size_t lastWithin(const Offsets& offsets, std::size_t after, std::size_t atMost) {
  auto it = std::upper_bound(offsets.begin(), offsets.end(), atMost);
  if (it == offsets.begin()) return 0;
  --it;
  return *it > after ? *it : 0;
}

}  // namespace

std::vector<std::string> splitText(std::string_view input, std::size_t limit,
                                   const std::string& localeTag) {
  const std::string repaired = common::repairUtf8(input);
  std::vector<std::string> pieces;
  for (const TextSpan& span : splitTextSpans(repaired, limit, localeTag))
    pieces.emplace_back(repaired, span.offset, span.size);
  return pieces;
}

std::vector<TextSpan> splitTextSpans(std::string_view text, std::size_t limit, const std::string& localeTag) {
  limit = std::max<std::size_t>(limit, 1);
  const icu::Locale locale = breakLocale(localeTag);

  const Offsets clusters = boundaries(&icu::BreakIterator::createCharacterInstance, locale, text);
  const Offsets sentences = sentenceStarts(text, localeTag);
  const Offsets words = boundaries(&icu::BreakIterator::createLineInstance, locale, text);
  // Where a cluster boundary sits in `clusters`: cluster counts are index
  // differences. Sentence and line boundaries are cluster boundaries too.
  auto clusterIndex = [&](std::size_t offset) {
    return static_cast<std::size_t>(std::lower_bound(clusters.begin(), clusters.end(), offset) -
                                    clusters.begin());
  };

  // True when cluster `index` is white space that trimming removes.
  auto isBlank = [&](std::size_t index) {
    const std::size_t from = clusters[index];
    return common::trimText(text.substr(from, clusters[index + 1] - from)).empty();
  };

  std::vector<TextSpan> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    // White space at either end of a piece is trimmed, so it takes no room:
    // the piece starts after the white space before it and may reach over
    // the white space after its `limit` clusters (boundaries lie after it).
    std::size_t first = clusterIndex(start);
    while (first + 1 < clusters.size() && isBlank(first)) ++first;
    start = clusters[first];
    std::size_t last = std::min(first + limit, clusters.size() - 1);
    while (last + 1 < clusters.size() && isBlank(last)) ++last;
    const std::size_t reach = clusters[last];
    if (start == text.size()) break;
    std::size_t end = reach;
    if (reach < text.size()) {
      end = lastWithin(sentences, start, reach);
      if (end == 0) end = lastWithin(words, start, reach);
      if (end == 0) end = reach;
    }
    std::string_view piece = common::trimText(text.substr(start, end - start));
    // The service counts long clusters as more than one character; give back
    // clusters until the piece fits as it counts.
    while (common::characterCount(piece, limit + 1) > limit && clusterIndex(end) > first + 1) {
      end = clusters[clusterIndex(end) - 1];
      piece = common::trimText(text.substr(start, end - start));
    }
    if (!piece.empty()) pieces.push_back({static_cast<std::size_t>(piece.data() - text.data()), piece.size()});
    start = end;
  }
  return pieces;
}

}  // namespace zo::say
