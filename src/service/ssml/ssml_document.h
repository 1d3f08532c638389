// An SSML document as the engines will speak it: a flat list of items in
// document order (runs of speech, breaks, marks), with the markup read and
// gone. Each byte of spoken text says where in the text as sent it came
// from, so that word boundaries found in the spoken text point into the
// text's content, never into its markup.
//
// Pure data: made by readSsml (ssml_reader.h), read by whatever renders it.
// No engine code and no thread rules of its own: a document may be moved to
// and read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zo::service::ssml {

// [begin, end) in UTF-16 code units of the text handed to readSsml.
struct SourceRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

// A run's voice, language and prosody, as the elements around it set them.
// The multipliers apply on top of the request's own rate, pitch and volume;
// nested spans multiply (see ssml_values.h for the numbers of named values).
struct SpeechSettings {
  // From <voice name="...">: a voice identifier as the voices list gives
  // them; empty when no voice element names one.
  std::string voiceName;
  // From <voice gender="...">: "female", "male" or "neutral"; empty when none
  // is asked for. A voice element sets a name or a gender, never both: the
  // innermost one counts.
  std::string voiceGender;
  // From xml:lang (or lang) on the speak root, lang, voice, p, s or any
  // element, or <voice languages="...">'s first tag: a language tag as
  // written; empty: the request's own language.
  std::string language;
  double rate = 1.0;
  double pitch = 1.0;
  double volume = 1.0;  // an amplitude factor: 0 is silence
  // From <phoneme alphabet="ipa" ph="...">: the IPA string an engine that
  // takes phonemes speaks in place of the run's text; empty for none. The
  // run's text stays what an engine without phonemes says.
  std::string phonemes;
  friend bool operator==(const SpeechSettings&, const SpeechSettings&) = default;
};

// Text to give an engine, with its settings. `sources[i]` is where byte i of
// `text` came from: a character of the document's text its own units; a
// reference (&amp;, &#233;) its whole reference; a folded run of white space
// the first character of the run; text that markup produced (a say-as
// expansion, a sub alias) the whole element, start tag to end tag.
struct Speech {
  std::string text;                  // UTF-8, white space folded, never empty
  std::vector<SourceRange> sources;  // one per byte of text
  SpeechSettings settings;
  bool paragraphStart = false;  // the first run of a paragraph (<p>, or after one)
  bool sentenceStart = false;   // the first run of a sentence (<s>, <p>, or after one)
  bool phonemesStart = false;   // the first run of a phoneme element
};

// Silence between what comes before and after.
struct Break {
  std::uint32_t milliseconds = 0;
  // True when spoken text of the same sentence comes before and after it:
  // no p or s opens or closes in between, and the text before does not end
  // with a sentence's closing punctuation. Such a break pauses a sentence
  // and must not end it.
  bool inSentence = false;
  SourceRange source;  // the break element's start tag (all of an empty one)
};

// A point in the speech whose time the host is to learn.
struct Mark {
  std::string name;    // never empty
  SourceRange source;  // the mark element's start tag (all of an empty one)
};

using SsmlItem = std::variant<Speech, Break, Mark>;

struct SsmlDocument {
  std::vector<SsmlItem> items;
};

enum class SsmlErrorKind {
  // Not well-formed XML, a refused construct (a DOCTYPE, an entity
  // declaration, an undefined entity), or over a bound of the markup.
  kInvalidSsml,
  // Well-formed, but its spoken text is empty or over the service's
  // character limit, as a plain text would be refused.
  kInvalidText,
};

struct SsmlError {
  SsmlErrorKind kind = SsmlErrorKind::kInvalidSsml;
  std::string reason;  // for tests and debugging; never sent to a host
};

}  // namespace zo::service::ssml
