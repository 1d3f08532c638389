#include "ssml_split.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common/text_rules.h"
#include "common/utterance_split.h"

namespace zo::say {
namespace {

// What a document without a <speak> root is read inside of.
constexpr std::string_view kWrapperStart = "<zo-say-document>";
constexpr std::string_view kWrapperEnd = "</zo-say-document>";

std::string_view localName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An element or a run of text at depth 2 or 3 (the root, or the wrapper of
// a document without one, is at depth 1): a candidate for a child of the
// root the pieces are cut between.
struct Item {
  int depth = 0;
  bool element = false;
  std::string name;
  std::size_t begin = 0;       // byte offset in the document
  std::size_t end = 0;         // after its end tag or last byte of text
  std::size_t startBytes = 0;  // an element's start tag
  std::string spoken;          // its character data, references resolved
};

struct Reader {
  XML_Parser parser = nullptr;
  std::size_t shift = 0;  // bytes of the wrapper before the document
  std::vector<Item> items;
  std::vector<std::optional<std::size_t>> open;  // the items of the open elements, root first
  std::optional<std::size_t> lastText[4];        // the text item being extended at each depth
  SsmlText* text = nullptr;
  std::string refusal;  // set when the reading was stopped on purpose
};

std::size_t byteIndex(const Reader& reader) {
  const XML_Index at = XML_GetCurrentByteIndex(reader.parser);
  return at < 0 || static_cast<std::size_t>(at) < reader.shift ? 0 : static_cast<std::size_t>(at) - reader.shift;
}

}  // namespace

// Builds SsmlText as Expat reads the document.
struct SsmlReader {
  static void characters(Reader& reader, std::string_view data) {
    const std::size_t begin = byteIndex(reader);
    const auto count = static_cast<std::size_t>(std::max(0, XML_GetCurrentByteCount(reader.parser)));
    SsmlText& text = *reader.text;
    const std::size_t textBegin = text.text_.size();
    text.text_ += data;
    text.segments_.push_back({begin, begin + count, textBegin, text.text_.size()});
    const auto depth = static_cast<int>(reader.open.size()) + 1;
    for (const std::optional<std::size_t>& item : reader.open)
      if (item) reader.items[*item].spoken += data;
    if (depth < 2 || depth > 3) return;
    std::optional<std::size_t>& last = reader.lastText[depth];
    if (!last) {
      last = reader.items.size();
      reader.items.push_back({depth, false, "", begin, begin, 0, ""});
    }
    reader.items[*last].end = begin + count;
    reader.items[*last].spoken += data;
  }
  // A line break where a paragraph begins or ends, a space at a sentence
  // or a break, so that the text content keeps them apart.
  static void separator(Reader& reader, std::string_view name) {
    const std::string_view local = localName(name);
    if (local == "p") reader.text->text_ += '\n';
    if (local == "s" || local == "break") reader.text->text_ += ' ';
  }
};

namespace {

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  Reader& reader = *static_cast<Reader*>(data);
  const auto depth = static_cast<int>(reader.open.size()) + 1;
  if (depth <= 3) {
    reader.lastText[depth].reset();
    if (depth + 1 <= 3) reader.lastText[depth + 1].reset();
  }
  std::optional<std::size_t> item;
  if (depth >= 1 && depth <= 3) {
    const std::size_t begin = byteIndex(reader);
    const auto count = static_cast<std::size_t>(std::max(0, XML_GetCurrentByteCount(reader.parser)));
    item = reader.items.size();
    reader.items.push_back({depth, true, name, begin, begin + count, count, ""});
  }
  reader.open.push_back(item);
  SsmlReader::separator(reader, name);
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  Reader& reader = *static_cast<Reader*>(data);
  const auto depth = static_cast<int>(reader.open.size());
  if (const std::optional<std::size_t> item = reader.open.back()) {
    // An empty element's end comes with no bytes of its own.
    const std::size_t end = byteIndex(reader) +
                            static_cast<std::size_t>(std::max(0, XML_GetCurrentByteCount(reader.parser)));
    reader.items[*item].end = std::max(reader.items[*item].end, end);
  }
  reader.open.pop_back();
  if (depth <= 3) reader.lastText[depth].reset();
  if (localName(name) == "p") SsmlReader::separator(reader, name);
}

void XMLCALL onCharacters(void* data, const XML_Char* s, int length) {
  SsmlReader::characters(*static_cast<Reader*>(data), std::string_view(s, static_cast<std::size_t>(length)));
}

// No DTD is read: its start stops the reading before any declaration in it.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Reader& reader = *static_cast<Reader*>(data);
  reader.refusal = "it has a DOCTYPE (no DTD or entity declaration is read)";
  XML_StopParser(reader.parser, XML_FALSE);
}

std::size_t lineOf(std::string_view document, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(document.begin(), document.begin() + std::min(offset, document.size()), '\n'));
}

