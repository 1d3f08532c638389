#include "service/intake/request_parser.h"

#include <rapidjson/reader.h>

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
#include "service/render/speech_utterance.h"

namespace zo::service {
namespace {

// `content` (valid UTF-8) up to kMaxKeptNameBytes, cut before a character
// that does not fit whole.
std::string_view keptName(std::string_view content) {
  if (content.size() <= kMaxKeptNameBytes) return content;
  std::size_t end = kMaxKeptNameBytes;
  while (end > 0 && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) --end;
  return content.substr(0, end);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number literal that starts at `p`, by the grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, taking as much as it can; 0
// when no number starts there. A '.' or 'e' that is not followed by digits
// is left out (StandInNumberStream then leaves the number for the reader to
// reject).
std::size_t numberLiteralLength(const char* p, const char* end) {
  const char* q = p;
  if (q < end && *q == '-') ++q;
  if (q == end || !isDigit(*q)) return 0;
  if (*q++ != '0') {
    while (q < end && isDigit(*q)) ++q;
  }
  if (end - q >= 2 && *q == '.' && isDigit(q[1])) {
    q += 2;
    while (q < end && isDigit(*q)) ++q;
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    const char* r = q + 1;
    if (r < end && (*r == '+' || *r == '-')) ++r;
    if (r < end && isDigit(*r)) {
      while (r < end && isDigit(*r)) ++r;
      q = r;
    }
  }
  return static_cast<std::size_t>(q - p);
}

// Reads a line for rapidjson::Reader, which sees the literal "0" in place of
// every number, and "\ufffd" in place of every lone surrogate escape.
//
// RapidJSON 1.1.0 rejects numbers beyond the double range (1e400,
// 0e999999999, an integer of 400 digits) even when it reports numbers as
// strings, yet they are valid JSON. The reader still checks the grammar
// around each number, and the handler takes the real literal from number().
//
// The stand-in keeps the line exactly as valid as it was. Numbers are only
// recognised outside strings; while the line is valid JSON this split agrees
// with the reader's, and once it is not, the parse fails anyway. A literal
// followed by a digit, '.', 'e' or 'E' is never valid JSON (the literal
// already took all it could), nor is a '-' without digits; then the whole run
// of number characters reaches the reader unchanged, so that no stand-in can
// complete it, and the reader fails inside that run. After any other character
// the reader ends "0" where the literal ended and judges what follows as it
// would have.
//
// RapidJSON fails on a high surrogate escape that no low one follows, and
// writes a lone low one as the UTF-8 form of a surrogate, which is no
// character at all. A host that cuts a string between the halves of a pair
// sends such escapes, so each lone one reads as U+FFFD, as bytes that are not
// UTF-8 do. The replacement has the same length as the escape; it goes into a
// copy of the line, made only for a line that holds one.
class StandInNumberStream {
 public:
  using Ch = char;

  explicit StandInNumberStream(std::string_view text)
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {
    arrive();
  }

  Ch Peek() const {
    if (standIn_) return '0';
    return pos_ < end_ ? *pos_ : '\0';
  }

  Ch Take() {
    if (standIn_) {
      standIn_ = false;
      tookStandIn_ = true;
      takenNumber_ = pendingNumber_;
      pos_ += pendingNumber_.size();
      arrive();
      return '0';
    }
    tookStandIn_ = false;
    if (pos_ == end_) return '\0';
    const char c = *pos_++;
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
        if (c == 'u') replaceLoneSurrogate();
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        arrive();
      }
    } else if (c == '"') {
      inString_ = true;
    } else {
      arrive();
    }
    return c;
  }

  std::size_t Tell() const { return static_cast<std::size_t>(pos_ - begin_); }

  // The literal of the number the reader has just read as `readerLiteral`:
  // the one behind the stand-in, or `readerLiteral` itself when the number
  // was passed on unchanged.
  std::string_view number(std::string_view readerLiteral) const {
    return tookStandIn_ ? takenNumber_ : readerLiteral;
  }

