#include "service/intake/request_parser.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "common/json_allocator.h"
#include "common/text_rules.h"
#include "common/utf8.h"
#include "service/intake/repaired_line.h"
#include "service/intake/request_number.h"
#include "service/render/speech_utterance.h"
#include "service/ssml/ssml_reader.h"

namespace zo::service {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberCharacter(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The most of a text kept: the longest usable plain text, or the longest
// SSML document, whichever is longer ("ssml" may come after "text").
constexpr std::size_t kMaxKeptTextBytes = std::max(common::kMaxUsableStreamedTextBytes, ssml::kMaxDocumentBytes);

// Where the bytes of the string being read go.
enum class StringTarget { kNothing, kKey, kCommand, kText, kName };

// Keeps what a request uses of the string being read, as RapidJSON writes it
// (escapes decoded, UTF-8, ending with a '\0' of its own): a member name up
// to kKeptKeyBytes, "cmd" up to kKeptCommandBytes, "voice" and "lang" up to
// kMaxKeptNameBytes cut before a character that does not fit, and "text"
// without its leading white space, up to kMaxKeptTextBytes (the members that
// say whether the text is streamed, or a document, may come after it).
class StringSink {
 public:
  // Longer than every member name ("boundaries", "sampleRate").
  static constexpr std::size_t kKeptKeyBytes = 16;
  // Enough to tell "voices" from anything else.
  static constexpr std::size_t kKeptCommandBytes = 16;
  static constexpr std::uint32_t kMaxLeadUnits = 0xFFFFFFFF;

  // What the next string is for.
  void aim(StringTarget target) { next_ = target; }

  void begin() {
    target_ = next_;
    next_ = StringTarget::kNothing;
    kept_.clear();
    full_ = textStarted_ = textTooLong_ = false;
    leadUnits_ = 0;
    unitLength_ = unitFill_ = pendingLength_ = 0;
  }

  // Whether bytes of the current string are still wanted.
  bool keeping() const {
    return target_ != StringTarget::kNothing && !(full_ && target_ != StringTarget::kText) && !textTooLong_;
  }

  void put(char c) {
    if (!keeping()) return;
    // Code points are kept whole. Each is held back until the next one
    // comes, so that the '\0' RapidJSON ends the string with is never kept.
    if (unitLength_ == 0) unitLength_ = common::utf8SequenceLength(static_cast<unsigned char>(c));
    unit_[unitFill_++] = c;
    if (unitFill_ < unitLength_) return;
    if (pendingLength_ > 0) keep(std::string_view(pending_, pendingLength_));
    std::memcpy(pending_, unit_, unitLength_);
    pendingLength_ = unitLength_;
    unitLength_ = unitFill_ = 0;
  }

  // The string has ended. Gives what RapidJSON's PutEnd gives: the bytes
  // kept and the terminator.
  std::size_t end() {
    pendingLength_ = unitLength_ = unitFill_ = 0;
    return kept_.size() + 1;
  }

  // Whether a run of spaces may go to spaces() rather than put(): within a
  // text, before its content or once it no longer fits, when no code point
  // is half written.
  bool takesSpaceRuns() const {
    return target_ == StringTarget::kText && (!textStarted_ || full_) && unitFill_ == 0;
  }
  // Whether a run of printable ASCII may go to text() rather than put():
  // within a text's content while it fits, when no code point is half
  // written.
  bool takesTextRuns() const {
    return target_ == StringTarget::kText && textStarted_ && !full_ && !textTooLong_ && unitFill_ == 0;
  }
  // How many bytes text() may take.
  std::size_t textRoom() const {
    const std::size_t held = kept_.size() + pendingLength_;
    return held < kMaxKeptTextBytes ? kMaxKeptTextBytes - held : 0;
  }
  // Printable ASCII of a text, at most textRoom() bytes, as put() would
  // take it a byte at a time.
  void text(std::string_view run) {
    if (run.empty()) return;
    if (pendingLength_ > 0) keep(std::string_view(pending_, pendingLength_));
    pendingLength_ = 0;
    kept_.append(run);
  }
  // `count` spaces, as put() would take them.
  void spaces(std::size_t count) {
    if (pendingLength_ > 0) keep(std::string_view(pending_, pendingLength_));
    pendingLength_ = 0;
    if (!textStarted_) {
      leadUnits_ = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(kMaxLeadUnits, std::uint64_t{leadUnits_} + count));
      return;
    }
    // White space after a text that no longer fits is trimmed off anyway.
    if (full_) return;
    const std::size_t room = kMaxKeptTextBytes - kept_.size();
    kept_.append(std::min(count, room), ' ');
    full_ = count > room;
  }

  std::string& kept() { return kept_; }
  // A key too long to name a member.
  bool keyTooLong() const { return full_; }
  // A text whose trimmed form is longer than any usable one.
  bool textTooLong() const { return textTooLong_; }
  // The white space before the kept text, in UTF-16 units (each is one).
  std::uint32_t leadUnits() const { return leadUnits_; }

 private:
  void keep(std::string_view unit) {
    switch (target_) {
      case StringTarget::kNothing:
        return;
      case StringTarget::kKey:
        keepUpTo(unit, kKeptKeyBytes);
        return;
      case StringTarget::kCommand:
        keepUpTo(unit, kKeptCommandBytes);
        return;
      case StringTarget::kName:
        keepUpTo(unit, kMaxKeptNameBytes);
        return;
      case StringTarget::kText:
        keepText(unit);
        return;
    }
  }

  void keepUpTo(std::string_view unit, std::size_t bound) {
    if (kept_.size() + unit.size() > bound) {
      full_ = true;
    } else {
      kept_.append(unit);
    }
  }

  // Leading white space goes; content is kept while it fits. Once a code
  // point has not fitted, only white space may follow for the text to stay
  // usable (trimming removes it); anything else makes the trimmed text
  // longer than any usable one, and the rest of it is not read.
  void keepText(std::string_view unit) {
    const auto* p = reinterpret_cast<const unsigned char*>(unit.data());
    const bool space = common::isTrimmedCodePoint(common::decodeUtf8(p, p + unit.size()).codePoint);
    if (!textStarted_) {
      if (space) {
        if (leadUnits_ < kMaxLeadUnits) ++leadUnits_;
        return;
      }
      textStarted_ = true;
    }
    if (!full_) {
      if (kept_.size() + unit.size() <= kMaxKeptTextBytes) {
        kept_.append(unit);
        return;
      }
      full_ = true;
    }
    if (!space) textTooLong_ = true;
  }

  StringTarget next_ = StringTarget::kNothing;
  StringTarget target_ = StringTarget::kNothing;
  std::string kept_;
  bool full_ = false;
  bool textStarted_ = false;
  bool textTooLong_ = false;
  std::uint32_t leadUnits_ = 0;
  char unit_[4] = {};
  std::size_t unitLength_ = 0, unitFill_ = 0;
  char pending_[4] = {};
  std::size_t pendingLength_ = 0;
};

// The sample rate a "sampleRate" literal asks for, or 0.
std::uint32_t requestSampleRate(std::string_view literal) {
  const std::optional<std::int64_t> rate = wholeInt64(literal);
  if (!rate || *rate < kMinRequestSampleRate || *rate > kMaxRequestSampleRate) return 0;
  return static_cast<std::uint32_t>(*rate);
}

enum class Member {
  kOther, kId, kCmd, kText, kVoice, kLang, kRate, kPitch, kBoundaries, kSampleRate, kStream, kSsml, kVolume
};

Member memberNamed(std::string_view key) {
  if (key == "id") return Member::kId;
  if (key == "cmd") return Member::kCmd;
  if (key == "text") return Member::kText;
  if (key == "voice") return Member::kVoice;
  if (key == "lang") return Member::kLang;
  if (key == "rate") return Member::kRate;
  if (key == "pitch") return Member::kPitch;
  if (key == "boundaries") return Member::kBoundaries;
  if (key == "sampleRate") return Member::kSampleRate;
  if (key == "stream") return Member::kStream;
  if (key == "ssml") return Member::kSsml;
  if (key == "volume") return Member::kVolume;
  return Member::kOther;
}

// What the members of the top-level object gave, each at its default until a
// value of the right type arrives.
struct RequestFields {
  std::int64_t id = 0;
  bool idPresent = false;               // with any value
  std::optional<std::int64_t> idGiven;  // a whole number that fits in int64
  bool voicesCommand = false;
  bool cancelCommand = false;
  std::string text;
  bool textTooLong = false;
  std::uint32_t textLeadUnits = 0;
  std::optional<std::string> voice;
  std::optional<std::string> lang;
  float rate = kDefaultSpeechRate;
  float pitch = kDefaultPitch;
  bool boundaries = false;
  std::uint32_t sampleRate = 0;
  bool stream = false;
  bool ssml = false;
  float volume = kDefaultVolume;
};

// A line for rapidjson::Reader, read from its pieces: RapidJSON checks the
// grammar and the nesting and decodes escapes; this stream hands it the line
// repaired (RepairedLine), keeps no more of it than a request uses, and
// stands in for what RapidJSON 1.1.0 reads differently from the protocol.
//
// - Strings: the reader writes each one back into the stream (the in-situ
//   mode's PutBegin, Put and PutEnd), which passes it to a StringSink, so no
//   string is ever held whole; the bytes of a string that is not kept are
//   passed over unread.
// - Numbers: RapidJSON rejects numbers beyond the double range (1e400,
//   0e999999999, an integer of 400 digits) even when it reports numbers as
//   strings, yet they are valid JSON, and it would hold a number's digits
//   whole. So the stream reads each run of number characters itself
//   (NumberLiteral), and the reader sees the literal "0" in its place. A run
//   that is not exactly one literal ("01", "1.5.3", "-") is never valid
//   JSON: the reader then sees the line end there, and fails.
// - Lone surrogate escapes: RapidJSON fails on a high one that no low one
//   follows, and writes a lone low one as the UTF-8 form of a surrogate,
//   which is no character at all. A host that cuts a string between the
//   halves of a pair sends such escapes, so each lone one reads as \ufffd,
//   as bytes that are not UTF-8 do.
//
// Numbers and strings are told apart by tracking quotes and escapes; while
// the line is valid JSON this split agrees with the reader's, and once it is
// not, the parse fails anyway.
class RequestStream {
 public:
  using Ch = char;

