#include "service/ssml/ssml_reader.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "service/ssml/say_as.h"
#include "service/ssml/speech_items.h"
#include "service/ssml/ssml_values.h"

namespace zo::service::ssml {
namespace {

constexpr std::string_view kRootOpen = "<speak>";
constexpr std::string_view kRootClose = "</speak>";

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether the document names its own root: after white space, comments and
// processing instructions (an XML declaration among them) comes <speak, or
// the document declares itself XML, or it opens with a DOCTYPE (which is
// refused as it stands).
bool hasOwnRoot(std::string_view text) {
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && isXmlSpace(text[at])) ++at;
    const std::string_view rest = text.substr(at);
    if (startsWith(rest, "<?xml")) return true;
    if (startsWith(rest, "<!DOCTYPE")) return true;
    if (startsWith(rest, "<!--")) {
      const std::size_t end = rest.find("-->", 4);
      if (end == std::string_view::npos) return false;
      at += end + 3;
      continue;
    }
    if (startsWith(rest, "<?")) {
      const std::size_t end = rest.find("?>", 2);
      if (end == std::string_view::npos) return false;
      at += end + 2;
      continue;
    }
    if (!startsWith(rest, "<speak") || rest.size() == 6) return false;
    const char after = rest[6];
    return isXmlSpace(after) || after == '>' || after == '/';
  }
}

// The local part of an element name: "ssml:break" is read as "break".
std::string_view localName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

enum class Element {
  kSpeak, kParagraph, kSentence, kBreak, kProsody, kEmphasis, kSayAs, kSub, kLang, kVoice,
  kPhoneme, kMark, kAudio, kUnspoken, kOther
};

Element elementNamed(std::string_view name) {
  static const struct {
    std::string_view name;
    Element element;
  } kElements[] = {
      {"speak", Element::kSpeak},       {"p", Element::kParagraph},   {"paragraph", Element::kParagraph},
      {"s", Element::kSentence},        {"sentence", Element::kSentence}, {"break", Element::kBreak},
      {"prosody", Element::kProsody},   {"emphasis", Element::kEmphasis}, {"say-as", Element::kSayAs},
      {"sub", Element::kSub},           {"lang", Element::kLang},     {"voice", Element::kVoice},
      {"phoneme", Element::kPhoneme},   {"mark", Element::kMark},     {"audio", Element::kAudio},
      {"meta", Element::kUnspoken},     {"metadata", Element::kUnspoken}, {"lexicon", Element::kUnspoken},
      {"desc", Element::kUnspoken},
  };
  for (const auto& e : kElements)
    if (name == e.name) return e.element;
  return Element::kOther;
}

// UTF-16 units of the text before a byte offset, found walking forward:
// the reader asks in document order (an element's start is kept in units
// when it is read), so the walk is linear in all. Asked for an offset
// behind it, it walks from the start again.
class Utf16Cursor {
 public:
  explicit Utf16Cursor(std::string_view text) : text_(text) {}

