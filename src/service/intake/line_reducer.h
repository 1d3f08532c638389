// Reduces a request line too long to hold whole to a short line that
// parseRequestLine reads as it reads the long one.
//
// The request loop feeds a long line to a LineReducer in pieces, as
// LineReader hands them out, and then parses what finish() gives. The
// reducer checks the whole line itself by parseRequestLine's rules (one JSON
// text whose value is an object; numbers of any size; arrays and objects
// nested at most kMaxRequestDepth deep; no raw NUL; bytes that are not UTF-8
// and lone surrogate escapes read as U+FFFD) and keeps, of the top-level
// object, only the last value of each member parseRequestLine reads:
//
// - "id", "rate", "pitch", "sampleRate": a number becomes an equivalent
//   literal of at most kKeptDigits + 1 significant digits and a bounded
//   exponent. The value is kept exactly when it has at most kKeptDigits
//   significant digits. Beyond that it is cut there, and a digit 1 stands
//   for any further non-zero digit; no decimal between two doubles, nor any
//   whole number that fits in int64, needs that many digits, so the nearest
//   double and the id are the same.
// - "cmd": a string, up to kKeptCommandBytes bytes (enough to tell "voices").
// - "text": a string without its leading white space (isTrimmedCodePoint);
//   then up to kMaxUsableTextBytes bytes of it. When more than that would
//   remain after trimming, the text cannot be usable, and the reduced line
//   carries null instead, which parseRequestLine answers the same way:
//   InvalidText with the line's id.
// - "voice", "lang": a string up to kMaxKeptNameBytes bytes, cut at a
//   character boundary. This is the reduction's one approximation. A voice
//   identifier matches only when it is equal, and the language tags pickVoice
//   compares a lang with are short: no installed voice's identifier or
//   language comes near a quarter of kMaxKeptNameBytes, so a longer voice or
//   lang chooses the same voice cut as whole.
// - "boundaries": true as true.
// - a value of another type (a string for "id", a number for "text", anything
//   but true for "boundaries") as null.
//
// Every other member, and everything nested, is checked and dropped. However
// long the line, the reducer holds at most kMaxUsableTextBytes + 2 *
// kMaxKeptNameBytes bytes of kept strings and a few kilobytes besides; the
// reduced line is at most six times that (control characters escaped).
//
// One reducer per line, used by one thread. Nothing here throws: when memory
// runs out the line is given up, and finish() gives nullopt.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/intake/request_parser.h"

namespace zo::service {

inline constexpr std::size_t kKeptDigits = 800;
inline constexpr std::size_t kKeptCommandBytes = 16;

class LineReducer {
 public:
  // The next piece of the line, in order.
  void feed(std::string_view bytes);
  // After the last piece: the reduced line, or nullopt when the line gets no
  // reply (it is not a JSON object, or memory ran out). Call it once.
  std::optional<std::string> finish();
  // After finish(): the UTF-16 units of the white space dropped from the
  // front of the kept text (at most kMaxTextLeadUnits), which the reduced
  // line no longer holds: what SpeakRequest::textOffset of the long line
  // adds to that of the reduced one.
  std::uint32_t textLeadUnits() const { return textLeadUnits_; }

  static constexpr std::uint32_t kMaxTextLeadUnits = 0xFFFFFFFF;

 private:
  enum class Expect : std::uint8_t {
    kRoot,          // the top-level '{'
    kKeyOrClose,    // after '{'
    kKey,           // after ',' in an object
    kColon,         // after a key
    kValueOrClose,  // after '['
    kValue,         // after ':', or ',' in an array
    kCommaOrClose,  // after a value
    kAfterRoot,     // white space only
  };
  enum class Token : std::uint8_t { kNone, kString, kNumber, kLiteral };
  enum class NumberState : std::uint8_t {
    kMinus,
    kZero,
    kInt,
    kDot,
    kFraction,
    kE,
    kExponentSign,
    kExponent
  };
  // Where the code points of the current string go.
  enum class Target : std::uint8_t { kNothing, kKey, kCommand, kText, kName };
  enum class Kind : std::uint8_t { kAbsent, kNumber, kString, kTrue, kOther };
  // The members kept, in the order the reduced line lists them.
  enum Member : std::uint8_t {
    kId,
    kCmd,
    kText,
    kVoice,
    kLang,
    kRate,
    kPitch,
    kBoundaries,
    kSampleRate,
    kMemberCount,
    kOtherMember = kMemberCount
  };

  struct Slot {
    Kind kind = Kind::kAbsent;
    std::string content;  // a number's literal or a string's kept bytes
  };

  void scan(const char* p, const char* end);
  const char* scanStructure(const char* p, const char* end);
  const char* scanString(const char* p, const char* end);
  const char* scanNumber(const char* p, const char* end);
  const char* scanLiteral(const char* p, const char* end);

  Slot* topLevelSlot();
  void beginValue(Kind kind);
  void startValue(char c);
  void open(bool array);
  void close();
  void valueDone();
  void startString(bool key);
  void endString();
  void startNumber(char c);
  void numberDigits(const char* p, const char* end, bool fraction);
  void endNumber();

  void rawByte(unsigned char b);
  void flushRaw();
  void flushHigh();
  void escapedUnit(std::uint32_t unit);
  void take(char32_t c);
  void takeText(char32_t c);

  void fail() { failed_ = true; }

  bool failed_ = false;
  Expect expect_ = Expect::kRoot;
  Token token_ = Token::kNone;
  std::size_t depth_ = 0;
  std::bitset<kMaxRequestDepth + 1> arrays_;  // by depth: an array, else an object
  Member member_ = kOtherMember;              // of the top-level member being read
  Slot slots_[kMemberCount];

  // The current string.
  bool inKey_ = false;
  Target target_ = Target::kNothing;
  bool decoding_ = false;     // its code points are still wanted
  std::uint8_t escape_ = 0;   // 0 none, 1 after '\', 2 to 5: hex digits read so far + 2
  std::uint32_t unit_ = 0;    // the \u escape's value so far
  bool pendingHigh_ = false;  // a high surrogate escape waits for its low half
  std::uint32_t high_ = 0;
  std::uint8_t rawNeed_ = 0;  // continuation bytes a raw UTF-8 sequence still needs
  char32_t rawCode_ = 0;
  unsigned char rawLow_ = 0x80, rawHigh_ = 0xBF;  // the next continuation byte's range
  std::string key_;
  bool keyLong_ = false;
  bool textStarted_ = false;  // past the leading white space
  bool textFull_ = false;     // a code point no longer fitted
  bool textTooLong_ = false;  // and something other than white space followed
  std::uint32_t textLeadUnits_ = 0;  // the white space before the kept text

  // The current number.
  NumberState number_ = NumberState::kMinus;
  bool keepNumber_ = false;
  bool negative_ = false;
  bool significant_ = false;  // a non-zero digit has come
  bool sticky_ = false;       // a non-zero digit beyond kKeptDigits
  std::string digits_;
  std::int64_t leadingPower_ = 0;  // value = 0.digits_ * 10^(leadingPower_ + exponent)
  bool negativeExponent_ = false;
  std::int64_t exponent_ = 0;

  // The current literal: what of "true", "false" or "null" is still to come.
  std::string_view literalRest_;
};

}  // namespace zo::service
