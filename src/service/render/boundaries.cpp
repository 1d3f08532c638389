#include "service/render/boundaries.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "common/text_rules.h"

namespace zo::service {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that lead byte `c` begins (1 for a byte
// that begins none).
std::size_t sequenceLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// The code point that begins at byte `i` of valid UTF-8 text.
char32_t codePointAt(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t n = std::min(sequenceLength(*p), text.size() - i);
  if (n == 1) return *p;
  char32_t c = *p & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

// The grapheme clusters of a text: where each begins (see
// common::graphemeStarts).
class Clusters {
 public:
  explicit Clusters(std::string_view text) : starts_(common::graphemeStarts(text)) {}
  // Where the cluster holding byte `i` begins.
  std::size_t start(std::size_t i) const {
    i = std::min(i, starts_.size() - 1);
    while (i > 0 && !starts_[i]) --i;
    return i;
  }
  // Where the cluster holding byte `i - 1` ends: `i` when a cluster begins there.
  std::size_t end(std::size_t i) const {
    i = std::min(i, starts_.size() - 1);
    while (!starts_[i]) ++i;
    return i;
  }
  // Where the cluster that begins at byte `i` ends.
  std::size_t after(std::size_t i) const { return end(std::min(i + 1, starts_.size() - 1)); }

 private:
  std::vector<bool> starts_;
};

// Punctuation that opens, closes or quotes a word, or ends a clause: the
// engines differ in whether a word's range takes it ("world." or "world"),
// so a word never does, and a sentence takes its closing one. Signs that
// are spoken ("$", "%", "@", "#", "-") stay.
bool edgePunctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      break;
  }
  return c == U'\u2026' || c == U'\u00A1' || c == U'\u00BF' ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_QUOTATION_MARK) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_TERMINAL_PUNCTUATION);
}

// [begin, end), which begins and ends at clusters, without the clusters at
// either end whose first code point `drop` holds for.
template <typename Drop>
void trimRange(std::string_view text, const Clusters& clusters, std::size_t& begin, std::size_t& end, Drop drop) {
  while (begin < end && drop(codePointAt(text, begin))) begin = std::min(end, clusters.after(begin));
  while (end > begin) {
    const std::size_t last = clusters.start(end - 1);
    if (!drop(codePointAt(text, last))) break;
    end = last;
  }
}

// A word's range without white space at either end, nor the punctuation
// around it unless it is all punctuation (an engine may speak "..." or "?").
// An abbreviation written with full stops between letters keeps its last one
// ("U.S.", "e.g."): cut there, it reads as no word at all.
void trimWord(std::string_view text, const Clusters& clusters, std::size_t& begin, std::size_t& end) {
  trimRange(text, clusters, begin, end, [](char32_t c) { return common::isTrimmedCodePoint(c); });
  std::size_t b = begin, e = end;
  trimRange(text, clusters, b, e, edgePunctuation);
  if (b >= e) return;
  const std::string_view word = text.substr(b, e - b);
  if (e < end && text[e] == '.' && word.find('.') != std::string_view::npos &&
      u_isalpha(static_cast<UChar32>(codePointAt(text, clusters.start(e - 1)))))
    e = clusters.after(e);
  begin = b;
  end = e;
}

struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t sample = 0;
};

std::int64_t milliseconds(std::uint64_t sample, std::int64_t sampleRate, std::uint64_t sampleCount) {
  if (sampleRate <= 0) return 0;
  if (sampleCount > 0 && sample >= sampleCount) sample = sampleCount - 1;
  // Below 2^64 / 1000 samples: more audio than any rendering holds.
  return static_cast<std::int64_t>(sample * 1000 / static_cast<std::uint64_t>(sampleRate));
}

}  // namespace

std::vector<std::uint32_t> utf16Offsets(std::string_view text) {
  std::vector<std::uint32_t> offsets(text.size() + 1);
  std::uint32_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = sequenceLength(c);
    if (n > text.size() - i) n = 1;
    for (std::size_t k = 1; k < n; ++k)
      if (!isContinuation(static_cast<unsigned char>(text[i + k]))) n = 1;
    for (std::size_t k = 0; k < n; ++k) offsets[i + k] = units;
    units += n == 4 ? 2 : 1;
    i += n;
  }
  offsets[text.size()] = units;
  return offsets;
}

