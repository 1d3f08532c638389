#include "worker/espeak/phoneme_input.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/utf8.h"
#include "worker/espeak/ipa_phonemes.h"

namespace zo::worker {

namespace {

// Punctuation that may end a clause in espeak-ng's reading: ASCII's, Latin-1's
// signs, the general punctuation block, CJK's, full-width forms', and the
// full stops and commas of the scripts that have their own.
bool mayEndClause(char32_t c) {
  if (c < 0x80) return c != '\'' && c != '-' && c != ' ' && !std::isalnum(static_cast<int>(c));
  return (c >= 0xA1 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x206F) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF20) || (c >= 0xFF5B && c <= 0xFF65) ||
         c == 0x037E || c == 0x0387 || c == 0x0589 || c == 0x060C || c == 0x061B || c == 0x061F ||
         c == 0x06D4 || c == 0x0964 || c == 0x0965 || c == 0x104A || c == 0x104B || c == 0x1362 ||
         c == 0x1363 || c == 0x1364 || c == 0x166E || c == 0x1802 || c == 0x1803;
}

bool wordsOnly(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const common::Utf8Sequence s = common::decodeUtf8(p, end);
    if (!s.wellFormed || mayEndClause(s.codePoint)) return false;
    p += s.length;
  }
  return true;
}

// Where each word (a run without spaces) of `text` starts and ends, in
// characters counted from `first`.
std::vector<std::pair<std::size_t, std::size_t>> wordsOf(std::string_view text, std::size_t first) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  std::size_t at = first;
  bool inWord = false;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) == 0x80) continue;
    if (c == ' ') {
      if (inWord) words.back().second = at;
      inWord = false;
    } else if (!inWord) {
      words.push_back({at, at});
      inWord = true;
    }
    ++at;
  }
  if (inWord) words.back().second = at;
  return words;
}

}  // namespace

PhonemeInput::PhonemeInput(std::string_view text, std::size_t base, std::span<const wire::PhonemeSpan> spans,
                           std::string_view table) {
  // The blocks, in bytes of `text`, with their phonemes.
  struct Block {
    std::size_t begin, end;
    std::string mnemonics;
  };
  std::vector<Block> blocks;
  for (const wire::PhonemeSpan& span : spans) {
    if (span.begin < base || span.end > base + text.size()) continue;
    const std::size_t begin = span.begin - base, end = span.end - base;
    if (!blocks.empty() && begin < blocks.back().end) continue;
    if (!wordsOnly(text.substr(begin, end - begin))) continue;
    std::optional<std::string> mnemonics = espeakMnemonics(span.ipa, table);
    if (mnemonics) blocks.push_back({begin, end, std::move(*mnemonics)});
  }
  if (blocks.empty()) return;

  std::size_t from = 0;      // bytes of `text` copied so far
  std::size_t origin = 0;    // characters of `text` copied so far
  std::size_t written = 0;   // characters of text_
  // Copies text[from, to); a block follows when `toBlock`.
  auto copy = [&](std::size_t to, bool toBlock) {
    // The text's own "[[", or a "[" just before a block, gets a space after
    // its bracket.
    for (std::size_t i = from; i < to; ++i) {
      text_ += text[i];
      if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
      ++origin;
      ++written;
      if (text[i] == '[' && (i + 1 < to ? text[i + 1] == '[' : toBlock)) {
        text_ += ' ';
        // The space stands for no character: a position on it is the
        // character after it.
        segments_.push_back({written, written + 1, origin, origin, {}, {}});
        ++written;
      }
    }
    from = to;
  };
  for (Block& b : blocks) {
    copy(b.begin, true);
    Segment block;
    block.from = written;
    block.origin = origin;
    const std::string_view words = text.substr(b.begin, b.end - b.begin);
    block.originEnd = origin + common::codePointCount(words);
    block.spanWords = wordsOf(words, origin);
    for (const auto& w : wordsOf(b.mnemonics, written + 2)) block.words.push_back(w.first);
    text_ += "[[" + b.mnemonics + "]]";
    written += 4 + b.mnemonics.size();  // mnemonics are ASCII
    block.to = written;
    origin = block.originEnd;
    segments_.push_back(std::move(block));
    from = b.end;
  }
  copy(text.size(), false);
}

void PhonemeInput::restore(int& position, int& length) const {
  if (segments_.empty() || position <= 0) return;
  const std::size_t at = static_cast<std::size_t>(position - 1);
  // The last segment that starts at or before `at`.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), at,
                             [](std::size_t p, const Segment& s) { return p < s.from; });
  // Past the segment before `at` (or from the start), text() is the text given.
  std::size_t shift_from = 0, shift_origin = 0;
  if (it != segments_.begin()) {
    const Segment& s = *std::prev(it);
    if (at < s.to) {
      if (s.words.empty()) {  // an escape's space: the bracket after it
        position = static_cast<int>(s.origin) + 1;
        return;
      }
      std::size_t k = 0;
      while (k + 1 < s.words.size() && s.words[k + 1] <= at) ++k;
      const auto& word = s.spanWords.empty() ? std::pair{s.origin, s.originEnd}
                                             : s.spanWords[std::min(k, s.spanWords.size() - 1)];
      position = static_cast<int>(word.first) + 1;
      length = static_cast<int>(word.second - word.first);
      return;
    }
    shift_from = s.to;
    shift_origin = s.originEnd;
  }
  position = static_cast<int>(shift_origin + (at - shift_from)) + 1;
}

}  // namespace zo::worker