  // The write side belongs to in-place parsing, which is not used.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  static bool isNumberCharacter(char c) {
    return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  // The value of the four hex digits at `p`, or -1.
  long hexUnit(const char* p) const {
    if (end_ - p < 4) return -1;
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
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

  // Called with pos_ at the hex digits of a \u escape.
  void replaceLoneSurrogate() {
    const long unit = hexUnit(pos_);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next =
          end_ - pos_ >= 6 && pos_[4] == '\\' && pos_[5] == 'u' ? hexUnit(pos_ + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        pairedLow_ = pos_ + 6;
        return;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF || pos_ == pairedLow_) {
      return;
    }
    if (copy_.empty()) {
      const auto offset = pos_ - begin_;
      copy_.assign(begin_, end_);
      begin_ = copy_.data();
      end_ = begin_ + copy_.size();
      pos_ = begin_ + offset;
    }
    std::memcpy(copy_.data() + (pos_ - begin_), "fffd", 4);
  }

  // Called with pos_ outside a string.
  void arrive() {
    if (pos_ == end_) return;
    if (unchangedRun_) {
      if (isNumberCharacter(*pos_)) return;
      unchangedRun_ = false;
    }
    if (*pos_ != '-' && !isDigit(*pos_)) return;
    const std::size_t length = numberLiteralLength(pos_, end_);
    const char* after = pos_ + length;
    if (length == 0 || (after < end_ && (isDigit(*after) || *after == '.' || *after == 'e' ||
                                         *after == 'E'))) {
      unchangedRun_ = true;
      return;
    }
    standIn_ = true;
    pendingNumber_ = std::string_view(pos_, length);
  }

  const char* begin_;
  const char* pos_;
  const char* end_;
  std::string copy_;  // the line with lone surrogates replaced, once one is found
  const char* pairedLow_ = nullptr;  // the hex digits of a low surrogate that ends a pair
  bool inString_ = false;
  bool escaped_ = false;
  bool unchangedRun_ = false;  // inside a run of number characters passed on as they are
  bool standIn_ = false;       // Peek and Take give the stand-in's '0'
  bool tookStandIn_ = false;  // the last Take gave it
  std::string_view pendingNumber_;  // behind the stand-in at pos_
  std::string_view takenNumber_;    // behind the stand-in taken last
};


// A JSON number literal taken apart. The exponent saturates: beyond
// kExponentLimit every outcome is already decided, because no line can hold
// that many digits.
constexpr std::int64_t kExponentLimit = 100'000'000'000'000'000;

struct DecimalLiteral {
  bool negative = false;
  std::string_view integer;   // the digits before the '.'
  std::string_view fraction;  // the digits after it, maybe none
  std::int64_t exponent = 0;