  RequestStream(RepairedLine& line, StringSink& sink) : line_(line), sink_(sink) {}

  Ch Peek() {
    if (standIn_) return '0';
    if (broken_) return '\0';
    if (!inString_) {
      if (!checked_) {
        checked_ = true;
        // White space between tokens is passed over here in runs, but not
        // right after a letter or a number, where it would join "tr ue" into
        // a literal or "7 .1" into a number.
        if (aheadAt_ == ahead_.size() && !joins_) {
          while (!line_.takeRun([](char c) { return c == ' ' || c == '\t' || c == '\r'; }).empty()) {
          }
        }
        const char c = next();
        if (c == '-' || isDigit(c)) readNumber();
        if (standIn_) return '0';
        if (broken_) return '\0';
      }
    } else if (!escaped_ && aheadAt_ == ahead_.size()) {
      if (!sink_.keeping()) {
        line_.skipInString();
      } else {
        if (sink_.takesSpaceRuns()) {
          for (std::string_view run; !(run = line_.takeRun([](char c) { return c == ' '; })).empty();)
            sink_.spaces(run.size());
        }
        // Printable ASCII is its own repair and needs no decoding: a kept
        // text's runs of it, up to a quote or an escape, go to the sink
        // whole instead of a byte at a time through the reader. As with
        // spaces, a run goes on across pieces, and follows the spaces, so
        // that the byte returned is never one a run could take (the Peek
        // within Take takes none).
        for (; sink_.takesTextRuns();) {
          std::size_t room = sink_.textRoom();
          const std::string_view run = line_.takeRun([&room](char c) {
            const auto byte = static_cast<unsigned char>(c);
            if (room == 0 || byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') return false;
            --room;
            return true;
          });
          if (run.empty()) break;
          sink_.text(run);
        }
      }
    }
    return next();
  }

  Ch Take() {
    const char c = Peek();
    ++taken_;
    checked_ = false;
    if (standIn_) {
      standIn_ = false;
      joins_ = true;
      return c;
    }
    if (c == '\0') return c;
    pass();
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
        if (c == 'u') escapeRead();
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else {
      inString_ = c == '"';
      joins_ = c >= 'a' && c <= 'z';
    }
    return c;
  }

  std::size_t Tell() const { return taken_; }

  // The reader calls PutBegin at the start of each string, and of each
  // number once read; it gets no buffer (the handler reads the sink).
  Ch* PutBegin() {
    if (inString_) sink_.begin();
    return nullptr;
  }
  void Put(Ch c) { sink_.put(c); }
  void Flush() {}
  std::size_t PutEnd(Ch*) { return sink_.end(); }

  // The literal of the number the reader has just read.
  const std::string& number() const { return number_; }
  // A raw NUL, or a run of number characters that is no literal.
  bool broken() const { return broken_ || line_.sawNul(); }

 private:
  char next() { return aheadAt_ < ahead_.size() ? ahead_[aheadAt_] : line_.peek(); }
  void pass() {
    if (aheadAt_ < ahead_.size()) {
      if (++aheadAt_ == ahead_.size()) ahead_.clear(), aheadAt_ = 0;
    } else {
      line_.take();
    }
  }

  void readNumber() {
    NumberLiteral literal;
    for (char c = next(); isNumberCharacter(c); c = next()) {
      if (!literal.add(c)) {
        broken_ = true;
        return;
      }
      pass();
      // Long runs of digits straight from the piece.
      if (aheadAt_ == ahead_.size() && !literal.addDigits(line_.takeRun(isDigit))) {
        broken_ = true;
        return;
      }
    }
    if (!literal.complete()) {
      broken_ = true;
      return;
    }
    number_ = literal.literal();
    standIn_ = true;
  }

  // At least `n` bytes read ahead of the reader, unless the line ends first.
  void lookAhead(std::size_t n) {
    while (ahead_.size() - aheadAt_ < n) {
      const char c = line_.peek();
      if (c == '\0') return;
      ahead_ += c;
      line_.take();
    }
  }

  // The value of the four hex digits `n` bytes ahead, or -1.
  long hexUnit(std::size_t n) const {
    if (ahead_.size() - aheadAt_ < n + 4) return -1;
    long unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = ahead_[aheadAt_ + n + i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return -1;
      }
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // Called when the 'u' of a \u escape has been taken: a lone surrogate's
  // four hex digits become "fffd".
  void escapeRead() {
    lookAhead(4);
    const long unit = hexUnit(0);
    const bool pairedLow = pairedLow_;
    pairedLow_ = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lookAhead(10);
      const std::size_t at = aheadAt_ + 4;
      const bool escape = ahead_.size() >= at + 2 && ahead_[at] == '\\' && ahead_[at + 1] == 'u';
      const long low = escape ? hexUnit(6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pairedLow_ = true;
        return;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF || pairedLow) {
      return;
    }
    ahead_.replace(aheadAt_, 4, "fffd");
  }

  RepairedLine& line_;
  StringSink& sink_;
  std::string ahead_;  // bytes read ahead of the reader, from aheadAt_
  std::size_t aheadAt_ = 0;
  std::size_t taken_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool pairedLow_ = false;  // the next \u escape ends a surrogate pair
  bool checked_ = false;    // whether a number starts here was looked at
  bool joins_ = false;  // the last token taken outside strings was a letter or a number
  bool standIn_ = false;    // Peek and Take give the stand-in's '0'
  bool broken_ = false;
  std::string number_;  // behind the stand-in taken last
};

enum class ValueKind { kNumber, kString, kTrue, kOther };

// Keeps the members of the top-level object that a request uses, and aims
// the sink at the next string according to where it stands. Returning false
// stops the reader: the top-level value is not an object, or the nesting is
// too deep.
class RequestHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestHandler> {
 public:
  RequestHandler(const RequestStream& stream, StringSink& sink) : stream_(stream), sink_(sink) {}

  RequestFields& fields() { return fields_; }

  // Null, false (and the typed numbers, which the number-as-string mode
  // never reports).
  bool Default() { return value(ValueKind::kOther); }
  bool Bool(bool b) { return value(b ? ValueKind::kTrue : ValueKind::kOther); }
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return value(ValueKind::kNumber); }
  bool String(const Ch*, rapidjson::SizeType, bool) { return value(ValueKind::kString); }
  bool Key(const Ch*, rapidjson::SizeType, bool) {
    if (depth_ == 1) {
      member_ = sink_.keyTooLong() ? Member::kOther : memberNamed(sink_.kept());
      sink_.aim(targetOf(member_));
    }
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) {
      depth_ = 1;
      sink_.aim(StringTarget::kKey);
      return true;
    }
    return open();
  }
  bool StartArray() { return depth_ != 0 && open(); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  static StringTarget targetOf(Member member) {
    switch (member) {
      case Member::kCmd:
        return StringTarget::kCommand;
      case Member::kText:
        return StringTarget::kText;
      case Member::kVoice:
      case Member::kLang:
        return StringTarget::kName;
      default:
        return StringTarget::kNothing;
    }
  }

  bool open() {
    if (depth_ == 1) assign(ValueKind::kOther);
    sink_.aim(StringTarget::kNothing);
    return ++depth_ <= kMaxRequestDepth;
  }

  bool close() {
    if (--depth_ == 1) sink_.aim(StringTarget::kKey);
    return true;
  }

  bool value(ValueKind kind) {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      assign(kind);
      sink_.aim(StringTarget::kKey);
    }
    return true;
  }

