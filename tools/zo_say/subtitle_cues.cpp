#include "subtitle_cues.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "common/utf8.h"

namespace zo::say {
namespace {

// The code point that ends just before byte `at` of `text` (at > 0), and
// where it starts.
char32_t codePointBefore(std::string_view text, std::size_t at, std::size_t* start) {
  std::size_t b = at - 1;
  while (b > 0 && at - b < 4 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const common::Utf8Sequence seq = common::decodeUtf8(p + b, p + at);
  *start = seq.length == at - b ? b : at - 1;
  return seq.length == at - b ? seq.codePoint : common::kReplacementCharacter;
}

// Calls visit(code point, byte offset, byte length) for each code point of
// `text`, in order.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  for (const auto* at = p; at < end;) {
    const common::Utf8Sequence seq = common::decodeUtf8(at, end);
    visit(seq.codePoint, static_cast<std::size_t>(at - p), seq.length);
    at += seq.length;
  }
}

bool isLineBreak(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// White space and controls, shown as one space between words.
bool isFolded(char32_t c) { return c <= 0x20 || c == 0x7F || isLineBreak(c); }

// Punctuation that opens what follows it: brackets (Ps), opening quotation
// marks (Pi), the straight quotes, which open as often as they close, and
// Spanish's inverted marks.
bool isOpening(char32_t c) {
  if (c == U'"' || c == U'\'' || c == 0xA1 || c == 0xBF) return true;
  const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION;
}

// Closing quotation marks (Pf) open a quotation in languages that quote
// »so« or ”so”; they count as opening only after white space.
bool isFinalQuote(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FINAL_PUNCTUATION; }

bool isLetterOrDigit(char32_t c) {
  return u_isalnum(static_cast<UChar32>(c)) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// Marks after which a clause ends: commas, semicolons, colons, dashes and
// the ellipsis, in the scripts that have their own (ideographic, Arabic).
bool isClauseMark(char32_t c) {
  switch (c) {
    case U',': case U';': case U':': case 0x2013: case 0x2014: case 0x2026: case 0x3001: case 0xFF0C:
    case 0xFF1A: case 0xFF1B: case 0x060C: case 0x061B:
      return true;
    default:
      return u_charType(static_cast<UChar32>(c)) == U_END_PUNCTUATION;
  }
}

// Where a cue that starts with the word at `begin` starts: before the
// opening punctuation right in front of it, but not before `limit` (the end
// of the word before). Punctuation that follows a letter (`word"`) closes
// it, and stays.
std::size_t openingStart(std::string_view text, std::size_t limit, std::size_t begin) {
  std::size_t at = begin;
  bool finalQuote = false;
  while (at > limit) {
    std::size_t start = 0;
    const char32_t c = codePointBefore(text, at, &start);
    const bool final = isFinalQuote(c);
    if (start < limit || (!final && !isOpening(c))) break;
    finalQuote = finalQuote || final;
    at = start;
  }
  if (at == begin || at == 0) return at;
  std::size_t start = 0;
  const char32_t before = codePointBefore(text, at, &start);
  if (isFolded(before)) return at;
  if (finalQuote || isLetterOrDigit(before)) return begin;
  return at;
}

// Appends `text` with its runs of white space as one space, none at the
// start of `out`; `pending` carries a run not yet written across calls (a
// run at the very end is never written).
void appendFolded(std::string& out, std::string_view text, bool& pending) {
  forEachCodePoint(text, [&](char32_t c, std::size_t at, std::size_t length) {
    if (isFolded(c)) {
      pending = pending || !out.empty();
      return;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(text.substr(at, length));
  });
}

// ICU's line breaking for `locale`, or nullptr without ICU's data (then a
// line breaks only at spaces).
std::unique_ptr<icu::BreakIterator> lineIterator(const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale where = icu::Locale::forLanguageTag(locale.empty() ? "en" : locale, status);
  if (U_FAILURE(status) || where.isBogus()) where = icu::Locale::getEnglish();
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createLineInstance(where, status));
  if (U_FAILURE(status)) return nullptr;
  return it;
}

// How a folded line is laid out in lines of `width` code points.
struct Layout {
  std::vector<std::size_t> breaks;  // byte offsets where the later lines begin
  std::size_t longest = 0;          // code points of the longest line
  std::size_t lines() const { return breaks.size() + 1; }
};

Layout layoutLine(std::string_view line, std::size_t width, icu::BreakIterator* it) {
  // Per UTF-16 unit of the line (and its end): the byte offset and the
  // number of code points before it.
  std::vector<std::size_t> bytes, points;
  std::size_t count = 0;
  forEachCodePoint(line, [&](char32_t c, std::size_t at, std::size_t) {
    bytes.push_back(at);
    points.push_back(count);
    if (c > 0xFFFF) {
      bytes.push_back(at);
      points.push_back(count);
    }
    ++count;
  });
  bytes.push_back(line.size());
  points.push_back(count);
  Layout layout;
  layout.longest = count;
  if (count <= width) return layout;

  // Break opportunities, as UTF-16 offsets strictly inside the line.
  std::vector<std::size_t> candidates;
  if (it != nullptr) {
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
    it->setText(u);
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next())
      if (p > 0 && static_cast<std::size_t>(p) + 1 < bytes.size()) candidates.push_back(static_cast<std::size_t>(p));
  } else {
    for (std::size_t u = 1; u + 1 < bytes.size(); ++u)
      if (line[bytes[u] - 1] == ' ' && bytes[u] != bytes[u - 1]) candidates.push_back(u);
  }
  const std::size_t end = bytes.size() - 1;
  // Code points of the line [from, to), without the spaces it ends in.
  const auto length = [&](std::size_t from, std::size_t to) {
    while (to > from && line[bytes[to] - 1] == ' ' && bytes[to] != bytes[to - 1]) --to;
    return points[to] - points[from];
  };

  // Two lines as even as they can be, a shorter top line on a tie.
  std::size_t best = std::numeric_limits<std::size_t>::max(), bestAt = 0, bestTop = 0;
  for (std::size_t c : candidates) {
    const std::size_t top = length(0, c), longest = std::max(top, length(c, end));
    if (longest < best || (longest == best && top < bestTop)) best = longest, bestAt = c, bestTop = top;
  }
  if (best <= width) {
    layout.breaks = {bytes[bestAt]};
    layout.longest = best;
    return layout;
  }
  // More: each line as full as it goes, a word too long for a line alone.
  layout.longest = 0;
  std::size_t from = 0;
  auto next = candidates.begin();
  while (length(from, end) > width && next != candidates.end()) {
    auto take = next;
    for (auto c = next; c != candidates.end() && length(from, *c) <= width; ++c) take = c;
    layout.longest = std::max(layout.longest, length(from, *take));
    layout.breaks.push_back(bytes[*take]);
    from = *take;
    next = take + 1;
  }
  layout.longest = std::max(layout.longest, length(from, end));
  return layout;
}

// What ends before a unit: nothing (another word), a clause, a sentence or
// a line of the text.
enum class Cut { kWord, kClause, kSentence, kLine };

// The cue rules' view of a text: units (its words, or without words its
// sentences) in text order, where a cue starting at each would start in the
// text and in time, and what ends before each.
struct Units {
  std::vector<SpokenSpan> spans;
  std::vector<std::size_t> starts;  // bytes; starts[n] is the text's end
  std::vector<std::int64_t> times;  // ms; times[n] is the audio's end
  std::vector<Cut> cuts;            // cuts[0] unused
};

Units unitsOf(std::string_view text, const Timeline& timeline, std::int64_t endMs) {
  Units u;
  const auto byBegin = [](const SpokenSpan& a, const SpokenSpan& b) { return a.begin < b.begin; };
  std::vector<SpokenSpan> sentences = timeline.sentences;
  std::stable_sort(sentences.begin(), sentences.end(), byBegin);
  u.spans = timeline.words.empty() ? sentences : timeline.words;
  std::stable_sort(u.spans.begin(), u.spans.end(), byBegin);
  for (SpokenSpan& s : u.spans) {
    s.begin = std::min(s.begin, text.size());
    s.end = std::clamp(s.end, s.begin, text.size());
  }
  const std::size_t n = u.spans.size();
  std::ptrdiff_t sentenceBefore = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const SpokenSpan& span = u.spans[i];
    // The sentence a unit is in: the last to begin at or before it (units
    // before the first sentence are in the first).
    const auto after = std::upper_bound(sentences.begin(), sentences.end(), span, byBegin);
    const std::ptrdiff_t sentence = std::max<std::ptrdiff_t>(after - sentences.begin() - 1, 0);
    const bool startsSentence = !sentences.empty() && (i == 0 || sentence != sentenceBefore);
    sentenceBefore = sentence;
    u.times.push_back(startsSentence ? sentences[static_cast<std::size_t>(sentence)].ms : span.ms);
    if (i == 0) {
      u.starts.push_back(0);
      u.cuts.push_back(Cut::kLine);
      continue;
    }
    const std::size_t limit = std::min(u.spans[i - 1].end, span.begin);
    const std::size_t start = std::max(openingStart(text, limit, span.begin), u.starts.back());
    u.starts.push_back(start);
    Cut cut = startsSentence ? Cut::kSentence : Cut::kWord;
    bool line = false, clause = false;
    forEachCodePoint(text.substr(limit, start - limit), [&](char32_t c, std::size_t, std::size_t) {
      line = line || isLineBreak(c);
      clause = clause || isClauseMark(c);
    });
    // A bracket that opens the unit starts a clause too.
    forEachCodePoint(text.substr(start, span.begin - start), [&](char32_t c, std::size_t, std::size_t) {
      clause = clause || u_charType(static_cast<UChar32>(c)) == U_START_PUNCTUATION;
    });
    if (line) cut = Cut::kLine;
    else if (clause && cut == Cut::kWord) cut = Cut::kClause;
    u.cuts.push_back(cut);
  }
  u.starts.push_back(text.size());
  u.times.push_back(endMs);
  return u;
}

// The folded text of units [i, j), and where each unit after the first
// begins in it.
std::string cueText(std::string_view text, const Units& u, std::size_t i, std::size_t j,
                    std::vector<std::size_t>* unitAt = nullptr) {
  std::string out;
  bool pending = false;
  for (std::size_t k = i; k < j; ++k) {
    if (k > i && unitAt != nullptr) unitAt->push_back(out.size() + (pending ? 1 : 0));
    appendFolded(out, text.substr(u.starts[k], u.starts[k + 1] - u.starts[k]), pending);
  }
  return out;
}

std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The cues of units [a, b), where nothing ends but words and clauses, as
// the units each cue starts with: the fewest cues that fit; among those,
// cuts at clauses rather than words, and cues of even length rather than a
// full one and a short one (the square of each cue's room to spare).
std::vector<std::size_t> cutSegment(std::string_view text, const Units& u, std::size_t a, std::size_t b,
                                    icu::BreakIterator* it) {
  constexpr long kCue = 1000, kWordCut = 30, kClauseCut = 10, kShortCue = 20;
  constexpr std::size_t kShort = 16;
  constexpr long kNone = std::numeric_limits<long>::max();
  std::vector<long> cost(b - a + 1, kNone);
  std::vector<std::size_t> from(b - a + 1, a);
  cost[0] = 0;
  for (std::size_t i = a; i < b; ++i) {
    if (cost[i - a] == kNone) continue;
    for (std::size_t j = i + 1; j <= b; ++j) {
      const std::string shown = cueText(text, u, i, j);
      const std::size_t points = codePoints(shown);
      const bool fits = points <= kLineCharacters * kCueLines && u.times[j] - u.times[i] <= kCueMs &&
                        layoutLine(shown, kLineCharacters, it).lines() <= kCueLines;
      // A unit too long for a cue is a cue of its own; past a cue's length
      // no more units fit.
      if (!fits && j > i + 1) break;
      long c = cost[i - a] + kCue;
      if (i > a) c += u.cuts[i] == Cut::kClause ? kClauseCut : kWordCut;
      if (points < kShort && !(i == a && j == b)) c += kShortCue;
      if (!(i == a && j == b) && points < kLineCharacters * kCueLines) {
        const auto room = static_cast<long>(kLineCharacters * kCueLines - points);
        c += room * room / 100;
      }
      if (c < cost[j - a]) cost[j - a] = c, from[j - a] = i;
      if (!fits) break;
    }
  }
  std::vector<std::size_t> firsts;
  for (std::size_t j = b; j > a; j = from[j - a]) firsts.push_back(from[j - a]);
  std::reverse(firsts.begin(), firsts.end());
  return firsts;
}

}  // namespace

