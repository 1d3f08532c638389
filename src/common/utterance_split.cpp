#include "common/utterance_split.h"

#include <unicode/brkiter.h>
#include <unicode/putil.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unicode/ures.h>
#include <unicode/utext.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// Abbreviations in ICU's lists that are also ordinary words, which end
// sentences as words do ("la mer." is the sea, "mer." Wednesday): after one
// of them a sentence ends unless the text goes on in lower case or with a
// digit ("mer. 12 mars", "Art. 5").
constexpr struct {
  const char* language;
  const char* word;
} kOrdinaryWords[] = {
    {"de", "Art."}, {"de", "Max."}, {"de", "Test."}, {"es", "mar."}, {"fr", "jeu."},
    {"fr", "mer."}, {"fr", "sept."}, {"pt", "mar."},
};

// The abbreviations of a language after which its sentences go on: ICU's
// list for it (CLDR's sentence break suppressions, those of "ss=standard"),
// found as ICU finds it, from the locale up through its parents but never
// from the process's default locale.
std::vector<std::string> abbreviationsOf(const icu::Locale& locale) {
  std::vector<std::string> out;
  std::string name = locale.getBaseName();
  while (!name.empty() && name != "root") {
    UErrorCode status = U_ZERO_ERROR;
    UResourceBundle* bundle = ures_open(U_ICUDATA_NAME "-brkitr", name.c_str(), &status);
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING) {
      ures_close(bundle);
      break;
    }
    UResourceBundle* exceptions = ures_getByKey(bundle, "exceptions", nullptr, &status);
    UResourceBundle* list = ures_getByKey(exceptions, "SentenceBreak", nullptr, &status);
    if (U_SUCCESS(status)) {
      for (int32_t i = 0; i < ures_getSize(list); ++i) {
        UErrorCode entry = U_ZERO_ERROR;
        int32_t length = 0;
        const UChar* chars = ures_getStringByIndex(list, i, &length, &entry);
        if (U_SUCCESS(entry)) {
          std::string utf8;
          icu::UnicodeString(chars, length).toUTF8String(utf8);
          out.push_back(std::move(utf8));
        }
      }
    }
    const bool found = U_SUCCESS(status);
    UErrorCode where = U_ZERO_ERROR;
    const std::string actual = ures_getLocaleByType(bundle, ULOC_ACTUAL_LOCALE, &where);
    ures_close(list);
    ures_close(exceptions);
    ures_close(bundle);
    if (found || U_FAILURE(where)) break;
    char parent[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode up = U_ZERO_ERROR;
    uloc_getParent(actual.c_str(), parent, sizeof parent, &up);
    if (U_FAILURE(up) || actual == parent) break;
    name = parent;
  }
  return out;
}

bool isWordCodePoint(UChar32 c) { return u_isalnum(c) || u_charType(c) == U_NON_SPACING_MARK; }

// A language's sentence rules: ICU's sentence breaks, less those after
// the language's abbreviations. ICU's own filter ("ss=standard") matches an
// abbreviation against the end of whatever word comes before a break, so
// that German "am." held "Er kam." and "r." held "Dann ging er." and "Ich
// bin hier." in one sentence with what follows: here an abbreviation is
// matched only as a whole word, or whole words ("z. B.", "v. Chr.").
class SentenceRules {
 public:
  SentenceRules(const icu::Locale& locale, UErrorCode& status)
      : breaks_(icu::BreakIterator::createSentenceInstance(locale, status)) {
    const std::string_view language = locale.getLanguage();
    for (const std::string& entry : abbreviationsOf(locale)) add(entry, false);
    if (language == "en")
      for (const char* title : kEnglishTitles) add(title, false);
    for (const auto& w : kOrdinaryWords)
      if (language == w.language) add(w.word, true);
  }

  // A copy of the iterator of ICU's sentence breaks; null when ICU gave
  // none. One thread at a time.
  std::unique_ptr<icu::BreakIterator> breaks() const {
    return breaks_ ? std::unique_ptr<icu::BreakIterator>(breaks_->clone()) : nullptr;
  }