  // The value of the current top-level member; a later one replaces it.
  void assign(ValueKind kind) {
    const bool isNumber = kind == ValueKind::kNumber;
    const bool isString = kind == ValueKind::kString;
    const std::string& number = stream_.number();
    switch (member_) {
      case Member::kId:
        fields_.idPresent = true;
        fields_.idGiven = isNumber ? wholeInt64(number) : std::nullopt;
        fields_.id = fields_.idGiven.value_or(0);
        break;
      case Member::kCmd:
        fields_.voicesCommand = isString && sink_.kept() == "voices";
        fields_.cancelCommand = isString && sink_.kept() == "cancel";
        break;
      case Member::kText:
        fields_.text.clear();
        fields_.textTooLong = isString && sink_.textTooLong();
        fields_.textLeadUnits = isString ? sink_.leadUnits() : 0;
        if (isString) fields_.text.swap(sink_.kept());
        break;
      case Member::kVoice:
        fields_.voice = isString ? std::optional<std::string>(sink_.kept()) : std::nullopt;
        break;
      case Member::kLang:
        fields_.lang = isString ? std::optional<std::string>(sink_.kept()) : std::nullopt;
        break;
      case Member::kRate:
        fields_.rate = isNumber ? nearestFloat(nearestDouble(number)) : kDefaultSpeechRate;
        break;
      case Member::kPitch:
        fields_.pitch = isNumber ? nearestFloat(nearestDouble(number)) : kDefaultPitch;
        break;
      case Member::kBoundaries:
        fields_.boundaries = kind == ValueKind::kTrue;
        break;
      case Member::kStream:
        fields_.stream = kind == ValueKind::kTrue;
        break;
      case Member::kSampleRate:
        fields_.sampleRate = isNumber ? requestSampleRate(number) : 0;
        break;
      case Member::kSsml:
        fields_.ssml = kind == ValueKind::kTrue;
        break;
      case Member::kVolume:
        fields_.volume = isNumber ? nearestFloat(nearestDouble(number)) : kDefaultVolume;
        break;
      case Member::kOther:
        break;
    }
    member_ = Member::kOther;
  }

