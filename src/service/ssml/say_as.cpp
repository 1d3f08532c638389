/*
 * Rewrites the text of a say-as element as words or separated characters, chosen by its
 * interpretation. sayAs trims and lower-cases the request, then hands the content to one reader
 * per kind. Each reader parses strictly and gives nullopt for content it cannot read. The English
 * readers build their words from a few shared helpers: wholeNumber parses, cardinalWords spells,
 * and ordinalOf changes the last word. No state is kept between calls.
 */
#include "service/ssml/say_as.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/text_rules.h"

namespace zo::service::ssml {
namespace {

// Compares ASCII codes directly, so neither the locale nor a negative char from a UTF-8 byte
// matters.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside A to Z pass unchanged, which leaves multi-byte UTF-8 characters intact.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Strips spaces only, not tabs or line feeds. The result is a view into the argument's text and
// must not outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Empty text counts as no number, so callers need no check of their own for a missing field.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// The separator is part of the prefix test: "en-GB" and "en_us" match, while a longer language
// code such as "enm" does not.
bool isEnglish(std::string_view language) {
  if (language.empty()) return true;
  const std::string tag = lowered(language);
  return tag == "en" || tag.rfind("en-", 0) == 0 || tag.rfind("en_", 0) == 0;
}

constexpr const char* kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                                 "five",    "six",     "seven",     "eight",    "nine",
                                 "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                 "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two entries are blank because numbers below twenty come
// from kOnes.
constexpr const char* kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
// Indexed by the position of a three-digit group, counted from the right; five entries cover 15
// digits.
constexpr const char* kScales[] = {"", "thousand", "million", "billion", "trillion"};
// Whole numbers of up to 15 digits (below 10^15) have words: the scales above.
constexpr std::size_t kCardinalDigits = 15;
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Puts a space before every word but the first, so callers can build a phrase without tracking
// whether it has begun.
void appendWord(std::string& out, std::string_view word) {
  if (!out.empty()) out += ' ';
  out += word;
}

// 1..999
std::string hundreds(unsigned n) {
  std::string out;
  if (n >= 100) {
    appendWord(out, kOnes[n / 100]);
    appendWord(out, "hundred");
    n %= 100;
  }
  // Below twenty the words are irregular and looked up whole; from twenty on, tens and ones are
  // joined by a hyphen. 342 gives "three hundred forty-two", and 300 leaves 0 here and adds
  // nothing.
  if (n >= 20) {
    std::string tens = kTens[n / 10];
    if (n % 10 != 0) tens += std::string("-") + kOnes[n % 10];
    appendWord(out, tens);
  } else if (n > 0) {
    appendWord(out, kOnes[n]);
  }
  return out;
}

// n has at most kCardinalDigits digits.
std::string cardinalWords(std::uint64_t n) {
  if (n == 0) return "zero";
  std::vector<unsigned> groups;
  // Splits from the right, lowest group first: 1000005 becomes 5, 0, 1.
  for (; n > 0; n /= 1000) groups.push_back(static_cast<unsigned>(n % 1000));
  std::string out;
  // Runs from the highest group down. An empty group is skipped together with its scale word, so
  // 1000005 is "one million five" with no "thousand".
  for (std::size_t i = groups.size(); i-- > 0;) {
    if (groups[i] == 0) continue;
    appendWord(out, hundreds(groups[i]));
    if (i > 0) appendWord(out, kScales[i]);
  }
  return out;
}

// Each character indexes kOnes, so the caller must have checked that all are digits.
std::string digitWords(std::string_view digits) {
  std::string out;
  for (char c : digits) appendWord(out, kOnes[c - '0']);
  return out;
}

// The length limit counts leading zeros too. It keeps the sum far below the 64-bit limit and the
// group index of cardinalWords inside kScales.
std::optional<std::uint64_t> wholeNumber(std::string_view digits) {
  if (!allDigits(digits) || digits.size() > kCardinalDigits) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

// The ordinal of a cardinal's words: its last word changed.
std::string ordinalOf(std::string words) {
  static const struct {
    std::string_view cardinal, ordinal;
  } kIrregular[] = {{"one", "first"},  {"two", "second"}, {"three", "third"}, {"five", "fifth"},
                    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
  // The last word starts after the last space or hyphen, so "twenty-one" changes only "one" and
  // becomes "twenty-first".
  const std::size_t cut = words.find_last_of(" -");
  const std::size_t from = cut == std::string::npos ? 0 : cut + 1;
  const std::string_view last = std::string_view(words).substr(from);
  for (const auto& i : kIrregular) {
    if (last == i.cardinal) return words.substr(0, from) + std::string(i.ordinal);
  }
  // Tens change their ending: "twenty" becomes "twentieth". Other words just take "th", as in "one
  // hundredth".
  if (!last.empty() && last.back() == 'y') return words.substr(0, words.size() - 1) + "ieth";
  return words + "th";
}

// "1,234", "-3.5", "+7": the group separators are commas between groups of three.
struct Decimal {
  bool negative = false;
  std::string whole;     // digits, without separators
  std::string fraction;  // digits after the point, may be empty
  bool point = false;
};

// Accepts an optional sign, a whole part with or without commas, and an optional fraction. Either
// the whole part or the fraction may be absent, but not both.
std::optional<Decimal> decimal(std::string_view s) {
  Decimal d;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    d.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (dot != std::string_view::npos) {
    d.point = true;
    d.fraction = std::string(s.substr(dot + 1));
    // A point needs digits after it, so "5." is refused; a second point fails here as well.
    if (!allDigits(d.fraction)) return std::nullopt;
  }
  // Commas only between groups of three: "1,234,567".
  std::size_t run = 0;
  bool grouped = false;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const char c = whole[i];
    if (c == ',') {
      // The first group may have one to three digits, later ones exactly three. "1234,567" stops
      // here with a run of 4, and "1,,234" with a run of 0.
      if (run == 0 || (grouped && run != 3) || run > 3) return std::nullopt;
      grouped = true;
      run = 0;
      continue;
    }
    if (!isDigit(c)) return std::nullopt;
    d.whole += c;
    ++run;
  }
  // The last group has no comma after it, so it is checked here: "12,34" ends with a run of 2 and
  // is refused.
  if (grouped && run != 3) return std::nullopt;
  // Refuses a lone sign or empty text, while ".5" passes with an empty whole part.
  if (d.whole.empty() && !(d.point && !d.fraction.empty())) return std::nullopt;
  return d;
}

std::optional<std::string> englishCardinal(std::string_view content) {
  const std::optional<Decimal> d = decimal(content);
  if (!d) return std::nullopt;
  std::string out;
  if (d->negative) out = "minus";
  if (!d->whole.empty()) {
    // Leading zeros go first, so they do not count against the 15-digit limit: "007" is read as 7,
    // and "000" keeps a single zero.
    const std::size_t lead = d->whole.find_first_not_of('0');
    const std::string_view significant =
        lead == std::string::npos ? std::string_view("0") : std::string_view(d->whole).substr(lead);
    const std::optional<std::uint64_t> n = wholeNumber(significant);
    // A number too long for the scale words is read digit by digit rather than refused.
    appendWord(out, n ? cardinalWords(*n) : digitWords(significant));
  } else {
    // ".5" is spoken as "zero point five".
    appendWord(out, "zero");
  }
  // The fraction is read digit by digit, so "3.05" ends in "point zero five".
  if (d->point && !d->fraction.empty()) {
    appendWord(out, "point");
    appendWord(out, digitWords(d->fraction));
  }
  return out;
}

std::optional<std::string> englishOrdinal(std::string_view content) {
  std::string digits;
  for (char c : content)
    if (c != ',') digits += c;
  std::string_view number = digits;
  for (std::string_view suffix : {"st", "nd", "rd", "th", "ST", "ND", "RD", "TH"}) {
    // The strict comparison leaves at least one character in front of the suffix, and wholeNumber
    // then decides whether the rest is a number.
    if (number.size() > suffix.size() && number.substr(number.size() - suffix.size()) == suffix) {
      number.remove_suffix(suffix.size());
      break;
    }
  }
  const std::optional<std::uint64_t> n = wholeNumber(number);
  if (!n) return std::nullopt;
  return ordinalOf(cardinalWords(*n));
}

// Expects a year of two or four written digits, as englishDate ensures. The width tells "05", read
// "oh five", from a four-digit year with the same value.
std::string englishYear(unsigned year, std::size_t width) {
  if (width == 2) return year < 10 ? "oh " + std::string(kOnes[year]) : cardinalWords(year);
  // These years are read as plain numbers, "two thousand five", where splitting would give "twenty
  // oh five".
  if (year >= 2000 && year < 2010) return cardinalWords(year);
  if (year >= 1000 && year < 10000) {
    // Splits into two pairs: 1905 is 19 and 5, "nineteen oh five"; 1900 is "nineteen hundred".
    const unsigned high = year / 100, low = year % 100;
    if (low == 0) return cardinalWords(high) + " hundred";
    return cardinalWords(high) + (low < 10 ? " oh " : " ") + cardinalWords(low);
  }
  return cardinalWords(year);
}

// Splits at any of the four separators and drops empty fields, so ", "-like runs such as "- " do
// not add a field. The views point into the caller's text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    // The end of the text acts as a separator and closes the last field; testing it first keeps
    // s[i] within range.
    if (i == s.size() || s[i] == '/' || s[i] == '-' || s[i] == '.' || s[i] == ' ') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<std::string> englishDate(std::string_view format, std::string_view content) {
  const std::vector<std::string_view> parts = fields(content);
  std::string order = lowered(trimmed(format));
  // Without a format the field count and the width of the first field choose the order:
  // "2024-12-25" is ymd, "12/25" is md. Other counts leave it empty and are refused below.
  if (order.empty()) {
    if (parts.size() == 3) order = parts[0].size() == 4 ? "ymd" : "mdy";
    if (parts.size() == 2) order = parts[0].size() == 4 ? "ym" : "md";
    if (parts.size() == 1) order = "y";
  }
  // One order letter per field is required; the loop relies on this when it indexes parts with the
  // position in order.
  if (order.empty() || order.size() != parts.size() || order.size() > 3) return std::nullopt;
  std::optional<unsigned> year, month, day;
  std::size_t yearWidth = 4;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::optional<std::uint64_t> n = wholeNumber(parts[i]);
    std::optional<unsigned>* field = nullptr;
    switch (order[i]) {
      case 'y':
        field = &year;
        // Two or four digits only, since englishYear reads the two widths differently.
        if (!n || (parts[i].size() != 4 && parts[i].size() != 2)) return std::nullopt;
        yearWidth = parts[i].size();
        break;
      case 'm':
        field = &month;
        if (!n || *n < 1 || *n > 12 || parts[i].size() > 2) return std::nullopt;
        break;
      case 'd':
        field = &day;
        if (!n || *n < 1 || *n > 31 || parts[i].size() > 2) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
    if (field->has_value()) return std::nullopt;  // "mmy"
    *field = static_cast<unsigned>(*n);
  }
  std::string out;
  // Matters only when both letters are present: "dmy" gives "the twenty-fifth of December", while
  // "mdy" and "ymd" give "December twenty-fifth".
  const bool dayFirst = order.find('d') < order.find('m');
  if (month && day) {
    out = dayFirst ? "the " + ordinalOf(cardinalWords(*day)) + " of " + kMonths[*month - 1]
                   : std::string(kMonths[*month - 1]) + " " + ordinalOf(cardinalWords(*day));
  } else if (month) {
    out = kMonths[*month - 1];
  } else if (day) {
    out = "the " + ordinalOf(cardinalWords(*day));
  }
  if (year) {
    // The comma follows a full day and month; with a month alone the year comes after a space,
    // "December twenty twenty-four".
    if (!out.empty()) out += month && day ? ", " : " ";
    out += englishYear(*year, yearWidth);
  }
  return out;
}

std::optional<std::string> englishTime(std::string_view format, std::string_view content) {
  std::string s = lowered(trimmed(content));
  std::string suffix;
  // The marker is cut before the split at colons, because it would otherwise stay attached to the
  // last field. The text is already lower case, so "PM" matches too.
  for (std::string_view marker : {"a.m.", "p.m.", "am", "pm"}) {
    if (s.size() > marker.size() && s.compare(s.size() - marker.size(), marker.size(), marker) == 0) {
      suffix = marker[0] == 'a' ? "a m" : "p m";
      s.resize(s.size() - marker.size());
      break;
    }
  }
  // The fields are views into s, which must not change after this point. trimmed removes the space
  // that "9:05 pm" leaves once its marker is gone.
  const std::vector<std::string_view> parts = [&] {
    std::vector<std::string_view> out;
    std::string_view rest = trimmed(s);
    for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
      out.push_back(rest.substr(0, colon));
    out.push_back(rest);
    return out;
  }();
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  // Hours of one or two digits, minutes and seconds of two.
  std::uint64_t hour = 0, minute = 0, second = 0;
  // The length check comes before std::stoul, so the conversion sees one or two digits and cannot
  // overflow. An empty field, as in "9:", fails allDigits.
  const auto field = [](std::string_view digits, bool oneDigit, std::uint64_t bound, std::uint64_t& out) {
    if (!allDigits(digits) || digits.size() > 2 || (digits.size() == 1 && !oneDigit)) return false;
    out = static_cast<std::uint64_t>(std::stoul(std::string(digits)));
    return out <= bound;
  };
  if (!field(parts[0], true, 23, hour) || !field(parts[1], false, 59, minute)) return std::nullopt;
  if (parts.size() == 3 && !field(parts[2], false, 59, second)) return std::nullopt;
  // With a marker the hour must be on the 12-hour clock, so "14:30 pm" and "0:30 am" are refused.
  if (!suffix.empty() && (hour < 1 || hour > 12)) return std::nullopt;
  if (suffix.empty() && lowered(trimmed(format)) == "hms12") {
    // The half of the day must be taken before the hour is reduced. 14 becomes 2 "p m", 0 becomes
    // 12 "a m", and 12 stays 12 "p m".
    suffix = hour >= 12 ? "p m" : "a m";
    hour = hour % 12 == 0 ? 12 : hour % 12;
  }
  std::string out = cardinalWords(hour);
  if (minute == 0) {
    // "o'clock" is left out when a marker follows: "10:00 am" is "ten a m".
    if (suffix.empty()) out += " o'clock";
  } else {
    out += minute < 10 ? " oh " : " ";
    out += cardinalWords(minute);
  }
  if (!suffix.empty()) out += " " + suffix;
  if (second > 0) out += " and " + cardinalWords(second) + (second == 1 ? " second" : " seconds");
  return out;
}

// Each character (extended grapheme cluster) apart, white space dropped,
// ASCII letters upper case.
std::optional<std::string> characters(std::string_view content) {
  const std::vector<bool> starts = common::graphemeStarts(content);
  std::string out;
  std::size_t begin = 0;
  // A cluster ends where the next one starts, so the loop needs an entry in starts at
  // content.size(), set to true; without it the last cluster would be lost.
  for (std::size_t i = 1; i <= content.size(); ++i) {
    if (!starts[i]) continue;
    std::string cluster(content.substr(begin, i - begin));
    begin = i;
    if (cluster == " ") continue;
    // Only a cluster of a single byte is changed; a letter followed by a combining accent is
    // longer and stays as written.
    if (cluster.size() == 1 && cluster[0] >= 'a' && cluster[0] <= 'z') cluster[0] = static_cast<char>(cluster[0] - 'a' + 'A');
    appendWord(out, cluster);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Digit groups of a telephone number, and whether it began with "+".
std::optional<std::vector<std::string_view>> telephoneGroups(std::string_view content, bool& plus) {
  content = trimmed(content);
  plus = !content.empty() && content.front() == '+';
  if (plus) content.remove_prefix(1);
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= content.size(); ++i) {
    const bool end = i == content.size();
    // Digits extend the current group. Any other character must be a listed separator, or the
    // whole text is refused, including a second "+".
    if (!end && isDigit(content[i])) continue;
    if (!end && content.substr(i, 1).find_first_of(" -.()/") == std::string_view::npos) return std::nullopt;
    // Neighbouring separators give no empty group: "(555) 010" yields just 555 and 010.
    if (i > start) groups.push_back(content.substr(start, i - start));
    start = i + 1;
  }
  if (groups.empty()) return std::nullopt;
  return groups;
}

std::optional<std::string> telephone(std::string_view content, bool english) {
  bool plus = false;
  const std::optional<std::vector<std::string_view>> groups = telephoneGroups(content, plus);
  if (!groups) return std::nullopt;
  std::string out = plus ? (english ? "plus" : "+") : "";
  for (std::size_t i = 0; i < groups->size(); ++i) {
    // The comma joins the previous word directly, and appendWord then adds the space: "plus one,
    // five five five".
    if (i > 0) out += ',';
    std::string group;
    if (english) {
      group = digitWords((*groups)[i]);
    } else {
      for (char c : (*groups)[i]) appendWord(group, std::string(1, c));
    }
    appendWord(out, group);
  }
  return out;
}

}  // namespace

std::optional<std::string> sayAs(std::string_view interpretAs, std::string_view format, std::string_view content,
                                 std::string_view language) {
  const std::string kind = lowered(trimmed(interpretAs));
  // content is trimmed before the empty test, so text of spaces alone is refused for every kind.
  content = trimmed(content);
  if (content.empty()) return std::nullopt;
  const bool english = isEnglish(language);
  if (kind == "characters" || kind == "spell-out" || kind == "letters") return characters(content);
  if (kind == "telephone") return telephone(content, english);
  if (kind == "digits") {
    std::string digits;
    for (char c : content) {
      if (c == ' ') continue;
      if (!isDigit(c)) return std::nullopt;
      digits += c;
    }
    // content was not blank and had nothing but digits and spaces, so at least one digit is
    // present.
    if (english) return digitWords(digits);
    std::string out;
    for (char c : digits) appendWord(out, std::string(1, c));
    return out;
  }
  if (kind == "cardinal" || kind == "number") {
    if (english) return englishCardinal(content);
    std::optional<Decimal> d = decimal(content);
    if (!d) return std::nullopt;
    // Rebuilt from the parsed parts, which drops the commas and a leading plus: "+1,234.5" becomes
    // "1234.5".
    return std::string(d->negative ? "-" : "") + d->whole + (d->point ? "." + d->fraction : "");
  }
  // The kinds below have only English readers, so this test must stay after the kinds that serve
  // other languages.
  if (!english) return std::nullopt;
  if (kind == "ordinal") return englishOrdinal(content);
  if (kind == "date") return englishDate(format, content);
  if (kind == "time") return englishTime(format, content);
  return std::nullopt;
}

}  // namespace zo::service::ssml
