#include "subtitles.h"

#include <algorithm>
#include <cstdio>

#include "common/text_rules.h"
#include "common/utf8.h"

namespace zo::say {
namespace {

// Walks a UTF-8 text forwards, counting UTF-16 code units, so that the
// marks of a piece, which come in text order, cost one pass over it.
class UnitCursor {
 public:
  explicit UnitCursor(std::string_view text) : text_(text) {}

  std::size_t seek(std::int64_t units) {
    if (units < units_) byte_ = 0, units_ = 0;
    while (units_ < units && byte_ < text_.size()) {
      const std::size_t length = common::utf8SequenceLength(static_cast<unsigned char>(text_[byte_]));
      byte_ = std::min(byte_ + length, text_.size());
      units_ += length == 4 ? 2 : 1;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::int64_t units_ = 0;
};

void placeEach(std::string_view pieceText, std::size_t pieceOffset, std::int64_t startMs,
               std::span<const Mark> marks, std::vector<SpokenSpan>& into) {
  UnitCursor cursor(pieceText);
  for (const Mark& mark : marks) {
    if (mark.start < 0 || mark.length < 0 || mark.ms < 0) continue;
    const std::size_t begin = cursor.seek(mark.start);
    if (begin >= pieceText.size()) continue;
    // Seeking the end moves the cursor on; the next mark's start, in text
    // order, is seldom before it, and when it is the cursor starts over.
    const std::size_t end = cursor.seek(mark.start + mark.length);
    into.push_back({pieceOffset + begin, pieceOffset + end, startMs + mark.ms});
  }
}

// A cue being built: bytes [begin, end) of the text from `start` ms.
struct Cue {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::int64_t start = 0;
  std::vector<SpokenSpan> words;
};

bool isFolded(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Appends `text` to a cue's text: &, < and > escaped (which also keeps
// "-->" out), runs of white space and controls as one space, so that no
// line break, and no blank line that would end the cue, reaches the file.
void appendCueText(std::string& out, std::string_view text, bool& spacePending) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isFolded(c)) {
      spacePending = true;
      continue;
    }
    if (spacePending) out += ' ';
    spacePending = false;
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += ch;
  }
}

// Each sentence with its words, as cues in text order; sentences without
// words joined to a neighbour.
std::vector<Cue> sentenceCues(const Timeline& timeline) {
  std::vector<SpokenSpan> sentences = timeline.sentences;
  std::vector<SpokenSpan> words = timeline.words;
  const auto byBegin = [](const SpokenSpan& a, const SpokenSpan& b) { return a.begin < b.begin; };
  std::stable_sort(sentences.begin(), sentences.end(), byBegin);
  std::stable_sort(words.begin(), words.end(), byBegin);
  if (sentences.empty() && !words.empty()) sentences.push_back({words.front().begin, words.back().end, words.front().ms});

  std::vector<Cue> cues;
  // The start of the sentences without words before the first cue, or npos.
  std::size_t waiting = std::string_view::npos;
  std::size_t w = 0;
  for (std::size_t s = 0; s < sentences.size(); ++s) {
    Cue cue{sentences[s].begin, sentences[s].end, sentences[s].ms, {}};
    // A sentence's words are those up to the next sentence's start.
    const bool last = s + 1 == sentences.size();
    while (w < words.size() && (last || words[w].begin < sentences[s + 1].begin)) cue.words.push_back(words[w++]);
    if (!cue.words.empty()) {
      cue.begin = std::min(cue.begin, cue.words.front().begin);
      cue.end = std::max(cue.end, cue.words.back().end);
    }
    if (cue.words.empty() && !cues.empty()) {
      cues.back().end = std::max(cues.back().end, cue.end);
    } else if (cue.words.empty()) {
      waiting = std::min(waiting, cue.begin);
    } else {
      cue.begin = std::min(cue.begin, waiting);
      waiting = std::string_view::npos;
      cues.push_back(std::move(cue));
    }
  }
  // Only sentences without words: one cue of all of them, from the start.
  if (cues.empty() && waiting != std::string_view::npos) cues.push_back({waiting, sentences.back().end, 0, {}});
  return cues;
}

}  // namespace

std::size_t utf8Offset(std::string_view text, std::int64_t units) { return UnitCursor(text).seek(units); }

void placeMarks(std::string_view text, TextSpan piece, std::uint64_t firstSample, std::uint32_t rate,
                std::span<const Mark> words, std::span<const Mark> sentences, Timeline& timeline) {
  if (piece.offset > text.size()) return;
  const std::string_view pieceText = text.substr(piece.offset, piece.size);
  // The piece's marks count whole milliseconds from its own first sample.
  // Added to the whole millisecond of that sample in the joined file, a
  // time may come out one short of the joined file's own count, never past
  // it, so no mark moves into the sound of the word after it.
  const std::int64_t startMs = static_cast<std::int64_t>(firstSample * 1000 / std::max<std::uint32_t>(rate, 1));
  placeEach(pieceText, piece.offset, startMs, words, timeline.words);
  placeEach(pieceText, piece.offset, startMs, sentences, timeline.sentences);
}

std::string vttTimestamp(std::int64_t ms) {
  ms = std::max<std::int64_t>(ms, 0);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buffer;
}

std::string webVtt(std::string_view text, const Timeline& timeline, std::int64_t endMs) {
  endMs = std::max<std::int64_t>(endMs, 0);
  std::vector<Cue> cues = sentenceCues(timeline);
  // Cues follow one another in time, inside the audio.
  for (std::size_t i = 0; i < cues.size(); ++i) {
    cues[i].start = std::clamp<std::int64_t>(cues[i].start, i == 0 ? 0 : cues[i - 1].start, endMs);
  }
  // A cue that would end where it starts joins the one after it (the last,
  // the one before it), keeping its text and its words.
  for (std::size_t i = 0; i < cues.size();) {
    const std::int64_t end = i + 1 < cues.size() ? cues[i + 1].start : endMs;
    if (end > cues[i].start) {
      ++i;
    } else if (i + 1 < cues.size()) {
      Cue& next = cues[i + 1];
      next.begin = cues[i].begin;
      next.start = cues[i].start;
      next.words.insert(next.words.begin(), cues[i].words.begin(), cues[i].words.end());
      cues.erase(cues.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (i > 0) {
      Cue& before = cues[i - 1];
      before.end = std::max(before.end, cues[i].end);
      before.words.insert(before.words.end(), cues[i].words.begin(), cues[i].words.end());
      cues.pop_back();
      --i;
    } else {
      // One cue and no audio after its start: it lasts the last millisecond.
      cues[i].start = std::max<std::int64_t>(endMs - 1, 0);
      ++i;
    }
  }

  std::string out = "WEBVTT\n";
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& cue = cues[i];
    const std::int64_t end = i + 1 < cues.size() ? cues[i + 1].start : std::max(endMs, cue.start + 1);
    const std::size_t cueEnd = std::min(cue.end, text.size());
    const std::string_view trimmed = common::trimText(text.substr(std::min(cue.begin, cueEnd), cueEnd - std::min(cue.begin, cueEnd)));
    if (trimmed.empty()) continue;
    const std::size_t from = static_cast<std::size_t>(trimmed.data() - text.data());
    const std::size_t to = from + trimmed.size();

    // 00:00:01.250 --> 00:00:03.000
    out += '\n' + vttTimestamp(cue.start) + " --> " + vttTimestamp(end) + '\n';
    std::size_t at = from;
    std::int64_t lastTime = cue.start;
    bool spacePending = false;
    for (std::size_t k = 1; k < cue.words.size(); ++k) {
      const SpokenSpan& word = cue.words[k];
      if (word.begin <= at || word.begin >= to || word.ms <= lastTime || word.ms >= end) continue;
      appendCueText(out, text.substr(at, word.begin - at), spacePending);
      if (spacePending) out += ' ';
      spacePending = false;
      out += '<' + vttTimestamp(word.ms) + '>';
      at = word.begin;
      lastTime = word.ms;
    }
    appendCueText(out, text.substr(at, to - at), spacePending);
    out += '\n';
  }
  return out;
}

}  // namespace zo::say