  std::uint32_t unitsAt(std::size_t byte) {
    byte = std::min(byte, text_.size());
    if (byte < byte_) byte_ = units_ = 0;
    while (byte_ < byte) {
      const unsigned char lead = static_cast<unsigned char>(text_[byte_]);
      const std::size_t length = std::max<std::size_t>(1, common::utf8SequenceLength(lead));
      units_ += length == 4 ? 2 : 1;
      byte_ += length;
    }
    return units_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::uint32_t units_ = 0;
};

// What an open element holds while its content is read.
struct Frame {
  Element element = Element::kOther;
  SpeechSettings settings;
  std::size_t tagEnd = 0;  // end of the start tag, in bytes into the text
  // The start tag in UTF-16 units, taken as it is read: the cursor only
  // walks forward.
  SourceRange startTag;
  bool unspoken = false;     // its text is not spoken (meta, desc, sub's content)
  // say-as: the text read so far, each byte with its source, and how to read it.
  bool collects = false;
  std::string collected;
  std::vector<SourceRange> collectedSources;
  std::string interpretAs, format;
  std::optional<std::string> alias;  // sub
};

class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options)
      : text_(text), options_(options), cursor_(text) {}

  std::variant<SsmlDocument, SsmlError> read();

 private:
  static void onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Reader*>(self)->guard([&](Reader& r) { r.start(name, attributes); });
  }
  static void onEnd(void* self, const XML_Char*) {
    static_cast<Reader*>(self)->guard([](Reader& r) { r.end(); });
  }
  static void onText(void* self, const XML_Char* s, int length) {
    static_cast<Reader*>(self)->guard(
        [&](Reader& r) { r.characters(std::string_view(s, static_cast<std::size_t>(length))); });
  }
  static void onCdataStart(void* self) { static_cast<Reader*>(self)->cdata_ = true; }
  static void onCdataEnd(void* self) { static_cast<Reader*>(self)->cdata_ = false; }
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->refuse("a DOCTYPE");
  }
  static void onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->refuse("an entity declaration");
  }

  // No exception may cross Expat's C frames: each handler's is caught here
  // and ends the reading.
  template <typename F>
  void guard(F&& f) {
    if (error_) return;
    try {
      f(*this);
    } catch (const std::bad_alloc&) {
      refuse("out of memory");
    } catch (...) {
      refuse("an unexpected failure");
    }
  }

  // Only markup is refused while reading; the spoken text is judged after.
  void refuse(std::string reason) {
    if (!error_) error_ = SsmlError{SsmlErrorKind::kInvalidSsml, std::move(reason)};
    XML_StopParser(parser_, XML_FALSE);
  }

  // Bytes into the text of the current event.
  std::size_t position() const {
    const XML_Index index = XML_GetCurrentByteIndex(parser_) - static_cast<XML_Index>(prefix_);
    if (index < 0) return 0;
    return std::min(static_cast<std::size_t>(index), text_.size());
  }
  std::size_t eventEnd() const {
    return std::min(text_.size(), position() + static_cast<std::size_t>(XML_GetCurrentByteCount(parser_)));
  }
  SourceRange range(std::size_t begin, std::size_t end) { return {cursor_.unitsAt(begin), cursor_.unitsAt(end)}; }

  void start(const XML_Char* rawName, const XML_Char** attributes);
  void end();
  void characters(std::string_view decoded);

  void applyAttributes(Frame& frame, const XML_Char** attributes);
  void openBreak(const Frame& frame, const XML_Char** attributes);
  void openMark(const Frame& frame, const XML_Char** attributes);
  void closeSayAs(const Frame& frame, SourceRange whole);

  std::string_view text_;
  const ReadOptions& options_;
  Utf16Cursor cursor_;
  XML_Parser parser_ = nullptr;
  std::size_t prefix_ = 0;  // bytes of the implied root before the text
  std::optional<SsmlError> error_;
  bool cdata_ = false;

  std::vector<Frame> frames_;
  std::size_t elements_ = 0;
  std::uint64_t breakMilliseconds_ = 0;

  SpeechItems items_;
};

void Reader::start(const XML_Char* rawName, const XML_Char** attributes) {
  if (frames_.size() >= kMaxDepth) return refuse("nested too deep");
  if (++elements_ > kMaxElements) return refuse("too many elements");
  for (const XML_Char** a = attributes; *a != nullptr; a += 2)
    if (std::string_view(a[1]).size() > kMaxAttributeBytes) return refuse("an attribute too long");

  Frame frame;
  frame.element = elementNamed(localName(rawName));
  if (!frames_.empty()) {
    const Frame& parent = frames_.back();
    frame.settings = parent.settings;
    frame.unspoken = parent.unspoken || parent.alias.has_value();
    // say-as reads its content as one text, elements inside it included.
    if (parent.collects) frame.element = Element::kOther;
  }
  // The implied root has no tag in the text.
  const bool implied = frames_.empty() && prefix_ > 0;
  frame.tagEnd = implied ? 0 : eventEnd();
  frame.startTag = range(implied ? 0 : position(), frame.tagEnd);
  applyAttributes(frame, attributes);

  switch (frame.element) {
    case Element::kParagraph:
    case Element::kSentence:
      if (!frame.unspoken) items_.blockEdge(frame.element == Element::kParagraph);
      break;
    case Element::kBreak:
      if (!frame.unspoken) openBreak(frame, attributes);
      break;
    case Element::kMark:
      if (!frame.unspoken) openMark(frame, attributes);
      break;
    case Element::kUnspoken:
      frame.unspoken = true;
      break;
    case Element::kPhoneme:
      items_.startPhonemes();
      break;
    case Element::kSayAs:
      frame.collects = !frame.unspoken;
      for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
        const std::string_view name = a[0];
        if (name == "interpret-as") frame.interpretAs = a[1];
        if (name == "format") frame.format = a[1];
      }
      break;
    case Element::kSub:
      for (const XML_Char** a = attributes; *a != nullptr; a += 2)
        if (std::string_view(a[0]) == "alias") frame.alias = a[1];
      break;
    default:
      break;
  }
  frames_.push_back(std::move(frame));
}