  // Whether a sentence break before byte `at` of `text` comes after an
  // abbreviation, so that the sentence goes on.
  bool goesOn(std::string_view text, std::size_t at) const {
    std::size_t stop = at;
    while (stop > 0) {
      int32_t i = static_cast<int32_t>(stop);
      UChar32 c;
      U8_PREV(text.data(), 0, i, c);
      if (!u_isUWhiteSpace(c)) break;
      stop = static_cast<std::size_t>(i);
    }
    const std::string_view before = text.substr(0, stop);
    const std::string_view after = text.substr(at);
    // The word before the break, less the punctuation that opens it ("(Dr.").
    std::size_t start = stop;
    while (start > 0) {
      int32_t i = static_cast<int32_t>(start);
      UChar32 c;
      U8_PREV(text.data(), 0, i, c);
      if (u_isUWhiteSpace(c)) break;
      start = static_cast<std::size_t>(i);
    }
    while (start < stop) {
      int32_t i = static_cast<int32_t>(start);
      UChar32 c;
      U8_NEXT(text.data(), i, static_cast<int32_t>(stop), c);
      if (isWordCodePoint(c)) break;
      start = static_cast<std::size_t>(i);
    }
    auto word = words_.find(std::string(before.substr(start)));
    if (word != words_.end()) return !word->second || !startsCapitalised(after);
    for (const std::string& entry : phrases_) {
      // Wholly before the break, or the break inside it at one of its spaces.
      if (endsWithWord(before, entry)) return true;
      for (std::size_t space = entry.find(' '); space != std::string::npos; space = entry.find(' ', space + 1)) {
        const std::string_view head = std::string_view(entry).substr(0, space);
        const std::string_view tail = std::string_view(entry).substr(space + 1);
        if (endsWithWord(before, head) && after.substr(0, tail.size()) == tail &&
            (after.size() == tail.size() || !isWordStart(after.substr(tail.size()))))
          return true;
      }
    }
    return false;
  }

 private:
  void add(const std::string& entry, bool ordinary) {
    if (entry.find(' ') != std::string::npos) phrases_.push_back(entry);
    else words_[entry] = ordinary;
  }

  // Whether `text` begins with a letter, digit or mark.
  static bool isWordStart(std::string_view text) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    return c >= 0 && isWordCodePoint(c);
  }

  // Whether `text` ends with `word`, with no letter or digit before it.
  static bool endsWithWord(std::string_view text, std::string_view word) {
    if (!text.ends_with(word)) return false;
    const std::size_t start = text.size() - word.size();
    if (start == 0) return true;
    int32_t i = static_cast<int32_t>(start);
    UChar32 c;
    U8_PREV(text.data(), 0, i, c);
    return !isWordCodePoint(c);
  }

  // Whether the first letter or digit of `after` is a capital (or it has
  // none): after an ordinary word, a sentence then ends.
  static bool startsCapitalised(std::string_view after) {
    for (int32_t i = 0; i < static_cast<int32_t>(after.size());) {
      UChar32 c;
      U8_NEXT(after.data(), i, static_cast<int32_t>(after.size()), c);
      if (isWordCodePoint(c)) return u_isupper(c) || u_istitle(c);
    }
    return true;
  }

  std::unique_ptr<icu::BreakIterator> breaks_;
  std::unordered_map<std::string, bool> words_;  // each abbreviation of one word: whether it is ordinary
  std::vector<std::string> phrases_;              // those of several words
};

// The sentence rules of a language, made once, and in `breaks` a copy of
// their iterator (ICU's iterators are not to be shared between threads, so
// the copy is made under the lock): making them reads ICU's rules and
// lists, which took more of a burst's time than the copy. Any thread; the
// rules stay for the process's life.
const SentenceRules* languageRules(std::string_view language, std::unique_ptr<icu::BreakIterator>& breaks) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SentenceRules>, std::less<>> made;
  std::lock_guard lock(mutex);
  auto it = made.find(language);
  if (it == made.end()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
    if (U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      locale = icu::Locale::getRoot();
    }
    auto rules = std::make_unique<SentenceRules>(locale, status);
    if (U_FAILURE(status)) rules.reset();
    it = made.emplace(std::string(language), std::move(rules)).first;
  }
  if (it->second) breaks = it->second->breaks();
  return it->second.get();
}

}  // namespace

std::vector<std::size_t> sentenceEnds(std::string_view text, std::string_view language) {
  std::vector<std::size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it;
  const SentenceRules* rules = languageRules(language, it);
  if (rules == nullptr || it == nullptr) return ends;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return ends;
  it->setText(ut, status);
  if (U_SUCCESS(status)) {
    for (int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next())
      if (static_cast<std::size_t>(at) < text.size() && endsWithTerminator(text.substr(0, at)) &&
          !rules->goesOn(text, static_cast<std::size_t>(at)))
        ends.push_back(static_cast<std::size_t>(at));
  }
  utext_close(ut);
  return ends;
}

std::vector<std::size_t> cutsAtSentenceEnds(std::string_view text, std::size_t maxPieces,
                                            std::string_view language) {
  if (maxPieces < 2) return {};
  return cutsAtEnds(text.size(), maxPieces, sentenceEnds(text, language));
}

std::vector<std::size_t> cutsAtEnds(std::size_t textSize, std::size_t maxPieces,
                                    const std::vector<std::size_t>& ends) {
  const std::size_t pieces = std::min(maxPieces, ends.size() + 1);
  std::vector<std::size_t> cuts;
  std::size_t usable = 0;
  // Each cut goes to the sentence end nearest to an equal share of the text,
  // leaving enough ends for the cuts still to come.
  for (std::size_t k = 1; k < pieces; ++k) {
    const std::size_t target = textSize * k / pieces;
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