std::vector<std::size_t> lineBreaks(std::string_view line, std::size_t width, const std::string& locale) {
  std::unique_ptr<icu::BreakIterator> it = lineIterator(locale);
  return layoutLine(line, width, it.get()).breaks;
}

std::vector<SubtitleCue> subtitleCues(std::string_view text, const Timeline& timeline, std::int64_t endMs,
                                      const std::string& locale) {
  endMs = std::max<std::int64_t>(endMs, 0);
  const Units u = unitsOf(text, timeline, endMs);
  const std::size_t n = u.spans.size();
  if (n == 0) return {};
  std::unique_ptr<icu::BreakIterator> it = lineIterator(locale);

  // The units each cue starts with: a cue at every sentence and line, and
  // between them as the segment's cuts fall.
  std::vector<std::size_t> firsts;
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && (u.cuts[b] == Cut::kWord || u.cuts[b] == Cut::kClause)) ++b;
    for (std::size_t f : cutSegment(text, u, a, b, it.get())) firsts.push_back(f);
    a = b;
  }

  // Cues follow one another in time, inside the audio.
  struct Range {
    std::size_t first, last;  // units [first, last)
    std::int64_t start;
  };
  std::vector<Range> ranges;
  for (std::size_t k = 0; k < firsts.size(); ++k) {
    const std::size_t last = k + 1 < firsts.size() ? firsts[k + 1] : n;
    const std::int64_t floor = ranges.empty() ? 0 : ranges.back().start;
    ranges.push_back({firsts[k], last, std::clamp<std::int64_t>(u.times[firsts[k]], floor, endMs)});
  }
  // A cue that would end where it starts joins the one after it (the last,
  // the one before it).
  for (std::size_t k = 0; k < ranges.size();) {
    const std::int64_t end = k + 1 < ranges.size() ? ranges[k + 1].start : endMs;
    if (end > ranges[k].start) {
      ++k;
    } else if (k + 1 < ranges.size()) {
      ranges[k + 1].first = ranges[k].first;
      ranges[k + 1].start = ranges[k].start;
      ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (k > 0) {
      ranges[k - 1].last = ranges[k].last;
      ranges.pop_back();
      --k;
    } else {
      // One cue and no audio after its start: it lasts the last millisecond.
      ranges[k].start = std::max<std::int64_t>(endMs - 1, 0);
      ++k;
    }
  }

  std::vector<SubtitleCue> cues;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const Range& r = ranges[k];
    SubtitleCue cue;
    cue.start = r.start;
    cue.end = k + 1 < ranges.size() ? ranges[k + 1].start : std::max(endMs, r.start + 1);
    std::vector<std::size_t> unitAt;
    const std::string shown = cueText(text, u, r.first, r.last, &unitAt);
    if (shown.empty()) continue;
    std::vector<WordTime> words;
    std::int64_t last = cue.start;
    for (std::size_t w = 0; w < unitAt.size(); ++w) {
      const std::int64_t ms = u.spans[r.first + 1 + w].ms;
      if (ms <= last || ms >= cue.end || unitAt[w] == 0 || unitAt[w] >= shown.size()) continue;
      words.push_back({unitAt[w], ms});
      last = ms;
    }
    std::vector<std::size_t> breaks = layoutLine(shown, kLineCharacters, it.get()).breaks;
    breaks.push_back(shown.size());
    std::size_t from = 0;
    auto word = words.begin();
    for (std::size_t to : breaks) {
      CueLine line;
      std::size_t shownTo = to;
      while (shownTo > from && shown[shownTo - 1] == ' ') --shownTo;
      line.text = shown.substr(from, shownTo - from);
      for (; word != words.end() && word->at < to; ++word)
        line.words.push_back({std::min(word->at - from, line.text.size()), word->ms});
      cue.lines.push_back(std::move(line));
      from = to;
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace zo::say