void Reader::applyAttributes(Frame& frame, const XML_Char** attributes) {
  SpeechSettings& s = frame.settings;
  std::optional<std::string> language;
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    const std::string_view name = a[0], value = a[1];
    if (name == "xml:lang" || (name == "lang" && !language)) language = std::string(value);
    switch (frame.element) {
      case Element::kProsody:
        if (name == "rate") {
          if (std::optional<double> m = rateMultiplier(value)) s.rate = clampMultiplier(s.rate * *m, false);
        } else if (name == "pitch") {
          if (std::optional<double> m = pitchMultiplier(value)) s.pitch = clampMultiplier(s.pitch * *m, false);
        } else if (name == "volume") {
          if (std::optional<double> m = volumeMultiplier(value)) s.volume = clampMultiplier(s.volume * *m, true);
        }
        break;
      case Element::kVoice:
        if (name == "name" && !value.empty()) {
          s.voiceName = value;
          s.voiceGender.clear();
        } else if (name == "gender" && (value == "female" || value == "male" || value == "neutral")) {
          // A name given on the same element wins.
          bool named = false;
          for (const XML_Char** b = attributes; *b != nullptr; b += 2)
            named = named || (std::string_view(b[0]) == "name" && b[1][0] != '\0');
          if (!named) {
            s.voiceGender = value;
            s.voiceName.clear();
          }
        } else if (name == "languages" && !language) {
          const std::string_view first = value.substr(0, value.find_first_of(" \t\n\r"));
          if (!first.empty()) language = std::string(first);
        }
        break;
      case Element::kPhoneme:
        if (name == "ph") s.phonemes = value;
        break;
      default:
        break;
    }
  }
  if (frame.element == Element::kPhoneme) {
    // IPA when no alphabet is named; another alphabet is not spoken as such.
    for (const XML_Char** a = attributes; *a != nullptr; a += 2)
      if (std::string_view(a[0]) == "alphabet" && std::string_view(a[1]) != "ipa") s.phonemes.clear();
  }
  if (frame.element == Element::kEmphasis) {
    std::string_view level;
    for (const XML_Char** a = attributes; *a != nullptr; a += 2)
      if (std::string_view(a[0]) == "level") level = a[1];
    if (std::optional<Emphasis> e = emphasisLevel(level)) {
      s.rate = clampMultiplier(s.rate * e->rate, false);
      s.pitch = clampMultiplier(s.pitch * e->pitch, false);
      s.volume = clampMultiplier(s.volume * e->volume, true);
    }
  }
  if (language && !language->empty()) s.language = std::move(*language);
}

void Reader::openBreak(const Frame& frame, const XML_Char** attributes) {
  std::optional<std::uint32_t> time, strength;
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    const std::string_view name = a[0];
    if (name == "time") time = breakTime(a[1]);
    if (name == "strength") strength = breakStrength(a[1]);
  }
  // time wins over strength; without either, a break is of medium strength.
  const std::uint32_t milliseconds = time ? *time : strength ? *strength : *breakStrength("medium");
  breakMilliseconds_ += milliseconds;
  if (breakMilliseconds_ > kMaxTotalBreakMilliseconds) return refuse("breaks too long in all");
  items_.addBreak(milliseconds, frame.startTag);
}

void Reader::openMark(const Frame& frame, const XML_Char** attributes) {
  std::string name;
  for (const XML_Char** a = attributes; *a != nullptr; a += 2)
    if (std::string_view(a[0]) == "name") name = a[1];
  items_.addMark(std::move(name), frame.startTag);
}

void Reader::end() {
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  // An empty element's end comes with no bytes of its own.
  const std::size_t endAt = XML_GetCurrentByteCount(parser_) == 0 ? frame.tagEnd : eventEnd();
  if (frame.unspoken) return;
  switch (frame.element) {
    case Element::kParagraph:
    case Element::kSentence:
      items_.blockEdge(frame.element == Element::kParagraph);
      break;
    case Element::kPhoneme:
      items_.splitRun();
      break;
    case Element::kSayAs:
      if (frame.collects) closeSayAs(frame, {frame.startTag.begin, cursor_.unitsAt(endAt)});
      break;
    case Element::kSub:
      if (frame.alias) items_.putAll(*frame.alias, {frame.startTag.begin, cursor_.unitsAt(endAt)}, frame.settings);
      break;
    default:
      break;
  }
}

void Reader::closeSayAs(const Frame& frame, SourceRange whole) {
  // The content with its white space folded, as it would be spoken.
  std::string folded;
  for (const char c : frame.collected) {
    if (isXmlSpace(c)) {
      if (!folded.empty() && folded.back() != ' ') folded += ' ';
    } else {
      folded += c;
    }
  }
  if (!folded.empty() && folded.back() == ' ') folded.pop_back();
  const std::string_view language = frame.settings.language.empty() ? options_.language : frame.settings.language;
  // The words are spoken with the say-as element's own settings.
  if (const std::optional<std::string> words = sayAs(frame.interpretAs, frame.format, folded, language)) {
    items_.putAll(*words, whole, frame.settings);
    return;
  }
  for (std::size_t i = 0; i < frame.collected.size();) {
    const std::size_t n =
        std::max<std::size_t>(1, common::utf8SequenceLength(static_cast<unsigned char>(frame.collected[i])));
    items_.put(std::string_view(frame.collected).substr(i, n), frame.collectedSources[i], frame.settings);
    i += n;
  }
}

