// SpeechItems: the model's list of items built up in document order from
// what the reader finds: characters to speak, each with its source and
// settings, breaks, marks, and the edges of paragraphs and sentences.
//
// It folds XML white space as SSML reads it: a run of white space between
// two words becomes one space (given the source of its first character),
// and none is kept at the start of the document, at a paragraph's or a
// sentence's edge or beside a break, or at the end. A new run of speech
// opens where the settings change, after a mark or a break, at a block's
// edge, or where splitRun asks. Which breaks fall inside a sentence is
// decided by finish(), once what follows each is known.
//
// Not thread-safe: one reader builds one list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ssml/ssml_document.h"

namespace zo::service::ssml {

class SpeechItems {
 public:
  // One character (a whole UTF-8 sequence) of spoken text. XML white space
  // (space, tab, line feed, carriage return) is folded.
  void put(std::string_view character, SourceRange source, const SpeechSettings& settings);
  // Each character of `text`, all from `source` (text that markup made).
  void putAll(std::string_view text, SourceRange source, const SpeechSettings& settings);

  void addBreak(std::uint32_t milliseconds, SourceRange source);
  // A mark with an empty name is dropped.
  void addMark(std::string name, SourceRange source);

  // A p or s opens or closes: the next run starts a sentence (and a
  // paragraph), and no space is carried across.
  void blockEdge(bool paragraph);
  // The next character opens a run of its own (the end of a phoneme).
  void splitRun() { newRun_ = true; }
  // The next character opens the first run of a phoneme element.
  void startPhonemes() { newRun_ = phonemesStart_ = true; }

  // Whether the spoken text grew past any usable text's bytes; what came
  // after was not kept.
  bool spokenTooLong() const { return spokenTooLong_; }

  // The items, with each break's inSentence decided. Call once, last.
  SsmlDocument finish();

 private:
  // A word boundary that no space crosses.
  void boundary();
  Speech& runFor(const SpeechSettings& settings);
  void append(Speech& run, std::string_view bytes, SourceRange source);

  std::vector<SsmlItem> items_;
  std::vector<std::uint32_t> blocks_;  // the p / s span each item is in
  std::uint32_t block_ = 0;
  bool pendingSpace_ = false;
  SourceRange spaceSource_;
  std::optional<std::size_t> lastSpeech_;  // the run holding the last word since a boundary
  bool newRun_ = true;
  bool paragraphStart_ = true;
  bool sentenceStart_ = true;
  bool phonemesStart_ = false;
  std::size_t spokenBytes_ = 0;
  bool spokenTooLong_ = false;
};

}  // namespace zo::service::ssml