  std::size_t digitCount() const { return integer.size() + fraction.size(); }
  char digit(std::size_t i) const {
    return i < integer.size() ? integer[i] : fraction[i - integer.size()];
  }
};

// `literal` must be a whole JSON number literal (numberLiteralLength).
DecimalLiteral splitLiteral(std::string_view literal) {
  DecimalLiteral parts;
  std::size_t i = 0;
  if (literal[i] == '-') {
    parts.negative = true;
    ++i;
  }
  std::size_t start = i;
  while (i < literal.size() && isDigit(literal[i])) ++i;
  parts.integer = literal.substr(start, i - start);
  if (i < literal.size() && literal[i] == '.') {
    start = ++i;
    while (i < literal.size() && isDigit(literal[i])) ++i;
    parts.fraction = literal.substr(start, i - start);
  }
  if (i < literal.size()) {  // 'e' or 'E'
    ++i;
    bool negativeExponent = false;
    if (literal[i] == '+' || literal[i] == '-') negativeExponent = literal[i++] == '-';
    std::int64_t exponent = 0;
    for (; i < literal.size(); ++i) {
      exponent = exponent * 10 + (literal[i] - '0');
      if (exponent >= kExponentLimit) {
        exponent = kExponentLimit;
        break;
      }
    }
    parts.exponent = negativeExponent ? -exponent : exponent;
  }
  return parts;
}

// The value of `literal` when it is a whole number in the int64 range, found
// from its digits alone: value = digits * 10^(exponent - fraction digits).
std::optional<std::int64_t> wholeInt64(std::string_view literal) {
  const DecimalLiteral parts = splitLiteral(literal);
  const std::size_t count = parts.digitCount();
  std::size_t first = 0;
  while (first < count && parts.digit(first) == '0') ++first;
  if (first == count) return 0;  // any spelling of zero, -0 included
  std::size_t last = count - 1;
  while (parts.digit(last) == '0') --last;

  // With the significant digits first..last, whose last one is not 0, the
  // value is whole exactly when the remaining power of ten is not negative.
  const std::int64_t power = parts.exponent - static_cast<std::int64_t>(parts.fraction.size()) +
                             static_cast<std::int64_t>(count - 1 - last);
  if (power < 0) return std::nullopt;
  const auto significant = static_cast<std::int64_t>(last - first + 1);
  constexpr std::int64_t kInt64Digits = std::numeric_limits<std::int64_t>::digits10 + 1;  // 19
  if (significant + power > kInt64Digits) return std::nullopt;

  // At most 19 digits: below 10^19, which fits in uint64.
  std::uint64_t magnitude = 0;
  for (std::size_t i = first; i <= last; ++i) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(parts.digit(i) - '0');
  }
  for (std::int64_t i = 0; i < power; ++i) magnitude *= 10;

  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (magnitude > kMaxPositive + (parts.negative ? 1 : 0)) return std::nullopt;
  return static_cast<std::int64_t>(parts.negative ? 0 - magnitude : magnitude);
}

// The nearest double to `literal`. std::from_chars is correctly rounded and,
// unlike strtod, ignores the locale; out of range it reports the error and
// leaves the value alone, so the overflow or underflow is decided here from
// the place of the first significant digit.
double doubleValue(std::string_view literal) {
  double value = 0.0;
  const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (result.ec != std::errc::result_out_of_range) return value;

  const DecimalLiteral parts = splitLiteral(literal);
  std::size_t first = 0;
  while (first < parts.digitCount() && parts.digit(first) == '0') ++first;
  const std::int64_t leadingPower = parts.exponent +
                                    static_cast<std::int64_t>(parts.integer.size()) - 1 -
                                    static_cast<std::int64_t>(first);
  const double magnitude = leadingPower > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return parts.negative ? -magnitude : magnitude;
}

// The nearest float to `value`, ties to even. Casting a double beyond the
// float range is undefined, so that range is decided here: from FLT_MAX up to
// the midpoint between FLT_MAX and 2^128 (2^128 - 2^103, exact in double) the
// value rounds down to FLT_MAX; from the midpoint on (a tie goes to the even
// neighbour, 2^128) it overflows to infinity.
float nearestFloat(double value) {
  constexpr double kOverflowMidpoint = 0x1.ffffffp127;
  const double magnitude = std::fabs(value);
  if (!(magnitude > FLT_MAX)) return static_cast<float>(value);
  const float rounded =
      magnitude >= kOverflowMidpoint ? std::numeric_limits<float>::infinity() : FLT_MAX;
  return std::signbit(value) ? -rounded : rounded;
}

// The sample rate a "sampleRate" literal asks for, or 0.
std::uint32_t requestSampleRate(std::string_view literal) {
  const std::optional<std::int64_t> rate = wholeInt64(literal);
  if (!rate || *rate < kMinRequestSampleRate || *rate > kMaxRequestSampleRate) return 0;
  return static_cast<std::uint32_t>(*rate);
}

enum class Member { kOther, kId, kCmd, kText, kVoice, kLang, kRate, kPitch, kBoundaries, kSampleRate };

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
  return Member::kOther;
}

// What the members of the top-level object gave, each at its default until a
// value of the right type arrives.
struct RequestFields {
  std::int64_t id = 0;
  bool voicesCommand = false;
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> lang;
  float rate = service::kDefaultSpeechRate;
  float pitch = kDefaultPitch;
  bool boundaries = false;
  std::uint32_t sampleRate = 0;
};

enum class ValueKind { kNumber, kString, kTrue, kOther };

// Keeps the members of the top-level object that a request uses. Returning
// false stops the reader: the top-level value is not an object, or the
// nesting is too deep.
class RequestHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestHandler> {
 public:
  explicit RequestHandler(const StandInNumberStream& stream) : stream_(stream) {}

  const RequestFields& fields() const { return fields_; }
  RequestFields& fields() { return fields_; }

  // Null, false (and the typed numbers, which the number-as-string mode
  // never reports).
  bool Default() { return value(ValueKind::kOther, {}); }
  bool Bool(bool b) { return value(b ? ValueKind::kTrue : ValueKind::kOther, {}); }
  bool RawNumber(const Ch* s, rapidjson::SizeType length, bool) {
    return value(ValueKind::kNumber, stream_.number(std::string_view(s, length)));
  }
  bool String(const Ch* s, rapidjson::SizeType length, bool) {
    return value(ValueKind::kString, std::string_view(s, length));
  }
  bool Key(const Ch* s, rapidjson::SizeType length, bool) {
    if (depth_ == 1) member_ = memberNamed(std::string_view(s, length));
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open();
  }
  bool StartArray() { return depth_ != 0 && open(); }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