// Character data as Expat decoded it, at the current event's bytes of the
// text: each decoded character is matched with its source, which is the
// same bytes, a reference (&amp; &#x20AC;), or a line break that XML reads as
// one line feed ("\r\n", "\r").
void Reader::characters(std::string_view decoded) {
  if (frames_.empty()) return;
  const Frame& frame = frames_.back();
  if (frame.unspoken || frame.alias) return;
  // A say-as collects the text of elements inside it too.
  Frame* collector = nullptr;
  for (std::size_t f = frames_.size(); f-- > 0 && collector == nullptr;)
    if (frames_[f].collects) collector = &frames_[f];
  std::size_t at = position();
  for (std::size_t i = 0; i < decoded.size();) {
    const std::size_t n =
        std::max<std::size_t>(1, common::utf8SequenceLength(static_cast<unsigned char>(decoded[i])));
    std::size_t sourceLength = n;
    if (at < text_.size() && !cdata_ && text_[at] == '&') {
      const std::size_t semicolon = text_.find(';', at);
      sourceLength = semicolon == std::string_view::npos ? n : semicolon + 1 - at;
    } else if (at < text_.size() && text_[at] == '\r' && decoded[i] == '\n') {
      sourceLength = at + 1 < text_.size() && text_[at + 1] == '\n' ? 2 : 1;
    }
    const SourceRange source = range(at, at + sourceLength);
    const std::string_view character = decoded.substr(i, n);
    if (collector != nullptr) {
      collector->collected.append(character);
      collector->collectedSources.insert(collector->collectedSources.end(), character.size(), source);
    } else {
      items_.put(character, source, frame.settings);
    }
    at += sourceLength;
    i += n;
  }
}

std::variant<SsmlDocument, SsmlError> Reader::read() {
  if (text_.size() > kMaxDocumentBytes) return SsmlError{SsmlErrorKind::kInvalidSsml, "document too long"};
  // UTF-8 whatever an XML declaration says: the request's text is UTF-8.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                                   XML_ParserFree);
  if (!parser) return SsmlError{SsmlErrorKind::kInvalidSsml, "out of memory"};
  parser_ = parser.get();
  XML_SetUserData(parser_, this);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartDoctypeDeclHandler(parser_, onDoctype);
  XML_SetEntityDeclHandler(parser_, onEntityDecl);
  XML_SetElementHandler(parser_, onStart, onEnd);
  XML_SetCharacterDataHandler(parser_, onText);
  XML_SetCdataSectionHandler(parser_, onCdataStart, onCdataEnd);

  const bool wrap = !hasOwnRoot(text_);
  prefix_ = wrap ? kRootOpen.size() : 0;
  bool parsed = true;
  if (wrap) parsed = XML_Parse(parser_, kRootOpen.data(), static_cast<int>(kRootOpen.size()), XML_FALSE) == XML_STATUS_OK;
  if (parsed)
    parsed = XML_Parse(parser_, text_.data(), static_cast<int>(text_.size()), wrap ? XML_FALSE : XML_TRUE) ==
             XML_STATUS_OK;
  if (parsed && wrap)
    parsed = XML_Parse(parser_, kRootClose.data(), static_cast<int>(kRootClose.size()), XML_TRUE) == XML_STATUS_OK;
  if (error_) return *error_;
  if (!parsed) {
    return SsmlError{SsmlErrorKind::kInvalidSsml,
                     std::string("not well-formed: ") + XML_ErrorString(XML_GetErrorCode(parser_))};
  }

  if (items_.spokenTooLong()) return SsmlError{SsmlErrorKind::kInvalidText, "spoken text too long"};
  SsmlDocument document = items_.finish();
  // The spoken text as the limit counts it: the runs' text end to end
  // (what parts them is not text).
  std::string spoken;
  for (const SsmlItem& item : document.items)
    if (const Speech* run = std::get_if<Speech>(&item)) spoken += run->text;
  if (spoken.empty()) return SsmlError{SsmlErrorKind::kInvalidText, "nothing to speak"};
  if (common::characterCount(spoken, common::kMaxTextCharacters + 1) > common::kMaxTextCharacters)
    return SsmlError{SsmlErrorKind::kInvalidText, "spoken text too long"};
  return document;
}

}  // namespace

std::variant<SsmlDocument, SsmlError> readSsml(std::string_view text, const ReadOptions& options) {
  try {
    Reader reader(text, options);
    return reader.read();
  } catch (const std::bad_alloc&) {
    return SsmlError{SsmlErrorKind::kInvalidSsml, "out of memory"};
  }
}

}  // namespace zo::service::ssml