// Reads `document` into `reader`; the reason it is not well-formed, or empty.
std::string read(std::string_view document, bool wrapped, Reader& reader) {
  struct Free {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
  };
  std::unique_ptr<XML_ParserStruct, Free> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return "out of memory";
  reader.parser = parser.get();
  reader.shift = wrapped ? kWrapperStart.size() : 0;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onCharacters);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const auto feed = [&](std::string_view bytes, bool last) {
    return XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), last ? XML_TRUE : XML_FALSE) ==
           XML_STATUS_OK;
  };
  bool ok = !wrapped || feed(kWrapperStart, false);
  ok = ok && feed(document, !wrapped);
  ok = ok && (!wrapped || feed(kWrapperEnd, true));
  if (ok) return "";
  if (!reader.refusal.empty()) return reader.refusal;
  const XML_Size line = XML_GetCurrentLineNumber(parser.get());
  const XML_Size column = XML_GetCurrentColumnNumber(parser.get());
  return std::string("it is not well-formed: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
         std::to_string(line) + ", column " + std::to_string(column + 1 - (wrapped && line == 1 ? kWrapperStart.size() : 0));
}

std::size_t spokenCount(std::string_view text, std::size_t cap) {
  return common::characterCount(common::trimText(text), cap);
}

// A stretch of the root's content a piece may begin or end at.
struct Unit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t characters = 0;
};

// Whether `at` is inside an entity or character reference of `text`.
bool insideReference(std::string_view text, std::size_t at) {
  const std::size_t amp = text.rfind('&', at == 0 ? 0 : at - 1);
  if (amp == std::string_view::npos || amp >= at) return false;
  return text.find(';', amp) >= at;
}

}  // namespace

std::size_t SsmlText::toText(std::size_t offset, bool end) const {
  if (!end) {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), offset,
                               [](std::size_t at, const Segment& s) { return at < s.documentEnd; });
    if (it == segments_.end()) return text_.size();
    if (offset < it->documentBegin) return it->textBegin;
    const bool literal = it->documentEnd - it->documentBegin == it->textEnd - it->textBegin;
    if (literal) return it->textBegin + (offset - it->documentBegin);
    return offset == it->documentBegin ? it->textBegin : it->textEnd;
  }
  auto it = std::lower_bound(segments_.begin(), segments_.end(), offset,
                             [](const Segment& s, std::size_t at) { return s.documentBegin < at; });
  if (it == segments_.begin()) return 0;
  --it;
  if (offset > it->documentEnd) return it->textEnd;
  const bool literal = it->documentEnd - it->documentBegin == it->textEnd - it->textBegin;
  return literal ? it->textBegin + (offset - it->documentBegin) : it->textEnd;
}

SpokenSpan SsmlText::toText(const SpokenSpan& span) const {
  const std::size_t begin = toText(span.begin, false);
  return {begin, std::max(begin, toText(span.end, true)), span.ms};
}