namespace {

// The boundaries, each a byte range [begin, end) of `text` put in the host's
// units by `place`, which gives the [start, end) units of a range.
template <typename Place>
Boundaries boundariesPlaced(std::string_view text, std::span<const wire::SpeechMark> marks,
                            std::span<const std::size_t> sentenceEnds, std::int64_t sampleRate,
                            std::uint64_t sampleCount, const Place& place) {
  const Clusters clusters(text);
  std::vector<Word> found;
  std::vector<std::size_t> engineStarts;
  for (const wire::SpeechMark& mark : marks) {
    std::size_t begin = std::min<std::size_t>(mark.text.begin, text.size());
    std::size_t end = std::min<std::size_t>(mark.text.end, text.size());
    begin = clusters.start(begin);
    if (mark.kind == wire::SpeechMarkKind::kPoint) continue;
    if (mark.kind == wire::SpeechMarkKind::kSentence) {
      engineStarts.push_back(begin);
      continue;
    }
    end = clusters.end(std::max(begin, end));
    trimWord(text, clusters, begin, end);
    if (begin < end) found.push_back({begin, end, mark.firstSample});
  }
  // Text order; of the marks of one token, the one spoken first leads.
  std::stable_sort(found.begin(), found.end(), [](const Word& a, const Word& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.sample < b.sample;
  });
  std::vector<Word> words;
  for (const Word& w : found) {
    if (!words.empty() && w.begin < words.back().end) {
      words.back().end = std::max(words.back().end, w.end);
      words.back().sample = std::min(words.back().sample, w.sample);
    } else {
      words.push_back(w);
    }
  }

  Boundaries out;
  out.words.reserve(words.size());
  for (const Word& w : words) {
    const auto [start, end] = place(w.begin, w.end);
    out.words.push_back({start, end - start, milliseconds(w.sample, sampleRate, sampleCount)});
  }
  if (words.empty()) return out;

  // Where sentences begin: each end of the text's rules, moved to the
  // engine's next sentence start.
  std::sort(engineStarts.begin(), engineStarts.end());
  std::vector<std::size_t> starts;
  for (std::size_t end : sentenceEnds) {
    if (engineStarts.empty()) {
      starts.push_back(end);
      continue;
    }
    auto it = std::lower_bound(engineStarts.begin(), engineStarts.end(), end);
    if (it != engineStarts.end()) starts.push_back(*it);
  }
  // The index of each sentence's first word.
  std::vector<std::size_t> firsts{0};
  for (std::size_t start : starts) {
    auto it = std::lower_bound(words.begin(), words.end(), start,
                               [](const Word& w, std::size_t at) { return w.begin < at; });
    if (it != words.end()) firsts.push_back(static_cast<std::size_t>(it - words.begin()));
  }
  std::sort(firsts.begin(), firsts.end());
  firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
  for (std::size_t k = 0; k < firsts.size(); ++k) {
    const Word& first = words[firsts[k]];
    const std::size_t next = k + 1 < firsts.size() ? firsts[k + 1] : words.size();
    const std::size_t limit = next < words.size() ? words[next].begin : text.size();
    std::size_t end = words[next - 1].end;
    while (end < limit && edgePunctuation(codePointAt(text, end))) end = clusters.after(end);
    end = std::min(end, limit);
    const auto [start, stop] = place(first.begin, end);
    out.sentences.push_back({start, stop - start, out.words[firsts[k]][2]});
  }
  return out;
}

// Entries that `place` put over one another (the words of one say-as) made
// one, with the earliest time; so they keep strictly increasing.
void mergePlaced(IntTriples& triples) {
  IntTriples merged;
  for (const auto& t : triples) {
    if (!merged.empty() && t[0] < merged.back()[0] + merged.back()[1]) {
      auto& last = merged.back();
      last[1] = std::max(last[0] + last[1], t[0] + t[1]) - last[0];
      last[2] = std::min(last[2], t[2]);
    } else {
      merged.push_back(t);
    }
  }
  triples = std::move(merged);
}

}  // namespace

Boundaries boundariesOf(std::string_view text, std::uint32_t textOffset,
                        std::span<const wire::SpeechMark> marks,
                        std::span<const std::size_t> sentenceEnds, std::int64_t sampleRate,
                        std::uint64_t sampleCount) {
  const std::vector<std::uint32_t> units = utf16Offsets(text);
  return boundariesPlaced(text, marks, sentenceEnds, sampleRate, sampleCount, [&](std::size_t begin, std::size_t end) {
    return std::pair<std::int64_t, std::int64_t>(textOffset + std::int64_t{units[begin]}, textOffset + std::int64_t{units[end]});
  });
}

Boundaries boundariesOf(std::string_view text, std::span<const ssml::SourceRange> sources,
                        std::span<const wire::SpeechMark> marks,
                        std::span<const std::size_t> sentenceEnds, std::int64_t sampleRate,
                        std::uint64_t sampleCount) {
  Boundaries out =
      boundariesPlaced(text, marks, sentenceEnds, sampleRate, sampleCount, [&](std::size_t begin, std::size_t end) {
        if (sources.empty() || begin >= end) return std::pair<std::int64_t, std::int64_t>(0, 0);
        const std::size_t last = std::min(end, sources.size()) - 1;
        const std::size_t first = std::min(begin, last);
        return std::pair<std::int64_t, std::int64_t>(sources[first].begin, std::max(sources[first].begin, sources[last].end));
      });
  mergePlaced(out.words);
  mergePlaced(out.sentences);
  return out;
}

}  // namespace zo::service
