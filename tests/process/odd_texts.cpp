/*
 * Builds test texts for a speech service from a seed: for a class of text, a language and an index
 * it gives a JSON string literal, its number of code points and whether the service should accept
 * it. The constructor gathers, through ICU, pools of letters and punctuation for each script;
 * make() then seeds a generator of its own from its arguments and draws from those pools. Pieces
 * go through a Builder, which keeps UTF-8 and JSON forms side by side and a running count of
 * grapheme clusters, the unit of the length limit. Each draw moves the generator on, so adding,
 * dropping or reordering one changes the rest of that text for the same seed.
 */
#include "odd_texts.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/ulocdata.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <set>

#include "reply_json.h"

namespace zo::testing {
namespace {

// Texts stay this far under the service's 2,000 characters, so that two
// pieces whose clusters merge at their seam never take one over.
constexpr std::size_t kMostClusters = 2000;

// ICU holds text as UTF-16; toUTF8String appends to its argument, so it starts from an empty
// string.
std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The cast picks the constructor that takes one code point, so that values above 0xFFFF, such as
// 0x1F600, become a surrogate pair in ICU's string and four bytes in UTF-8.
std::string utf8(char32_t c) { return utf8(icu::UnicodeString(static_cast<UChar32>(c))); }

// FNV-1a: a hash that is the same on every machine, unlike std::hash.
std::uint64_t stableHash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  // Reading the bytes as unsigned keeps those above 0x7F from being sign-extended, which would
  // give non-ASCII input another hash where char is signed.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Spreads each input bit over the whole word, so that neighbouring indexes give unrelated seeds.
// Every step can be undone, so two different inputs cannot collide, and the addition at the start
// keeps 0 from mapping to 0.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The letters of a script as Unicode encodes them, for scripts ICU's
// combined codes name several of.
std::string scriptPattern(const std::string& script) {
  // The combined codes are no character's own script property, so each is spelt out as a union:
  // Jpan becomes Hiragana, Katakana and Han together. Hans and Hant share one set, since Unicode
  // does not encode simplified and traditional characters as separate scripts.
  if (script == "Jpan") return "[[:sc=Hira:][:sc=Kana:][:sc=Hani:]]";
  if (script == "Kore") return "[[:sc=Hang:][:sc=Hani:]]";
  if (script == "Hans" || script == "Hant") return "[:sc=Hani:]";
  if (script == "Hanb") return "[[:sc=Hani:][:sc=Bopo:]]";
  return "[:sc=" + script + ":]";
}

// Gives null when ICU rejects the pattern, as it does for a script code it does not know. The
// constructor tests for that once per language, and falls back on Latn before it dereferences a
// set made for that script.
std::unique_ptr<icu::UnicodeSet> setOf(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto set = std::make_unique<icu::UnicodeSet>(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) return nullptr;
  return set;
}

// Every element of `set` (a code point or a string each), at most about
// `most` of them, evenly spread.
std::vector<std::string> elements(const icu::UnicodeSet& set, std::size_t most) {
  std::vector<std::string> out;
  const std::size_t size = static_cast<std::size_t>(set.size());
  // The division rounds down, so the result can pass `most`: 5,000 elements with `most` 3,000 give
  // a step of 1 and all are kept, while 90,000 give a step of 30 and 3,000 are kept. The
  // comparison keeps the step from being 0, by which the loop could not take a remainder. `most`
  // itself must not be 0.
  const std::size_t step = size > most ? size / most : 1;
  std::size_t i = 0;
  icu::UnicodeSetIterator it(set);
  while (it.next())
    if (i++ % step == 0) out.push_back(utf8(it.getString()));
  return out;
}

// The exemplar characters CLDR gives `locale`, of type `type`, that belong to `script`.
std::vector<std::string> exemplars(const std::string& locale, ULocaleDataExemplarSetType type,
                                   const icu::UnicodeSet& script) {
  // A language without usable data gives an empty list, not an error; the constructor makes up for
  // it from the script's own characters.
  UErrorCode status = U_ZERO_ERROR;
  ULocaleData* data = ulocdata_open(locale.c_str(), &status);
  if (U_FAILURE(status)) return {};
  // With no set passed in, ICU makes a new one that belongs to this function. It does not depend
  // on `data`, which can be closed at once.
  USet* raw = ulocdata_getExemplarSet(data, nullptr, 0, type, &status);
  ulocdata_close(data);
  if (U_FAILURE(status) || raw == nullptr) return {};
  // A view of the same object, not a copy: it must not be used after uset_close, nor deleted by
  // itself.
  icu::UnicodeSet* set = icu::UnicodeSet::fromUSet(raw);
  std::vector<std::string> out;
  icu::UnicodeSetIterator it(*set);
  while (it.next()) {
    const icu::UnicodeString s = it.getString();
    // An exemplar can be several characters, such as a digraph or a letter with a combining mark.
    // The first code point decides, since a mark after it often belongs to no single script and
    // would fail a test of the whole string.
    if (script.contains(s.char32At(0))) out.push_back(utf8(s));
  }
  uset_close(raw);
  return out;
}

// Turns a language tag into ICU's form, "en-US" into "en_US", or gives an empty string when ICU
// cannot.
std::string localeOf(const std::string& tag) {
  char id[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(tag.c_str(), id, sizeof id, nullptr, &status);
  return U_SUCCESS(status) ? id : "";
}

// Takes the largest value that still fits, again and again. The subtractive pairs stand in the
// table in falling order with the rest, so 1994 leaves 994 after M, 94 after CM, 4 after XC and
// ends with IV: MCMXCIV. Zero gives an empty string.
std::string roman(int n) {
  static const struct {
    int value;
    const char* digits;
  } kDigits[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
                 {40, "XL"},  {10, "X"},   {9, "IX"},   {5, "V"},    {4, "IV"},   {1, "I"}};
  std::string out;
  for (const auto& d : kDigits)
    for (; n >= d.value; n -= d.value) out += d.digits;
  return out;
}

// The text being built: its UTF-8 (for counting) and its JSON literal body,
// which may hold escapes UTF-8 cannot.
struct Builder {
  std::string plain, json;
  // The sum of what each piece counts alone. Clusters can merge where pieces meet, so this can
  // exceed the count of the whole: "a" and then a combining accent add up to 2, though together
  // they are one. For kNearLimit it leaves out the padding.
  std::size_t clusters = 0;
  void add(const std::string& s) {
    plain += s;
    const std::string quoted = jsonString(s);
    // The quotes are cut off each piece so that pieces and raw escapes can be strung together;
    // make() puts one pair round the finished body.
    json += quoted.substr(1, quoted.size() - 2);
    clusters += graphemeClusters(s);
  }
  // A lone surrogate, which the service reads as U+FFFD.
  void addLoneSurrogate(const char* escape) {
    // The two forms differ here on purpose: the JSON gets the escape as six ASCII characters, the
    // UTF-8 the three bytes of the one character it is read as, so that the code point count still
    // agrees.
    plain += "\xEF\xBF\xBD";
    json += escape;
    clusters += 1;
  }
};

class Picker {
 public:
  // The standard fixes the engine's sequence but not how a distribution maps it, so a seed may
  // give other texts under another standard library.
  explicit Picker(std::uint64_t seed) : random_(seed) {}
  // For n = 0 the subtraction would wrap round to the largest value, so 0 is given instead.
  std::size_t below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(random_) : 0; }
  // Both ends are included, and `lo` must not be above `hi`.
  std::size_t between(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(random_);
  }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <typename T>
  const T& of(const std::vector<T>& v) {
    // The vector must not be empty, as below(0) gives 0 and there is no element 0. The constructor
    // sees to this for the pools by its fallbacks.
    return v[below(v.size())];
  }
  template <typename T, std::size_t N>
  const T& of(const T (&a)[N]) {
    return a[below(N)];
  }
  char32_t in(char32_t lo, char32_t hi) { return static_cast<char32_t>(between(lo, hi)); }

 private:
  std::mt19937_64 random_;
};

const char* const kAsciiPunctuation[] = {"!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",",
                                         "-", ".", "/", ":", ";", "<", "=", ">", "?", "@", "[", "\\",
                                         "]", "^", "_", "`", "{", "|", "}", "~"};
const char* const kUnicodePunctuation[] = {
    "\u2026", "\u2014", "\u2013", "\u00AB", "\u00BB", "\u00BF", "\u00A1", "\u00A7", "\u00B6", "\u2020",
    "\u2021", "\u2022", "\u2030", "\u2032", "\u2033", "\u2039", "\u203A", "\u201E", "\u201C", "\u201D",
    "\u2018", "\u2019", "\u203D", "\u2042", "\u00A9", "\u00AE", "\u2122", "\u00B0", "\u00B1", "\u00D7",
    "\u00F7", "\u221E", "\u2260", "\u2264", "\u2265", "\u221A", "\u2211", "\u20AC", "\u00A3", "\u00A5",
    "\u20B9", "\u00A2", "\u2190", "\u2192", "\u2191", "\u2193", "\u2605", "\u2606", "\u266A", "\u2665",
    "\u3002", "\u3001", "\u300C", "\u300D", "\u0964", "\u0965", "\u060C", "\u061F", "\u05BE", "\uFF01",
    "\uFF1F", "\u00B7", "\u2E2E", "\u2E3A", "\u2E3B", "\uFE4F", "\u02BC", "\u00B4", "\u02DD", "\u2116"};
// Taken to be what the service trims: a text of these alone is marked invalid, and padding made of
// them does not count towards the limit.
const char* const kTrimmed[] = {" ", "\t", "\n", "\r", "\v", "\f", "\u0085", "\u00A0", "\u1680", "\u2000",
                                "\u2003", "\u2007", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Digits of scripts other than Latin, and the separators numbers are written with.
const char32_t kZeroDigits[] = {0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6,
                                0x0C66, 0x0CE6, 0x0D66, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x17E0,
                                0x1810, 0xFF10, 0x1D7CE, 0x1E950};
const char* const kGroupSeparators[] = {",", ".", " ", "'", "\u00A0", "\u202F", "\u2009", "_", "\u066C"};

}  // namespace

// The names are looked up by the enum's value, so they must stand in its order, and a new class
// needs its name here or the lookup runs past the end.
std::string_view className(TextClass kind) {
  static const char* const kNames[] = {"script",   "long-number", "punctuation",   "long-word",
                                       "mixed",    "emoji",       "combining",     "right-to-left",
                                       "markup",   "controls",    "near-limit",    "invalid"};
  return kNames[static_cast<int>(kind)];
}

std::size_t graphemeClusters(std::string_view text) {
  // One iterator, made at the first call, serves all later ones. It holds the current text and
  // position, so two threads must not be in this function at once.
  static std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<icu::BreakIterator>(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  breaks->setText(ut, status);
  std::size_t count = 0;
  // Each step lands on the end of a cluster, so counting steps counts clusters: "a", U+0301, "b"
  // stops after byte 3 and byte 4, which makes 2. An empty text is done at once and gives 0.
  for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
  // The iterator is left with a text that may be gone once the caller goes on; the next call gives
  // it a new one before moving it.
  utext_close(ut);
  return count;
}

// A script named in the tag wins, so "sr-Latn" is Latn. Otherwise the language decides: "ru" is
// filled out to "ru_Cyrl_RU", which gives Cyrl.
std::string likelyScript(const std::string& tag) {
  const std::string locale = localeOf(tag);
  char script[ULOC_SCRIPT_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_getScript(locale.c_str(), script, sizeof script, &status);
  std::string own = script;
  // Qaaa to Qabx are the codes ISO 15924 leaves for private use, which no character carries. With
  // the length fixed at four, plain string comparison gives the range.
  const bool privateUse = own.size() == 4 && own[0] == 'Q' && own >= "Qaaa" && own <= "Qabx";
  if (!own.empty() && !privateUse) return own;
  char language[ULOC_LANG_CAPACITY] = {};
  // Only the language goes on from here, since the full locale would carry its private-use script
  // into the likely form. The region is dropped with it.
  uloc_getLanguage(locale.c_str(), language, sizeof language, &status);
  char likely[ULOC_FULLNAME_CAPACITY] = {};
  uloc_addLikelySubtags(language, likely, sizeof likely, &status);
  // Cleared because it may still hold the private-use code, which a failed call below would leave
  // in place.
  script[0] = '\0';
  uloc_getScript(likely, script, sizeof script, &status);
  // ICU calls do nothing once the status they are passed holds a failure, so one test here covers
  // the whole chain. A language with no likely script gives Latn.
  return U_SUCCESS(status) && script[0] != '\0' ? script : "Latn";
}

OddTexts::OddTexts(std::uint64_t seed, const std::vector<std::string>& languages) : seed_(seed) {
  // Latn is needed whatever the languages are: it is the fallback, and URLs and the left-to-right
  // words among right-to-left ones are drawn from it.
  std::set<std::string> all = {"Latn", "Hebr", "Arab"};  // right-to-left texts need the last two
  for (const std::string& tag : languages) {
    std::string script = likelyScript(tag);
    std::unique_ptr<icu::UnicodeSet> set = setOf(scriptPattern(script));
    // From here on `script` names one with characters, and that is what is stored, so make() finds
    // a filled pool for every language it knows.
    if (!set || set->isEmpty()) script = "Latn";
    scriptOf_[tag] = script;
    all.insert(script);
    // Each language adds its own letters to its script's (Vietnamese and
    // Polish to Latin).
    std::unique_ptr<icu::UnicodeSet> lettersOfScript = setOf(scriptPattern(script));
    std::vector<std::string> own = exemplars(localeOf(tag), ULOCDATA_ES_STANDARD, *lettersOfScript);
    letters_[script].insert(letters_[script].end(), own.begin(), own.end());
    // With fewer than ten letters of its own a language gets no entry, and its words are drawn
    // from the whole script. The move has to follow the copy into the script's pool above, as it
    // empties `own`.
    if (own.size() >= 10) languageLetters_[tag] = std::move(own);
    std::unique_ptr<icu::UnicodeSet> common = setOf("[[:P:][:S:]]");
    for (std::string& e : exemplars(localeOf(tag), ULOCDATA_ES_PUNCTUATION, *common))
      punctuation_[script].push_back(std::move(e));
  }
  // A second pass, since several languages can add to one script and only the finished pool shows
  // whether it is too small.
  for (const std::string& script : all) {
    std::vector<std::string>& letters = letters_[script];
    // Sorting brings equal letters together, which std::unique needs. Without this a letter shared
    // by many languages would be drawn more often, and the pool would depend on the order of the
    // languages.
    std::sort(letters.begin(), letters.end());
    letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
    // Languages CLDR has no exemplars for (or too few): the script's letters
    // and marks as Unicode encodes them.
    if (letters.size() < 10) {
      // The script's digits, punctuation and symbols are left out, so that a word is made of
      // letters and marks alone.
      std::unique_ptr<icu::UnicodeSet> set = setOf("[" + scriptPattern(script) + "&[[:L:][:M:]]]");
      for (std::string& e : elements(*set, 3000)) letters.push_back(std::move(e));
    }
    std::unique_ptr<icu::UnicodeSet> own = setOf("[" + scriptPattern(script) + "&[:P:]]");
    for (std::string& e : elements(*own, 100)) punctuation_[script].push_back(std::move(e));
    // These make sure that no script's punctuation is empty, which drawing from it requires. The
    // list keeps its duplicates, so a mark that several sources name comes up more often.
    for (const char* p : {".", ",", "?", "!", ";", ":"}) punctuation_[script].push_back(p);
    // `all` is sorted, so this order does not depend on that of the languages. A language that
    // brings a new script still changes which scripts mixed texts draw.
    scriptNames_.push_back(script);
  }
}

std::map<std::string, std::size_t> OddTexts::scripts() const {
  std::map<std::string, std::size_t> out;
  for (const auto& [script, letters] : letters_) out[script] = letters.size();
  return out;
}

OddText OddTexts::make(std::uint64_t index, TextClass kind, const std::string& language) {
  // Nothing carries over from earlier calls, so one text can be made again alone from the same
  // seed, index, class and language, given the same language list. Mixing between the steps keeps,
  // say, a higher index with a lower class from falling on the same seed.
  Picker pick(mix(seed_ ^ mix(index ^ mix(stableHash(language) + static_cast<std::uint64_t>(kind)))));
  auto found = scriptOf_.find(language);
  const std::string own = found != scriptOf_.end() ? found->second : "Latn";
  Builder text;
  // Captured by reference in `add`, so the smaller budget that kNearLimit sets takes effect there.
  std::size_t budget = kMostClusters;

  // `letters` counts draws, not clusters: an element can be a digraph, which adds two, or a mark,
  // which joins the letter before it. Lengths are therefore measured again in `add`.
  auto word = [&](const std::string& script, std::size_t letters) {
    const std::vector<std::string>& from = letters_[script];
    std::string w;
    for (std::size_t i = 0; i < letters; ++i) w += pick.of(from);
    return w;
  };
  // A word of the language's own letters, where CLDR lists them: a Russian
  // voice reads Russian letters, not every Cyrillic one.
  auto ownWord = [&](std::size_t letters) {
    auto it = languageLetters_.find(language);
    if (it == languageLetters_.end()) return word(own, letters);
    std::string w;
    for (std::size_t i = 0; i < letters; ++i) w += pick.of(it->second);
    return w;
  };
  auto punctuation = [&](const std::string& script) { return pick.of(punctuation_[script]); };
  // Adds `s` unless it would take the text over its budget.
  auto add = [&](const std::string& s) {
    // A piece goes in whole or not at all. With 1,990 of 2,000 used, one of 10 clusters fits and
    // one of 11 is refused, leaving the text as it was.
    const std::size_t n = graphemeClusters(s);
    if (text.clusters + n > budget) return false;
    text.add(s);
    return true;
  };
  auto sentence = [&](const std::string& script, std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      if (i) s += pick.chance(15) ? punctuation(script) + " " : " ";
      // The language's own letters are used only in its own script; any other script draws on the
      // full pool.
      s += script == own ? ownWord(pick.between(1, 9)) : word(script, pick.between(1, 9));
    }
    return s + punctuation(script);
  };
  auto number = [&]() {
    std::string n;
    auto digits = [&](std::size_t count) {
      std::string d;
      for (std::size_t i = 0; i < count; ++i) d += static_cast<char>('0' + pick.below(10));
      return d;
    };
    switch (pick.below(9)) {
      case 0:
        // Each digit is drawn alone, so leading zeros occur.
        return digits(pick.between(1, 300));
      case 1: {
        const std::string sep = pick.of(kGroupSeparators);
        n = std::to_string(pick.between(1, 999));
        // Groups of three after a first of one to three digits, as in 12,345,678, with the same
        // separator throughout; forty groups make a number of up to 123 digits.
        for (std::size_t g = pick.between(1, 40); g > 0; --g) n += sep + digits(3);
        return n;
      }
      case 2:
        return digits(pick.between(1, 30)) + (pick.chance(50) ? "." : ",") + digits(pick.between(1, 100));
      case 3:
        return std::string(pick.chance(50) ? "-" : "\u2212") + digits(pick.between(1, 40)) +
               (pick.chance(50) ? "." + digits(pick.between(1, 10)) : "");
      case 4: {
        std::string r = roman(static_cast<int>(pick.between(1, 3999)));
        if (pick.chance(30)) std::transform(r.begin(), r.end(), r.begin(), ::tolower);
        // Goes beyond what numerals normally write: five Ms in front already mean at least 5000. A
        // numeral put in lower case above gets capital Ms, so the case can be mixed.
        if (pick.chance(20)) r = std::string(pick.between(5, 60), 'M') + r;
        if (pick.chance(20)) {
          r.clear();
          // Drops what was built and strings together Unicode's single-character numerals at
          // random, so the result need not be a number that can be read.
          for (std::size_t i = pick.between(1, 12); i > 0; --i) r += utf8(pick.in(0x2160, 0x2188));
        }
        return r;
      }
      case 5:
        // No decimals may follow the point, as in "3.e5", and exponents up to 400 go past what a
        // double can hold, about 1.8e308.
        return digits(1) + "." + digits(pick.between(0, 20)) + (pick.chance(50) ? "e" : "E") +
               (pick.chance(50) ? "-" : "") + std::to_string(pick.between(0, 400));
      case 6: {
        const char32_t zero = pick.of(kZeroDigits);
        // The ten digits of a script follow one another, so the zero plus a value is that digit:
        // 0x0660 + 7 is 0x0667, the Arabic-Indic seven.
        for (std::size_t i = pick.between(1, 80); i > 0; --i) n += utf8(zero + static_cast<char32_t>(pick.below(10)));
        return n;
      }
      case 7: {
        static const char* const kForms[] = {
            "+44 (0)20 7946 0958", "2026-12-18", "23:59:59.999", "192.168.0.1", "1.2.3.4.5.6",
            "99.9%",  "21st", "3/4", "\u00BD", "$1,000,000.00", "\u20AC-0,50", "\u20B910,00,000",
            "10-20", "1000000000000th", "0xDEADBEEF", "1e309", "-0", "007", "4\u00B2", "\u2153",
            "12:00 a.m.", "1/1/1970", "N\u00BA 5", "10\u00A0000", "\u221E", "NaN", "3.14.15.92"};
        return std::string(pick.of(kForms));
      }
      default:
        // The larger factor takes the value up to about 2.1e15, well within 64 bits.
        return std::to_string(pick.between(0, 1u << 31) * (pick.chance(50) ? 1 : 1000003));
    }
  };
  auto emoji = [&]() {
    static const char32_t kPeople[] = {0x1F468, 0x1F469, 0x1F467, 0x1F466, 0x1F9D1};
    static const char32_t kJobs[] = {0x1F680, 0x1F373, 0x1F4BB, 0x1F3A8, 0x1F692, 0x1F9B0, 0x1F9B3, 0x2764};
    auto tone = [&]() { return pick.chance(50) ? utf8(pick.in(0x1F3FB, 0x1F3FF)) : std::string(); };
    std::string e;
    switch (pick.below(8)) {
      case 0: {
        static const std::pair<char32_t, char32_t> kRanges[] = {
            {0x1F600, 0x1F64F}, {0x1F300, 0x1F5FF}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF},
            {0x2600, 0x26FF},   {0x2700, 0x27BF},   {0x1FA70, 0x1FAFF}};
        const auto& r = pick.of(kRanges);
        e = utf8(pick.in(r.first, r.second));
        if (pick.chance(30)) e += pick.chance(50) ? "\uFE0F" : "\uFE0E";
        return e;
      }
      case 1:  // a family
        // The joiner follows each person but the last, so three people with two joiners are five
        // code points, skin tones aside, yet one cluster.
        for (std::size_t i = pick.between(2, 4); i > 0; --i)
          e += utf8(pick.of(kPeople)) + tone() + (i > 1 ? "\u200D" : "");
        return e;
      case 2:  // a person at work, or a couple with a heart
        return utf8(pick.of(kPeople)) + tone() + "\u200D" + utf8(pick.of(kJobs)) +
               (pick.chance(30) ? "\uFE0F" : "");
      case 3: {  // a flag of a country ICU knows
        static std::vector<std::string> countries = [] {
          std::vector<std::string> out;
          for (const char* const* c = uloc_getISOCountries(); *c != nullptr; ++c) out.push_back(*c);
          return out;
        }();
        // Regional indicators run from A to Z as the letters do: "FR" gives 0x1F1E6 + 5 and
        // 0x1F1E6 + 17, which together show as one flag.
        for (char c : pick.of(countries)) e += utf8(0x1F1E6 + static_cast<char32_t>(c - 'A'));
        return e;
      }
      case 4:  // regional indicators that name no country, an odd number of them
        for (std::size_t i = pick.between(1, 7); i > 0; --i) e += utf8(pick.in(0x1F1E6, 0x1F1FF));
        return e;
      case 5: {  // flags spelt with tags: England, Scotland, Wales, and one nobody has
        static const char* const kTags[] = {"gbeng", "gbsct", "gbwls", "zzzzz"};
        e = utf8(0x1F3F4);
        // A tag character is the ASCII code moved up by 0xE0000, "g" (0x67) becoming U+E0067. The
        // sequence starts at a black flag and needs U+E007F to end it.
        for (char c : std::string(pick.of(kTags))) e += utf8(0xE0000 + static_cast<char32_t>(c));
        return e + utf8(0xE007F);
      }
      case 6: {  // a keycap
        static const char kKeys[] = "0123456789#*";
        // The bound is 12, not the array's size, which also counts the closing null.
        return std::string(1, kKeys[pick.below(12)]) + "\uFE0F\u20E3";
      }
      default:
        return utf8(pick.in(0x1F466, 0x1F469)) + utf8(pick.in(0x1F3FB, 0x1F3FF));
    }
  };
  auto marked = [&](const std::string& base, std::size_t marks) {
    static const std::pair<char32_t, char32_t> kMarks[] = {
        {0x0300, 0x036F}, {0x1AB0, 0x1ABE}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0}, {0xFE20, 0xFE2F}};
    std::string s = base;
    for (std::size_t i = 0; i < marks; ++i) {
      const auto& r = pick.of(kMarks);
      s += utf8(pick.in(r.first, r.second));
    }
    return s;
  };
  auto rightToLeft = [&]() {
    static const char* const kBidi[] = {"\u200E", "\u200F", "\u061C", "\u202A", "\u202B", "\u202C",
                                        "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"};
    std::string s;
    switch (pick.below(5)) {
      case 0: {  // Hebrew, sometimes pointed
        s = word("Hebr", pick.between(2, 8));
        if (pick.chance(50)) s += utf8(pick.in(0x05B0, 0x05BC));
        return s;
      }
      case 1: {  // Arabic, with vowel marks or a stretched joining line
        std::string w = word("Arab", pick.between(2, 8));
        if (pick.chance(40)) w += utf8(pick.in(0x064B, 0x0652));
        // The stretching character joins the letters on both sides, so another letter is put after
        // the run.
        if (pick.chance(30)) w += repeat("\u0640", pick.between(1, 30)) + word("Arab", 1);
        return w;
      }
      case 2:
        // Drawn one at a time, so an embedding or isolate may stay open to the end of the text,
        // and a closing mark may come with nothing to close.
        return std::string(pick.of(kBidi));
      case 3:
        return number();
      default:
        return word("Latn", pick.between(1, 8));
    }
  };
  auto markup = [&]() {
    static const char* const kMarkup[] = {
        "<speak>", "</speak>", "<break time=\"10s\"/>", "<?xml version=\"1.0\"?>", "<voice gender=\"female\">",
        "<prosody rate=\"x-fast\" pitch=\"+200%\">", "</prosody>", "&amp;", "&lt;&gt;", "&#x1F600;", "&#0;",
        "<audio src=\"file:///etc/passwd\"/>", "[[h@l'oU]]", "[[", "]]", "(SayText \"hi\")", "\")(quit)(\"",
        "(system \"echo x\")", "#<Utterance 0x0>", "; comment", "'(a b c)", "\\\"", "%s%n%x%p", "${PATH}",
        "$(ls)", "`id`", "{{template}}", "<!-- comment -->", "<![CDATA[x]]>", "</", "<", ">", "\\", "\"\"\"",
        ")))))", "(((((", "#t", "nil", "(set! x 1)", "<say-as interpret-as=\"characters\">", "<phoneme ph=\"x\">",
        "<mark name=\"m\"/>", "<emphasis>", "\\!", "\\\\", "<s>", "<p>", "&nbsp;", "&unknown;", "<<<>>>"};
    // Drawn singly too, so tags, quotes and brackets may be unbalanced. The text still counts as
    // valid: its characters are text like any other.
    return std::string(pick.of(kMarkup));
  };
  auto control = [&]() {
    switch (pick.below(9)) {
      case 0:
        return utf8(pick.in(0x00, 0x1F));
      case 1:
        return utf8(pick.chance(50) ? 0x7F : pick.in(0x80, 0x9F));
      case 2: {
        static const char32_t kFormat[] = {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x180E, 0x00AD, 0x034F,
                                           0x2061, 0x2062, 0x2063, 0x2064, 0x206A, 0x206F, 0xFFF9, 0xFFFB};
        return utf8(pick.of(kFormat));
      }
      case 3:
        return utf8(pick.chance(50) ? pick.in(0xFE00, 0xFE0F) : pick.in(0xE0100, 0xE01EF));
      case 4: {
        static const char32_t kNonCharacters[] = {0xFDD0, 0xFDEF, 0xFFFE, 0xFFFF, 0x1FFFE, 0x10FFFF, 0xFFFD};
        return utf8(pick.of(kNonCharacters));
      }
      case 5:
        return utf8(pick.chance(50) ? pick.in(0xE000, 0xF8FF) : pick.in(0xF0000, 0xF00FF));
      case 6: {
        static const char32_t kUnassigned[] = {0x0378, 0x0379, 0x0530, 0x2FFFF, 0xE0080, 0x10FFFD, 0x1E7FF};
        return utf8(pick.of(kUnassigned));
      }
      case 7:
        return std::string("\n\r\t\v\f").substr(pick.below(5), 1);
      default:
        return std::string(pick.of(kTrimmed));
    }
  };