  const RequestStream& stream_;
  StringSink& sink_;
  RequestFields fields_;
  std::size_t depth_ = 0;
  Member member_ = Member::kOther;
};

// RapidJSON's SAX reader, for its checks of the grammar and its decoding of
// escapes, kept to bounded memory by the stream. Iterative: the reader keeps
// its own stack on the heap, so deep nesting cannot overflow the call stack.
// In situ: strings are written back to the stream, which keeps what it needs
// of them. Numbers as strings: the handler reads each literal itself.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

using RequestReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, common::JsonAllocator>;

// {"id":7,"text":"Hello","lang":"en-US","rate":0.5}
std::optional<RequestFields> readRequestObject(const LinePiece& first, const MorePieces& more) {
  RepairedLine line(first, more);
  StringSink sink;
  RequestStream stream(line, sink);
  RequestHandler handler(stream, sink);
  common::JsonAllocator allocator;
  RequestReader reader(&allocator);
  const bool failed = reader.Parse<kParseFlags>(stream, handler).IsError();
  line.drain();
  if (failed || stream.broken()) return std::nullopt;
  return std::move(handler.fields());
}

}  // namespace

ParsedLine parseRequestLine(const LinePiece& first, const MorePieces& more) {
  try {
    std::optional<RequestFields> fields = readRequestObject(first, more);
    if (!fields) return std::monostate{};
    if (fields->voicesCommand) return VoicesCommand{fields->id};
    if (fields->cancelCommand) {
      // Every request only when no id is named: an id that is not a whole
      // number names no request, and stops none.
      if (!fields->idPresent) return CancelCommand{std::nullopt};
      if (fields->idGiven) return CancelCommand{fields->idGiven};
      return std::monostate{};
    }

    // The text's leading white space was never kept; its trailing white
    // space goes here. No usable text is longer than kMaxUsableTextBytes
    // (each character has at most kMaxCodePointsPerCharacter code points),
    // nor a streamed one than kMaxUsableStreamedTextBytes, which spares
    // counting a long text.
    std::string& text = fields->text;
    text.resize(common::trimText(text).size());
    std::shared_ptr<const ssml::SsmlDocument> document;
    if (fields->ssml) {
      // A document's spoken text counts, not its markup: readSsml judges it,
      // with say-as expanded in the language asked for (English without one).
      if (fields->textTooLong) return InvalidSsml{fields->id};  // over the document's bound
      ssml::ReadOptions options;
      if (fields->lang) options.language = *fields->lang;
      std::variant<ssml::SsmlDocument, ssml::SsmlError> read = ssml::readSsml(text, options);
      if (const auto* error = std::get_if<ssml::SsmlError>(&read)) {
        if (error->kind == ssml::SsmlErrorKind::kInvalidText) return InvalidText{fields->id};
        return InvalidSsml{fields->id};
      }
      document = std::make_shared<const ssml::SsmlDocument>(std::move(std::get<ssml::SsmlDocument>(read)));
    } else {
      const bool fits = fields->stream ? !fields->textTooLong : text.size() <= common::kMaxUsableTextBytes;
      const std::size_t characters = fields->stream ? common::kMaxStreamedTextCharacters : common::kMaxTextCharacters;
      if (!fits || !common::isUsableText(text, characters)) return InvalidText{fields->id};
    }

    SpeakRequest request;
    request.id = fields->id;
    request.text = std::move(text);
    request.voice = std::move(fields->voice);
    request.lang = std::move(fields->lang);
    request.rate = fields->rate;
    request.pitch = fields->pitch;
    request.boundaries = fields->boundaries;
    request.textOffset = fields->textLeadUnits;
    request.sampleRate = fields->sampleRate;
    request.stream = fields->stream;
    request.ssml = fields->ssml;
    request.document = std::move(document);
    request.volume = fields->volume;
    return request;
  } catch (const std::bad_alloc&) {
    // The reader's stack, a kept string, the line's pieces: the line gets
    // no reply.
    return std::monostate{};
  }
}

ParsedLine parseRequestLine(std::string_view line) {
  return parseRequestLine(LinePiece{line, true, true}, [](LinePiece&) { return false; });
}

}  // namespace zo::service
