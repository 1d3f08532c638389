// splitSsml: an SSML document of any length as documents the service takes.
//
// The service takes a document whose spoken text (its character data) is at
// most kMaxTextCharacters and whose markup is at most kMaxSsmlBytes. A
// document within both goes as it is, one piece. A longer one is cut only
// where no element is open but the root: between the root's children (its
// <p>, <s> and other elements stay whole) and, in text directly inside the
// root, at sentence ends (never inside an entity reference); as many of them
// to a piece as fit. Each piece is a well-formed document of its own: the
// root's start tag as written (its xml:lang, namespaces and other
// attributes kept), the cut out children, the root's end tag. A document
// without a <speak> root is read as the children of one, and its pieces
// get a bare <speak>. A child that does not fit on its own cannot be cut
// safely: the document is refused.
//
// The document is read by Expat with no DTD processing at all: a DOCTYPE
// stops the reading, so an entity declaration or external reference is
// never looked at. Pure; may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_rules.h"
#include "timeline.h"

namespace zo::say {

// The service's bound on an SSML document's bytes: the longest text and
// 64 KiB of markup.
inline constexpr std::size_t kMaxSsmlBytes = common::kMaxUsableTextBytes + 64 * 1024;

// One document to send, and where its text came from in the whole document.
struct SsmlPiece {
  std::string document;
  std::size_t sourceOffset = 0;  // where the cut out bytes begin in the whole document
  std::size_t prefixBytes = 0;   // bytes of `document` before them (the root's start tag)
  std::size_t sliceBytes = 0;    // how many bytes were cut out
  bool operator==(const SsmlPiece&) const = default;
};

// The document's text content without its markup, for showing what was
// spoken, and where each byte of the document's character data went in it.
class SsmlText {
 public:
  // The text content: character data with references resolved; a line
  // break where a <p> begins or ends, a space at an <s> or a <break>.
  const std::string& text() const { return text_; }
  // Where byte `offset` of the document lands in text(): inside character
  // data, the same place (a reference such as &amp; is one unit: its start
  // maps to the start of what it stands for, any later byte to its end);
  // inside markup, the start of the next character data (`end` false) or
  // the end of the previous one (`end` true).
  std::size_t toText(std::size_t offset, bool end) const;
  // A span of the document's bytes moved into text() by toText.
  SpokenSpan toText(const SpokenSpan& span) const;

 private:
  friend struct SsmlReader;
  struct Segment {
    std::size_t documentBegin, documentEnd, textBegin, textEnd;
  };
  std::string text_;
  std::vector<Segment> segments_;  // in document order
};

struct SsmlSplit {
  std::vector<SsmlPiece> pieces;  // in document order; empty when refused
  SsmlText text;
  std::string error;  // why the document was refused; empty when it was not
};

// The pieces of `document` (well-formed UTF-8), each with at most
// `maxCharacters` characters of spoken text as characterCount counts them
// and at most `maxBytes` bytes, and its text content. `locale` (a BCP 47
// tag, empty for English) selects the sentence rules for text cut directly
// inside the root. Refused (error set, no pieces): a document that is not
// well-formed, has a DOCTYPE, or has a child of the root too long to go
// alone; a document with no spoken text is not refused but gives no pieces.
SsmlSplit splitSsml(std::string_view document, std::size_t maxCharacters, std::size_t maxBytes,
                    const std::string& locale = "");

// Moves a piece's spans (byte offsets of piece.document, as placeMarks gives
// them for a span of all of it) into the whole document's bytes, then into
// `text`: what a subtitle shows is the text content, never markup.
void placePieceSpans(const SsmlPiece& piece, const SsmlText& text, const Timeline& pieceTimeline,
                     Timeline& timeline);

}  // namespace zo::say