SsmlSplit splitSsml(std::string_view document, std::size_t maxCharacters, std::size_t maxBytes,
                    const std::string& locale) {
  SsmlSplit split;
  const std::string_view trimmed = common::trimText(document);
  // A declaration or a DOCTYPE comes before a root of the document's own,
  // never inside the wrapper (a DOCTYPE is then refused by its handler).
  const bool wrapped = !trimmed.starts_with("<?xml") && !trimmed.starts_with("<!DOCTYPE");
  Reader reader;
  reader.text = &split.text;
  if (std::string problem = read(document, wrapped, reader); !problem.empty()) {
    split.error = "the SSML document cannot be read: " + problem;
    return split;
  }

  // The root whose children the pieces are cut between.
  int childDepth = 2;
  std::string start = "<speak>";
  std::string end = "</speak>";
  const auto atDepth = [&](int depth) {
    std::vector<const Item*> found;
    for (const Item& item : reader.items)
      if (item.depth == depth) found.push_back(&item);
    return found;
  };
  if (wrapped) {
    // Read inside the wrapper, a document with a <speak> root has it as the
    // one element at depth 2, with nothing but white space beside it.
    const std::vector<const Item*> top = atDepth(2);
    const std::size_t elements = std::count_if(top.begin(), top.end(), [](const Item* i) { return i->element; });
    const bool onlySpace = std::all_of(top.begin(), top.end(), [](const Item* i) {
      return i->element || common::trimText(i->spoken).empty();
    });
    const auto root = std::find_if(top.begin(), top.end(), [](const Item* i) { return i->element; });
    if (elements == 1 && onlySpace && localName((*root)->name) == "speak") {
      childDepth = 3;
      start = std::string(document.substr((*root)->begin, (*root)->startBytes));
      end = "</" + (*root)->name + ">";
    }
  } else if (const std::vector<const Item*> roots = atDepth(1); !roots.empty()) {
    // After an XML declaration, the document has its own root, whatever
    // its name: the pieces keep its start tag.
    start = std::string(document.substr(roots[0]->begin, roots[0]->startBytes));
    end = "</" + roots[0]->name + ">";
  }

  const std::size_t total = spokenCount(split.text.text(), maxCharacters + 1);
  if (total == 0) return split;
  if (total <= maxCharacters && document.size() <= maxBytes) {
    split.pieces.push_back({std::string(document), 0, 0, document.size()});
    return split;
  }

  std::vector<Unit> units;
  for (const Item* item : atDepth(childDepth)) {
    const std::size_t characters = spokenCount(item->spoken, maxCharacters + 1);
    const bool fits = characters <= maxCharacters && start.size() + (item->end - item->begin) + end.size() <= maxBytes;
    if (fits) {
      units.push_back({item->begin, item->end, characters});
      continue;
    }
    if (item->element) {
      split.error = "the SSML document is too long to send at once and cannot be cut safely: its <" + item->name +
                    "> element at line " + std::to_string(lineOf(document, item->begin)) +
                    " is too long to go alone (cut it into <p> or <s> elements)";
      return split;
    }
    // Text directly inside the root: cut at its sentence ends.
    const std::string_view raw = document.substr(item->begin, item->end - item->begin);
    std::size_t from = 0;
    std::vector<std::size_t> cuts = common::sentenceEnds(raw, locale.empty() ? "en" : locale);
    cuts.push_back(raw.size());
    for (const std::size_t cut : cuts) {
      if (cut <= from || (cut < raw.size() && insideReference(raw, cut))) continue;
      const std::string_view sentence = raw.substr(from, cut - from);
      // Counted as spoken: a reference as the character it stands for.
      const std::size_t textBegin = split.text.toText(item->begin + from, false);
      const std::size_t textEnd = std::max(textBegin, split.text.toText(item->begin + cut, true));
      const std::size_t count =
          spokenCount(std::string_view(split.text.text()).substr(textBegin, textEnd - textBegin), maxCharacters + 1);
      if (count > maxCharacters || start.size() + sentence.size() + end.size() > maxBytes) {
        split.error = "the SSML document is too long to send at once and cannot be cut safely: a sentence at line " +
                      std::to_string(lineOf(document, item->begin + from)) + " is too long to go alone";
        return split;
      }
      units.push_back({item->begin + from, item->begin + cut, count});
      from = cut;
    }
  }

  // As many units to a piece as fit, in order.
  for (std::size_t i = 0; i < units.size();) {
    std::size_t last = i;
    std::size_t characters = units[i].characters;
    while (last + 1 < units.size() && characters + units[last + 1].characters <= maxCharacters &&
           start.size() + (units[last + 1].end - units[i].begin) + end.size() <= maxBytes) {
      characters += units[++last].characters;
    }
    const std::size_t begin = units[i].begin;
    const std::size_t size = units[last].end - begin;
    split.pieces.push_back({start + std::string(document.substr(begin, size)) + end, begin, start.size(), size});
    i = last + 1;
  }
  return split;
}

void placePieceSpans(const SsmlPiece& piece, const SsmlText& text, const Timeline& pieceTimeline,
                     Timeline& timeline) {
  const auto move = [&](SpokenSpan span) {
    const auto shift = [&](std::size_t at) {
      at = std::clamp(at, piece.prefixBytes, piece.prefixBytes + piece.sliceBytes);
      return at - piece.prefixBytes + piece.sourceOffset;
    };
    return text.toText(SpokenSpan{shift(span.begin), shift(span.end), span.ms});
  };
  for (const SpokenSpan& span : pieceTimeline.words)
    if (const SpokenSpan moved = move(span); moved.end > moved.begin) timeline.words.push_back(moved);
  for (const SpokenSpan& span : pieceTimeline.sentences)
    if (const SpokenSpan moved = move(span); moved.end > moved.begin) timeline.sentences.push_back(moved);
}

}  // namespace zo::say
