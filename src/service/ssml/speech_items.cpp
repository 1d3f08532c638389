#include "service/ssml/speech_items.h"

#include <algorithm>
#include <utility>

#include "common/text_rules.h"
#include "common/utf8.h"

namespace zo::service::ssml {
namespace {

bool isXmlSpace(std::string_view c) {
  return c.size() == 1 && (c[0] == ' ' || c[0] == '\t' || c[0] == '\n' || c[0] == '\r');
}

// Sentence-closing punctuation, after which a break does not pause a
// sentence but falls between two.
bool endsSentence(std::string_view text) {
  while (!text.empty()) {
    std::size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    const std::string_view c = text.substr(last);
    // Closing quotes and brackets after the punctuation: "Stop." she said.
    if (c == " " || c == "\"" || c == "'" || c == ")" || c == "]" || c == "\u201D" || c == "\u2019" ||
        c == "\u00BB") {
      text.remove_suffix(c.size());
      continue;
    }
    return c == "." || c == "!" || c == "?" || c == "\u2026" || c == "\u3002" || c == "\uFF01" || c == "\uFF1F" ||
           c == "\u061F" || c == "\u0964" || c == "\u0965";
  }
  return false;
}

}  // namespace

void SpeechItems::put(std::string_view character, SourceRange source, const SpeechSettings& settings) {
  if (isXmlSpace(character)) {
    if (!pendingSpace_) spaceSource_ = source;
    pendingSpace_ = true;
    return;
  }
  if (pendingSpace_ && lastSpeech_) {
    // The space goes with the word before it, unless that word's run speaks
    // phonemes: then it opens the next run.
    Speech& before = std::get<Speech>(items_[*lastSpeech_]);
    if (before.settings.phonemes.empty()) {
      append(before, " ", spaceSource_);
    } else {
      append(runFor(settings), " ", spaceSource_);
    }
  }
  pendingSpace_ = false;
  append(runFor(settings), character, source);
  lastSpeech_ = items_.size() - 1;
}

void SpeechItems::putAll(std::string_view text, SourceRange source, const SpeechSettings& settings) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::max<std::size_t>(1, common::utf8SequenceLength(static_cast<unsigned char>(text[i])));
    put(text.substr(i, n), source, settings);
    i += n;
  }
}

void SpeechItems::addBreak(std::uint32_t milliseconds, SourceRange source) {
  boundary();
  Break item;
  item.milliseconds = milliseconds;
  item.source = source;
  items_.emplace_back(item);
  blocks_.push_back(block_);
}

void SpeechItems::addMark(std::string name, SourceRange source) {
  if (name.empty()) return;
  // The text after a mark is a run of its own, so that the mark's time is
  // where that run begins; the space before it stays with the run before.
  newRun_ = true;
  items_.emplace_back(Mark{std::move(name), source});
  blocks_.push_back(block_);
}

void SpeechItems::blockEdge(bool paragraph) {
  boundary();
  ++block_;
  sentenceStart_ = true;
  if (paragraph) paragraphStart_ = true;
}

void SpeechItems::boundary() {
  pendingSpace_ = false;
  lastSpeech_.reset();
  newRun_ = true;
}

Speech& SpeechItems::runFor(const SpeechSettings& settings) {
  if (!newRun_ && !items_.empty()) {
    if (Speech* last = std::get_if<Speech>(&items_.back()); last != nullptr && last->settings == settings) return *last;
  }
  Speech run;
  run.settings = settings;
  run.paragraphStart = paragraphStart_;
  run.sentenceStart = sentenceStart_ || paragraphStart_;
  run.phonemesStart = phonemesStart_;
  paragraphStart_ = sentenceStart_ = phonemesStart_ = false;
  newRun_ = false;
  items_.emplace_back(std::move(run));
  blocks_.push_back(block_);
  return std::get<Speech>(items_.back());
}

void SpeechItems::append(Speech& run, std::string_view bytes, SourceRange source) {
  if (spokenTooLong_) return;
  spokenBytes_ += bytes.size();
  if (spokenBytes_ > common::kMaxUsableTextBytes) {
    // No usable text is that long; the rest is read only to know the
    // markup is well-formed.
    spokenTooLong_ = true;
    return;
  }
  run.text.append(bytes);
  run.sources.insert(run.sources.end(), bytes.size(), source);
}

SsmlDocument SpeechItems::finish() {
  // The nearest run before and after each item.
  const std::size_t count = items_.size();
  std::vector<std::optional<std::size_t>> before(count), after(count);
  std::optional<std::size_t> seen;
  for (std::size_t i = 0; i < count; ++i) {
    before[i] = seen;
    if (std::holds_alternative<Speech>(items_[i])) seen = i;
  }
  seen.reset();
  for (std::size_t i = count; i-- > 0;) {
    after[i] = seen;
    if (std::holds_alternative<Speech>(items_[i])) seen = i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Break* item = std::get_if<Break>(&items_[i]);
    if (item == nullptr) continue;
    item->inSentence = before[i] && after[i] && blocks_[*before[i]] == blocks_[i] && blocks_[*after[i]] == blocks_[i] &&
                       !endsSentence(std::get<Speech>(items_[*before[i]]).text);
  }
  SsmlDocument document;
  document.items = std::move(items_);
  return document;
}

}  // namespace zo::service::ssml
