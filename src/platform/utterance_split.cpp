#include "platform/utterance_split.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace zo::platform {

namespace {

// Whether the text, less trailing white space and closing quotes or
// brackets, ends in a sentence terminator ("." "?" "!" "。" ...): a sentence
// ended only by a line break is not followed by the pause the engines make
// after a full stop.
bool endsWithTerminator(std::string_view text) {
  int32_t i = static_cast<int32_t>(text.size());
  while (i > 0) {
    UChar32 c;
    U8_PREV(text.data(), 0, i, c);
    if (u_isUWhiteSpace(c)) continue;
    int8_t type = u_charType(c);
    if (type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION || c == '"' || c == '\'') continue;
    return u_hasBinaryProperty(c, UCHAR_S_TERM);
  }
  return false;
}

}  // namespace

std::vector<std::size_t> sentenceEnds(std::string_view text, std::string_view language) {
  std::vector<std::size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  // "ss=standard" keeps the language's common abbreviations ("Mr.", "e.g.")
  // from ending a sentence.
  icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    locale = icu::Locale::getRoot();
  }
  locale.setKeywordValue("ss", "standard", status);
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(locale, status));
  if (U_FAILURE(status)) return ends;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return ends;
  it->setText(ut, status);
  if (U_SUCCESS(status)) {
    for (int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next())
      if (static_cast<std::size_t>(at) < text.size() && endsWithTerminator(text.substr(0, at)))
        ends.push_back(static_cast<std::size_t>(at));
  }
  utext_close(ut);
  return ends;
}

std::vector<std::size_t> cutsAtSentenceEnds(std::string_view text, std::size_t maxPieces,
                                            std::string_view language) {
  std::vector<std::size_t> ends =
      maxPieces >= 2 ? sentenceEnds(text, language) : std::vector<std::size_t>{};
  const std::size_t pieces = std::min(maxPieces, ends.size() + 1);
  std::vector<std::size_t> cuts;
  std::size_t usable = 0;
  // Each cut goes to the sentence end nearest to an equal share of the text,
  // leaving enough ends for the cuts still to come.
  for (std::size_t k = 1; k < pieces; ++k) {
    const std::size_t target = text.size() * k / pieces;
    const std::size_t last = ends.size() - (pieces - k);
    auto distance = [target](std::size_t at) { return at > target ? at - target : target - at; };
    std::size_t best = usable;
    for (std::size_t c = usable; c <= last; ++c)
      if (distance(ends[c]) < distance(ends[best])) best = c;
    cuts.push_back(ends[best]);
    usable = best + 1;
  }
  return cuts;
}

std::vector<std::string> splitAtSentenceEnds(std::string_view text, std::size_t maxPieces,
                                             std::string_view language) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t cut : cutsAtSentenceEnds(text, maxPieces, language)) {
    out.emplace_back(text.substr(start, cut - start));
    start = cut;
  }
  out.emplace_back(text.substr(start));
  return out;
}

}  // namespace zo::platform
