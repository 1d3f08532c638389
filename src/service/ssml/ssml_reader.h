// readSsml: a speak request's text read as an SSML 1.1 document into the
// flat model of ssml_document.h.
//
// The XML is read by Expat (libexpat1): small, streaming, long audited and
// fuzzed, on every Debian system already, and able to refuse every DTD
// before anything in it is acted on. libxml2 does more than a speech
// document needs (DTD validation, XInclude, catalogues, HTTP and FTP
// loaders), each of which would have to be switched off by hand. Expat is
// set up so that nothing outside the text is ever read or expanded: a
// DOCTYPE (and with it every entity declaration and external reference)
// stops the parser at its first byte and the document is refused; parameter
// entities are never parsed; no external entity handler is set, so Expat
// loads nothing; the encoding is UTF-8 whatever the document declares. The
// five predefined entities and character references are read as XML reads
// them; any other entity is undefined, so not well-formed.
//
// Elements read: speak, p, s (and SSML 1.0's paragraph, sentence), break,
// prosody (rate, pitch, volume), emphasis, say-as (say_as.h), sub, lang,
// voice, phoneme, mark, audio (its content spoken in place of the sound; src
// is never fetched). meta, metadata, lexicon and desc are not spoken; every
// other element is read through, its text spoken, and unknown attributes,
// or values that cannot be read, are ignored. Not read: prosody's contour,
// range and duration, pitch in Hz, voice's age and variant, say-as's
// detail, phoneme alphabets other than IPA, lexicon and lookup. A
// namespace prefix on an element name ("ssml:break") is passed over. XML
// white space (space, tab, line feed, carriage return) folds: each run of it
// between two words is one space; none is kept at the start or end of a
// paragraph, sentence, break or the document.
//
// Pure: no state between calls, nothing read from the file system or the
// network; any thread. Time and memory grow linearly with the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/text_rules.h"
#include "service/ssml/ssml_document.h"

namespace zo::service::ssml {

// Bounds of the markup; over any of them the document is invalid SSML.
// The longest document: room for the longest usable plain text and 64 KiB
// of markup around it.
inline constexpr std::size_t kMaxDocumentBytes = common::kMaxUsableTextBytes + 64 * 1024;
// Elements nested in one another, the root (or the implied <speak>) being 1.
inline constexpr std::size_t kMaxDepth = 64;
// Elements in the document.
inline constexpr std::size_t kMaxElements = 4096;
// One attribute's value, in bytes after references are read (an IPA string,
// a sub alias, a mark's name).
inline constexpr std::size_t kMaxAttributeBytes = 4096;
// The silence of all breaks together (each one is cut at
// kMaxBreakMilliseconds, ssml_values.h).
inline constexpr std::uint64_t kMaxTotalBreakMilliseconds = 120'000;

struct ReadOptions {
  // The language spoken outside any xml:lang (the request's "lang", or its
  // voice's): what say-as expands in. Empty: English.
  std::string_view language;
};

// Reads `text` (valid UTF-8, as the request's text after repair and
// trimming) as an SSML document. A text whose first element (after an XML
// declaration, comments, processing instructions and white space) is not
// <speak> is read as if it were wrapped in <speak>...</speak>; the offsets
// of the model count in `text` as given either way.
//
// Gives SsmlErrorKind::kInvalidSsml for a text longer than
// kMaxDocumentBytes, XML that is not well-formed, a DOCTYPE, an undefined
// entity, or markup over a bound above; kInvalidText when the document is
// well-formed but its spoken text (every run's text, say-as expansions and
// sub aliases in place of what they replace) is empty or longer than
// common::kMaxTextCharacters as common::characterCount counts them.
std::variant<SsmlDocument, SsmlError> readSsml(std::string_view text, const ReadOptions& options = {});

}  // namespace zo::service::ssml