 private:
  bool open() {
    if (depth_ == 1) assign(ValueKind::kOther, {});
    return ++depth_ <= kMaxRequestDepth;
  }

  bool value(ValueKind kind, std::string_view content) {
    if (depth_ == 0) return false;
    if (depth_ == 1) assign(kind, content);
    return true;
  }

  // The value of the current top-level member; a later one replaces it.
  void assign(ValueKind kind, std::string_view content) {
    const bool isNumber = kind == ValueKind::kNumber;
    const bool isString = kind == ValueKind::kString;
    switch (member_) {
      case Member::kId:
        fields_.id = isNumber ? wholeInt64(content).value_or(0) : 0;
        break;
      case Member::kCmd:
        fields_.voicesCommand = isString && content == "voices";
        break;
      case Member::kText:
        fields_.text.assign(isString ? content : std::string_view());
        break;
      case Member::kVoice:
        fields_.voice = isString ? std::optional<std::string>(keptName(content)) : std::nullopt;
        break;
      case Member::kLang:
        fields_.lang = isString ? std::optional<std::string>(keptName(content)) : std::nullopt;
        break;
      case Member::kRate:
        fields_.rate = isNumber ? nearestFloat(doubleValue(content)) : service::kDefaultSpeechRate;
        break;
      case Member::kPitch:
        fields_.pitch = isNumber ? nearestFloat(doubleValue(content)) : kDefaultPitch;
        break;
      case Member::kBoundaries:
        fields_.boundaries = kind == ValueKind::kTrue;
        break;
      case Member::kSampleRate:
        fields_.sampleRate = isNumber ? requestSampleRate(content) : 0;
        break;
      case Member::kOther:
        break;
    }
    member_ = Member::kOther;
  }

  const StandInNumberStream& stream_;
  RequestFields fields_;
  std::size_t depth_ = 0;
  Member member_ = Member::kOther;
};

// Iterative: the reader keeps its own stack on the heap, so deep nesting
// cannot overflow the call stack. Numbers as strings: the handler reads each
// literal itself. Validate encoding: strings must be UTF-8, which the repaired
// line always is.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseValidateEncodingFlag;

using RequestReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, common::JsonAllocator>;

// {"id":7,"text":"Hello","lang":"en-US","rate":0.5}
std::optional<RequestFields> readRequestObject(std::string_view json) {
  StandInNumberStream stream(json);
  RequestHandler handler(stream);
  common::JsonAllocator allocator;
  RequestReader reader(&allocator);
  if (reader.Parse<kParseFlags>(stream, handler).IsError()) return std::nullopt;
  return std::move(handler.fields());
}

}  // namespace

ParsedLine parseRequestLine(std::string_view line) {
  // The reader takes a NUL byte for the end of its input, which would accept
  // anything after it; a raw NUL is never part of valid JSON.
  if (line.find('\0') != std::string_view::npos) return std::monostate{};
  try {
    std::string repaired;
    std::string_view json = line;
    if (!common::isValidUtf8(line)) {
      repaired = common::repairUtf8(line);
      json = repaired;
    }

    std::optional<RequestFields> fields = readRequestObject(json);
    if (!fields) return std::monostate{};
    if (fields->voicesCommand) return VoicesCommand{fields->id};

    std::string& text = fields->text;
    const std::string_view trimmed = common::trimText(text);
    const auto leading = static_cast<std::size_t>(trimmed.data() - text.data());
    // What was trimmed off the front, in UTF-16 units of the text as sent:
    // white space, all in the Basic Multilingual Plane, one unit per code
    // point (each byte but a continuation byte begins one).
    std::uint32_t textOffset = 0;
    for (std::size_t i = 0; i < leading; ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++textOffset;
    text.resize(leading + trimmed.size());
    text.erase(0, leading);
    // No usable text is longer (each character has at most
    // kMaxCodePointsPerCharacter code points); the long-line reducer relies on
    // it, and it spares counting a long text.
    if (text.size() > common::kMaxUsableTextBytes || !common::isUsableText(text)) return InvalidText{fields->id};

    SpeakRequest request;
    request.id = fields->id;
    request.text = std::move(text);
    request.voice = std::move(fields->voice);
    request.lang = std::move(fields->lang);
    request.rate = fields->rate;
    request.pitch = fields->pitch;
    request.boundaries = fields->boundaries;
    request.textOffset = textOffset;
    request.sampleRate = fields->sampleRate;
    return request;
  } catch (const std::bad_alloc&) {
    return std::monostate{};
  }
}

}  // namespace zo::service