  OddText out{kind, "", true};
  switch (kind) {
    case TextClass::kScript:
      for (std::size_t s = pick.between(1, 4); s > 0; --s) add(sentence(own, pick.between(1, 25)) + " ");
      break;
    case TextClass::kLongNumber:
      for (std::size_t n = pick.between(1, 6); n > 0; --n) {
        add(number());
        // The chances are nested: 30% a word, and half of the remaining 70%, 35% each, a space or
        // a comma.
        add(pick.chance(30) ? " " + word(own, pick.between(1, 6)) + " " : pick.chance(50) ? " " : ", ");
      }
      break;
    case TextClass::kPunctuation: {
      if (pick.chance(60)) add(word(own, pick.between(1, 8)));
      for (std::size_t runs = pick.between(1, 4); runs > 0; --runs) {
        std::string run;
        const std::size_t length = pick.between(1, 400);
        switch (pick.below(4)) {
          case 0:  // one mark over and over
            run = repeat(pick.chance(50) ? pick.of(kAsciiPunctuation) : pick.of(kUnicodePunctuation), length);
            break;
          case 1:  // a letter and a mark in turn, spaced
            run = repeat(word(own, 1) + " " + pick.of(kAsciiPunctuation) + " ", pick.between(1, 150));
            break;
          default:
            for (std::size_t i = 0; i < length; ++i)
              run += pick.chance(60) ? pick.of(kAsciiPunctuation) : pick.of(kUnicodePunctuation);
        }
        // This leaves the loop over the runs, the switch being closed above. It can happen: a run
        // of case 1 alone comes to about 600 clusters, so four can pass 2,000.
        if (!add(run)) break;
        add(pick.chance(50) ? " " : word(own, pick.between(1, 5)));
      }
      break;
    }
    case TextClass::kLongWord:
      for (std::size_t words = pick.between(1, 3); words > 0; --words) {
        std::string w;
        switch (pick.below(4)) {
          case 0:
            w = repeat(word(own, 1), pick.between(100, 1000));
            break;
          case 1:
            w = "https://example.com/" + word("Latn", pick.between(100, 600));
            break;
          case 2:
            for (std::size_t parts = pick.between(5, 40); parts > 0; --parts)
              w += word(own, pick.between(3, 20)) + (parts > 1 ? "-" : "");
            break;
          default:
            w = word(pick.chance(70) ? own : "Latn", pick.between(100, 1000));
        }
        // After a word of 1,000 clusters and its space 999 are left, so a second of that length is
        // refused and the text ends there.
        if (!add(w)) break;
        add(" ");
      }
      break;
    case TextClass::kMixedScripts:
      for (std::size_t words = pick.between(3, 40); words > 0; --words) {
        std::string w;
        if (pick.chance(25)) {
          // The parts are joined without a space, so the script changes inside a word.
          for (std::size_t parts = pick.between(2, 4); parts > 0; --parts)
            w += word(pick.of(scriptNames_), pick.between(1, 4));
        } else {
          w = word(pick.chance(30) ? own : pick.of(scriptNames_), pick.between(1, 9));
        }
        add(w + (pick.chance(10) ? punctuation(own) + " " : " "));
      }
      break;
    case TextClass::kEmoji:
      for (std::size_t n = pick.between(1, 60); n > 0; --n) {
        add(emoji());
        if (pick.chance(20)) add(" " + word(own, pick.between(1, 6)) + " ");
        else if (pick.chance(30)) add(" ");
      }
      break;
    case TextClass::kCombining:
      for (std::size_t n = pick.between(1, 30); n > 0; --n) {
        switch (pick.below(4)) {
          case 0: {  // a word decomposed: what a macOS file name or a pasted text brings
            UErrorCode status = U_ZERO_ERROR;
            const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
            // Decomposing turns é into e and U+0301: more code points, the same clusters. The
            // normalizer belongs to ICU and is not deleted.
            add(utf8(nfd->normalize(icu::UnicodeString::fromUTF8(word(own, pick.between(1, 9))), status)));
            break;
          }
          case 1:  // marks with nothing to sit on
            // The space keeps the marks off the word before. They join it instead, so the whole
            // piece counts as one cluster.
            add(" " + marked("", pick.between(1, 8)));
            break;
          default: {
            std::string w;
            // Code points grow far beyond clusters here: eight letters with 29 marks each are 240
            // code points but 8 clusters.
            for (std::size_t letters = pick.between(1, 8); letters > 0; --letters)
              w += marked(pick.chance(50) ? utf8(pick.in('a', 'z')) : word(own, 1), pick.between(1, 29));
            add(w);
          }
        }
        add(" ");
      }
      break;
    case TextClass::kRightToLeft:
      for (std::size_t n = pick.between(2, 40); n > 0; --n) add(rightToLeft() + (pick.chance(80) ? " " : ""));
      break;
    case TextClass::kMarkup:
      for (std::size_t n = pick.between(1, 20); n > 0; --n)
        add(markup() + (pick.chance(40) ? word(own, pick.between(1, 6)) : "") + (pick.chance(50) ? " " : ""));
      break;
    case TextClass::kControls:
      // The draws below can all turn out to be white space that is trimmed; the word in front
      // keeps such a text valid.
      add(word(own, pick.between(1, 6)));
      for (std::size_t n = pick.between(1, 30); n > 0; --n) {
        if (pick.chance(10)) {
          static const char* const kLone[] = {"\\ud83d", "\\udc00", "\\uD800", "\\uDFFF"};
          // Goes past the budget test, which this class does not come near: 6 letters and 30
          // rounds of one control and 6 letters are about 216 clusters.
          text.addLoneSurrogate(pick.of(kLone));
        } else {
          add(control());
        }
        if (pick.chance(40)) add(word(own, pick.between(1, 6)));
      }
      break;
    case TextClass::kNearLimit: {
      budget = pick.between(1900, kMostClusters);
      const bool padded = pick.chance(20);
      std::string pad;
      if (padded)
        for (std::size_t n = pick.between(1, 20); n > 0; --n) pad += pick.of(kTrimmed);
      // The padding is in the text, but the count starts again from 0, so that the budget measures
      // what is left after trimming.
      if (padded) text.add(pad), text.clusters = 0;
      // Stops within 10 of the budget: with 1,950, once the text has at least 1,940.
      while (text.clusters + 10 < budget) {
        std::string piece;
        switch (pick.below(8)) {
          case 0: piece = number() + " "; break;
          case 1: piece = emoji() + " "; break;
          case 2: piece = repeat(pick.of(kAsciiPunctuation), pick.between(1, 5)) + " "; break;
          default: piece = sentence(own, pick.between(1, 12)) + " ";
        }
        // A single letter takes the place of a piece that is too long. At least 11 clusters are
        // still free here, so it fits, and the loop moves on even if long pieces keep being drawn.
        if (!add(piece)) add(word(own, 1));
      }
      if (padded) {
        const std::size_t clusters = text.clusters;
        text.add(pad);
        // Puts back the count from before the closing padding. The whole text can thus be up to 40
        // characters longer than its budget and still be valid.
        text.clusters = clusters;
      }
      break;
    }
    case TextClass::kInvalid: {
      out.valid = false;
      switch (pick.below(3)) {
        case 0:
          break;  // the empty text
        case 1:
          for (std::size_t n = pick.between(1, 50); n > 0; --n) text.add(pick.of(kTrimmed));
          break;
        default: {
          // Each unit is one character however its neighbours fall.
          static const char* const kUnits[] = {"a", "\U0001F600", "\u5B57", "a\u0301",
                                               "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\u0915\u094D\u0937"};
          const std::string unit = pick.of(kUnits);
          // Added directly, since `add` would refuse it: even the shortest has 2,001 units, one
          // over the limit.
          text.add(repeat(unit, pick.between(kMostClusters + 1, kMostClusters + 100)));
        }
      }
      break;
    }
  }
  // A text that came out empty (a budget too small for its first piece) is
  // given a word, so that every valid text is one.
  if (out.valid && text.clusters == 0) text.add(word(own, 3));
  out.json = "\"" + text.json + "\"";
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one for each code point: é,
  // C3 A9, adds 1. Padding is included, and a lone surrogate counts as the one character that
  // stands for it.
  for (char c : text.plain) out.codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return out;
}

}  // namespace zo::testing
