#include "common/utterance_split.h"

#include <unicode/brkiter.h>
#include <unicode/filteredbrk.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zo::common {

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

// Titles that ICU's English list leaves out: "Dr. Smith" is one sentence,
// as the engines read it, and no caption or piece should end after "Dr.".
constexpr const char* kEnglishTitles[] = {"Dr.",   "Prof.", "Gen.", "Col.", "Capt.", "Sgt.", "Lt.",
                                          "Rev.",  "Hon.",  "Gov.", "Sen.", "Rep.",  "Fr.",  "Mt.",
                                          "Ft.",   "No.",   "vs."};

// A sentence break iterator for `locale` that does not break after the
// language's common abbreviations ("Mr.", "e.g."): ICU's own list for the
// language, with English titles added.
std::unique_ptr<icu::BreakIterator> sentenceIterator(icu::Locale locale, UErrorCode& status) {
  if (std::string_view(locale.getLanguage()) == "en") {
    std::unique_ptr<icu::FilteredBreakIteratorBuilder> builder(
        icu::FilteredBreakIteratorBuilder::createInstance(locale, status));
    if (U_SUCCESS(status)) {
      for (const char* title : kEnglishTitles) builder->suppressBreakAfter(icu::UnicodeString(title), status);
      icu::BreakIterator* plain = icu::BreakIterator::createSentenceInstance(locale, status);
      if (U_SUCCESS(status)) return std::unique_ptr<icu::BreakIterator>(builder->wrapIteratorWithFilter(plain, status));
      delete plain;
    }
    status = U_ZERO_ERROR;
  }
  locale.setKeywordValue("ss", "standard", status);
  status = U_ZERO_ERROR;
  return std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createSentenceInstance(locale, status));
}

// A sentence iterator for the language, copied from the first one made for
// it: making one reads its rules and, for English, builds the filter's
// tries, which took more of a burst's time than the copy. Any thread.
std::unique_ptr<icu::BreakIterator> languageIterator(std::string_view language) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<icu::BreakIterator>, std::less<>> made;
  std::lock_guard lock(mutex);
  auto it = made.find(language);
  if (it == made.end()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
    if (U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      locale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::BreakIterator> first = sentenceIterator(locale, status);
    if (U_FAILURE(status)) first.reset();
    it = made.emplace(std::string(language), std::move(first)).first;
  }
  return it->second ? std::unique_ptr<icu::BreakIterator>(it->second->clone()) : nullptr;
}

}  // namespace

std::vector<std::size_t> sentenceEnds(std::string_view text, std::string_view language) {
  std::vector<std::size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it = languageIterator(language);
  if (it == nullptr) return ends;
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

}  // namespace zo::common
