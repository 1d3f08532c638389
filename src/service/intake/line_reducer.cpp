/*
 * Scans one JSON object that arrives in pieces and rebuilds from it a short line holding just the
 * known top-level members. feed() may be given the line cut at any byte, because the position
 * inside a string, escape, number or literal is kept in fields between calls. scan() hands the
 * bytes to the scanner that token_ selects: scanStructure() follows the grammar through expect_
 * and starts tokens, and the others finish them. Decoded characters pass through take() into the
 * current member's slot, within fixed limits, so memory use does not follow the line's length. A
 * syntax error or failed allocation ends the scan for good, and finish(), called after the last
 * piece, then returns nothing.
 */
#include "service/intake/line_reducer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/text_rules.h"

namespace zo::service {
namespace {

constexpr std::size_t kKeptKeyBytes = 16;  // longer than every member name ("boundaries")
// An exponent beyond this decides every outcome already (parseRequestLine
// saturates at the same bound): no line holds enough digits to offset it.
constexpr std::int64_t kExponentSaturation = 100'000'000'000'000'000;
constexpr char32_t kReplacement = 0xFFFD;
// Lies above U+10FFFF, so it cannot be mistaken for the result of an escape.
constexpr std::uint32_t kNoEscape = 0xFFFFFFFF;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The letter 'u' never gets here: scanString() takes it first and collects its four hex digits.
// Any other letter without a case is a syntax error there.
std::uint32_t simpleEscape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return kNoEscape;
  }
}

// Must agree with appendUtf8(): the limits are checked with this length before anything is
// appended, so that a code point is stored whole or not at all.
std::size_t utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Expects no surrogates and nothing above U+10FFFF, which rawByte() and escapedUnit() ensure. The
// lead byte takes the top bits and each later byte six more: U+00E9 gives 0xC0 | 3 and 0x80 |
// 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The first byte from `p` on that a string cannot pass over unread: '"',
// '\' or a control character. Eight bytes at a time, since ignored members
// may be hundreds of megabytes long.
const char* stringStop(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t w;
    // Copied rather than read through a cast pointer, since p may have any alignment.
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // A byte is zero in `quote` or `backslash`, or below 0x20 in `w`.
    const std::uint64_t found =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
    // A borrow can also mark the byte above a real stop, but no word without a stop is marked. So
    // this tells only that one of the eight bytes is a stop, and the loop below finds which, as it
    // also handles a tail shorter than eight.
    if (found & kHighs) break;
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return p;
}

// '"' and '\' escaped, and control characters as \u00XX.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      // Bytes from 0x80 up are copied as they are: the contents were stored as well-formed UTF-8
      // by appendUtf8().
      out += c;
    }
  }
  out += '"';
}

// Indexed by Member: endString() casts the index of a matching name to that type, and finish()
// uses the same index for slots_. The order here is also the order of the members in the rebuilt
// line.
constexpr std::string_view kMemberNames[] = {"id",    "cmd",        "text",      "voice", "lang",
                                             "rate",  "pitch",      "boundaries", "sampleRate"};

}  // namespace

// Running out of memory counts as a failed line instead of leaving as an exception. Pieces that
// follow a failure are ignored.
void LineReducer::feed(std::string_view bytes) {
  if (failed_) return;
  try {
    scan(bytes.data(), bytes.data() + bytes.size());
  } catch (const std::bad_alloc&) {
    fail();
  }
}

// Each scanner returns the first byte it has not consumed, and token_ then tells who goes on. A
// token cut off by the end of a piece leaves token_ set, so the next feed() resumes inside it.
void LineReducer::scan(const char* p, const char* end) {
  while (p < end && !failed_) {
    switch (token_) {
      case Token::kNone:
        p = scanStructure(p, end);
        break;
      case Token::kString:
        p = scanString(p, end);
        break;
      case Token::kNumber:
        p = scanNumber(p, end);
        break;
      case Token::kLiteral:
        p = scanLiteral(p, end);
        break;
    }
  }
}

// Consumes white space and punctuation between tokens, checking each byte against what expect_
// allows next.
const char* LineReducer::scanStructure(const char* p, const char* end) {
  while (p < end && token_ == Token::kNone && !failed_) {
    const char c = *p++;
    if (isJsonSpace(c)) continue;
    switch (expect_) {
      case Expect::kRoot:
        if (c == '{') {
          open(false);
        } else {
          fail();
        }
        break;
      case Expect::kKeyOrClose:
        if (c == '}') {
          close();
          break;
        }
        [[fallthrough]];
      case Expect::kKey:
        if (c == '"') {
          startString(true);
        } else {
          fail();
        }
        break;
      case Expect::kColon:
        if (c == ':') {
          expect_ = Expect::kValue;
        } else {
          fail();
        }
        break;
      case Expect::kValueOrClose:
        if (c == ']') {
          close();
          break;
        }
        [[fallthrough]];
      case Expect::kValue:
        startValue(c);
        break;
      case Expect::kCommaOrClose: {
        const bool array = arrays_[depth_];
        if (c == ',') {
          // After a comma a closing bracket is no longer accepted, unlike right after the opening
          // one: {} and [] pass, while {"id":1,} and [1,] fail.
          expect_ = array ? Expect::kValue : Expect::kKey;
        } else if (c == (array ? ']' : '}')) {
          close();
        } else {
          fail();
        }
        break;
      }
      case Expect::kAfterRoot:
        // Only white space may follow the closed root object.
        fail();
        break;
    }
    // Finish a short token here, without a round through scan().
    if (token_ == Token::kString) {
      p = scanString(p, end);
    } else if (token_ == Token::kNumber) {
      p = scanNumber(p, end);
    }
  }
  return p;
}

// Null inside nested containers and for unknown members, whose values are checked for syntax but
// not kept.
LineReducer::Slot* LineReducer::topLevelSlot() {
  return depth_ == 1 && member_ != kOtherMember ? &slots_[member_] : nullptr;
}

// A value of the current top-level member begins: it replaces any earlier
// one. Numbers count only for id, rate, pitch and sampleRate, strings only for
// the others.
void LineReducer::beginValue(Kind kind) {
  Slot* slot = topLevelSlot();
  if (slot == nullptr) return;
  const bool numeric = member_ == kId || member_ == kRate || member_ == kPitch || member_ == kSampleRate;
  if ((kind == Kind::kNumber && !numeric) || (kind == Kind::kString && numeric))
    kind = Kind::kOther;
  // "boundaries" counts only when true; everything else is another value.
  if ((kind == Kind::kTrue) != (member_ == kBoundaries)) kind = Kind::kOther;
  // A value of an unwanted kind is still recorded, as kOther, so finish() writes null for it
  // instead of leaving the member out. For {"rate":1,"rate":"x"} the string replaces the number
  // and the result is "rate":null.
  slot->kind = kind;
  slot->content.clear();
}

void LineReducer::startValue(char c) {
  switch (c) {
    case '{':
      open(false);
      return;
    case '[':
      open(true);
      return;
    case '"':
      startString(false);
      return;
    case 't':
      // The first letter is already consumed, so only the rest is left for scanLiteral() to
      // compare.
      literalRest_ = "rue";
      beginValue(Kind::kTrue);
      token_ = Token::kLiteral;
      return;
    case 'f':
      literalRest_ = "alse";
      break;
    case 'n':
      literalRest_ = "ull";
      break;
    default:
      if (c == '-' || isDigit(c)) {
        startNumber(c);
      } else {
        fail();
      }
      return;
  }
  beginValue(Kind::kOther);
  token_ = Token::kLiteral;
}

void LineReducer::open(bool array) {
  // Must come before depth_ changes: topLevelSlot() looks for depth 1, where the member holding
  // this container lives. For the root object depth_ is still 0 and nothing is recorded.
  beginValue(Kind::kOther);
  if (depth_ + 1 > kMaxRequestDepth) {
    fail();
    return;
  }
  ++depth_;
  arrays_[depth_] = array;
  expect_ = array ? Expect::kValueOrClose : Expect::kKeyOrClose;
}

void LineReducer::close() {
  // The closed container is itself a value of the one around it, so the same step follows as after
  // a number or literal. At depth 0 that was the root.
  --depth_;
  valueDone();
}

void LineReducer::valueDone() {
  token_ = Token::kNone;
  expect_ = depth_ == 0 ? Expect::kAfterRoot : Expect::kCommaOrClose;
}

void LineReducer::startString(bool key) {
  token_ = Token::kString;
  inKey_ = key;
  escape_ = 0;
  pendingHigh_ = false;
  rawNeed_ = 0;
  target_ = Target::kNothing;
  if (key) {
    if (depth_ == 1) {
      target_ = Target::kKey;
      key_.clear();
      keyLong_ = false;
    }
  } else {
    beginValue(Kind::kString);
    Slot* slot = topLevelSlot();
    if (slot != nullptr && slot->kind == Kind::kString) {
      if (member_ == kCmd) {
        target_ = Target::kCommand;
      } else if (member_ == kText) {
        target_ = Target::kText;
        textStarted_ = textFull_ = textTooLong_ = false;
        textLeadUnits_ = 0;
      } else {
        target_ = Target::kName;
      }
    }
  }
  // While this is false the string is only checked for syntax and passed over quickly. It may turn
  // false midway, when a limit is reached; target_ stays, so endString() still knows what kind of
  // string it was.
  decoding_ = target_ != Target::kNothing;
}

void LineReducer::endString() {
  if (decoding_) {
    // A sequence or surrogate pair still incomplete at the closing quote becomes U+FFFD. At most
    // one of the two is pending, since a raw byte settles a waiting high surrogate and a backslash
    // settles an incomplete sequence.
    flushRaw();
    flushHigh();
  }
  if (inKey_) {
    // Keys of nested objects have no target and leave member_ alone. A key cut at kKeptKeyBytes is
    // not compared, since its kept part could equal a known name.
    if (target_ == Target::kKey) {
      member_ = kOtherMember;
      if (!keyLong_) {
        for (std::uint8_t m = 0; m < kMemberCount; ++m)
          if (key_ == kMemberNames[m]) member_ = static_cast<Member>(m);
      }
    }
    token_ = Token::kNone;
    expect_ = Expect::kColon;
    return;
  }
  valueDone();
}

const char* LineReducer::scanString(const char* p, const char* end) {
  while (p < end) {
    if (escape_ == 0) {
      if (!decoding_) {
        p = stringStop(p, end);
        if (p == end) break;
      } else if (target_ == Target::kText && (!textStarted_ || textFull_) && rawNeed_ == 0 &&
                 !pendingHigh_) {
        // Spaces around a text are dropped: pass over a run of them at once,
        // counting those before it.
        const char* run = p;
        while (p < end && *p == ' ') ++p;
        if (!textStarted_) {
          const auto spaces = static_cast<std::uint64_t>(p - run);
          textLeadUnits_ = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(kMaxTextLeadUnits, textLeadUnits_ + spaces));
        }
        if (p == end) break;
      }
      const auto c = static_cast<unsigned char>(*p++);
      if (c == '"') {
        endString();
        return p;
      }
      if (c == '\\') {
        // A backslash ends an incomplete raw sequence, but a waiting high surrogate is kept,
        // because this escape may be its low half.
        if (decoding_) flushRaw();
        escape_ = 1;
      } else if (c < 0x20) {
        fail();
        return end;
      } else if (decoding_) {
        rawByte(c);
      }
    } else if (escape_ == 1) {
      const char c = *p++;
      if (c == 'u') {
        escape_ = 2;
        unit_ = 0;
        continue;
      }
      const std::uint32_t escaped = simpleEscape(c);
      if (escaped == kNoEscape) {
        fail();
        return end;
      }
      escape_ = 0;
      if (decoding_) {
        // A simple escape cannot complete a surrogate pair, so a waiting high half is replaced
        // first, in the order of the input.
        flushHigh();
        take(escaped);
      }
    } else {
      const int h = hexValue(*p++);
      if (h < 0) {
        fail();
        return end;
      }
      unit_ = (unit_ << 4) | static_cast<std::uint32_t>(h);
      if (++escape_ == 6) {
        escape_ = 0;
        if (decoding_) escapedUnit(unit_);
      }
    }
  }
  return p;
}

// Raw bytes are decoded as repairUtf8 reads them: by the Unicode Standard's
// table of well-formed sequences, each ill-formed maximal subpart one U+FFFD.
void LineReducer::rawByte(unsigned char b) {
  flushHigh();
  if (rawNeed_ == 0) {
    if (b < 0x80) {
      take(b);
    } else if (b >= 0xC2 && b <= 0xDF) {
      // 0xC0 and 0xC1 are left out, since they could only begin overlong forms.
      rawNeed_ = 1;
      rawCode_ = b & 0x1F;
      rawLow_ = 0x80;
      rawHigh_ = 0xBF;
    } else if (b >= 0xE0 && b <= 0xEF) {
      rawNeed_ = 2;
      rawCode_ = b & 0x0F;
      // The first continuation byte has a narrower range after some leads: E0 and F0 exclude
      // overlong forms, ED the surrogates, and F4 code points above U+10FFFF. Later bytes may be
      // anything from 80 to BF.
      rawLow_ = b == 0xE0 ? 0xA0 : 0x80;
      rawHigh_ = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      rawNeed_ = 3;
      rawCode_ = b & 0x07;
      rawLow_ = b == 0xF0 ? 0x90 : 0x80;
      rawHigh_ = b == 0xF4 ? 0x8F : 0xBF;
    } else {
      take(kReplacement);
    }
    return;
  }
  if (b < rawLow_ || b > rawHigh_) {
    // The subpart ends before this byte, which starts afresh.
    rawNeed_ = 0;
    take(kReplacement);
    // Recurses once at most, as rawNeed_ is now 0. The bytes E2 82 41 give U+FFFD and then 'A'.
    if (decoding_) rawByte(b);
    return;
  }
  // For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is U+00E9.
  rawCode_ = (rawCode_ << 6) | (b & 0x3F);
  rawLow_ = 0x80;
  rawHigh_ = 0xBF;
  if (--rawNeed_ == 0) take(rawCode_);
}

void LineReducer::flushRaw() {
  if (rawNeed_ == 0) return;
  rawNeed_ = 0;
  take(kReplacement);
}

void LineReducer::flushHigh() {
  if (!pendingHigh_) return;
  pendingHigh_ = false;
  take(kReplacement);
}

// A high surrogate escape directly followed by a low one is one code point;
// any other surrogate escape is U+FFFD.
void LineReducer::escapedUnit(std::uint32_t unit) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (pendingHigh_) {
    pendingHigh_ = false;
    if (low) {
      take(0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    // Two high halves in a row: the first becomes U+FFFD and the second waits in its turn.
    take(kReplacement);
    if (!decoding_) return;
  }
  if (high) {
    pendingHigh_ = true;
    high_ = unit;
  } else {
    take(low ? kReplacement : unit);
  }
}

void LineReducer::take(char32_t c) {
  switch (target_) {
    case Target::kNothing:
      return;
    case Target::kKey:
      if (key_.size() + utf8Length(c) > kKeptKeyBytes) {
        keyLong_ = true;
        decoding_ = false;
      } else {
        appendUtf8(key_, c);
      }
      return;
    case Target::kCommand:
    case Target::kName: {
      std::string& content = slots_[member_].content;
      const std::size_t cap = target_ == Target::kCommand ? kKeptCommandBytes : kMaxKeptNameBytes;
      if (content.size() + utf8Length(c) > cap) {
        // An overlong command or name is not an error: the part that fitted stays in the slot and
        // finish() writes it.
        decoding_ = false;
      } else {
        appendUtf8(content, c);
      }
      return;
    }
    case Target::kText:
      takeText(c);
      return;
  }
}

// Leading white space goes; content is kept while it fits. Once a code point
// has not fitted, only white space may follow for the text to stay usable
// (trimming removes it); anything else makes the trimmed text longer than any
// usable one.
void LineReducer::takeText(char32_t c) {
  const bool space = common::isTrimmedCodePoint(c);
  if (!textStarted_) {
    if (space) {
      // White space is all in the Basic Multilingual Plane: one UTF-16 unit.
      if (textLeadUnits_ < kMaxTextLeadUnits) ++textLeadUnits_;
      return;
    }
    textStarted_ = true;
  }
  if (!textFull_) {
    std::string& content = slots_[kText].content;
    if (content.size() + utf8Length(c) <= common::kMaxUsableTextBytes) {
      appendUtf8(content, c);
      return;
    }
    // From here on nothing more is stored, even a shorter code point that would still fit, so the
    // content stays an unbroken prefix.
    textFull_ = true;
  }
  if (!space) {
    textTooLong_ = true;
    decoding_ = false;
  }
}

void LineReducer::startNumber(char c) {
  beginValue(Kind::kNumber);
  const Slot* slot = topLevelSlot();
  // Numbers that are not wanted go through the same states, so their syntax is checked, but their
  // digits are not collected.
  keepNumber_ = slot != nullptr && slot->kind == Kind::kNumber;
  token_ = Token::kNumber;
  negative_ = c == '-';
  significant_ = sticky_ = negativeExponent_ = false;
  digits_.clear();
  leadingPower_ = exponent_ = 0;
  if (negative_) {
    // The sign is kept apart from the digits, so -0 stays distinct from 0.
    number_ = NumberState::kMinus;
  } else {
    number_ = c == '0' ? NumberState::kZero : NumberState::kInt;
    numberDigits(&c, &c + 1, false);
  }
}

// A run of digits of the integer part or the fraction.
void LineReducer::numberDigits(const char* p, const char* end, bool fraction) {
  if (!keepNumber_) return;
  for (; p < end && !significant_; ++p) {
    if (*p != '0') {
      significant_ = true;
      break;
    }
    if (fraction) --leadingPower_;
  }
  if (p == end) return;
  const auto count = static_cast<std::size_t>(end - p);
  // The value is 0.<digits_> times ten to leadingPower_: digits before the point raise the power,
  // zeros after the point and before the first nonzero digit lower it. So 120 gives digits 120 and
  // power 3, and 0.05 gives digit 5 and power -1.
  if (!fraction) leadingPower_ += static_cast<std::int64_t>(count);
  const std::size_t kept = std::min(count, kKeptDigits - digits_.size());
  digits_.append(p, kept);
  // Digits beyond kKeptDigits are dropped, but whether one of them was nonzero is remembered for
  // endNumber().
  for (p += kept; p < end && !sticky_; ++p) sticky_ = *p != '0';
}

const char* LineReducer::scanNumber(const char* p, const char* end) {
  while (p < end) {
    const char c = *p;
    switch (number_) {
      case NumberState::kMinus:
        if (!isDigit(c)) {
          fail();
          return end;
        }
        number_ = c == '0' ? NumberState::kZero : NumberState::kInt;
        numberDigits(p, p + 1, false);
        break;
      case NumberState::kInt:
      case NumberState::kFraction:
        if (isDigit(c)) {
          const char* run = p;
          while (run < end && isDigit(*run)) ++run;
          numberDigits(p, run, number_ == NumberState::kFraction);
          p = run;
          continue;
        }
        [[fallthrough]];
      case NumberState::kZero:
        if (c == '.' && number_ != NumberState::kFraction) {
          number_ = NumberState::kDot;
        } else if (c == 'e' || c == 'E') {
          number_ = NumberState::kE;
        } else {
          // The byte that ends a number is not consumed; scanStructure() judges it next. That is
          // how 01 fails: the 1 ends the number 0 and is neither a comma nor a closing bracket.
          endNumber();
          return p;
        }
        break;
      case NumberState::kDot:
        if (!isDigit(c)) {
          fail();
          return end;
        }
        number_ = NumberState::kFraction;
        // Goes round without advancing, so that this digit is counted with the run of fraction
        // digits.
        continue;
      case NumberState::kE:
        if (c == '+' || c == '-') {
          negativeExponent_ = c == '-';
          number_ = NumberState::kExponentSign;
          break;
        }
        [[fallthrough]];
      case NumberState::kExponentSign:
        if (!isDigit(c)) {
          fail();
          return end;
        }
        number_ = NumberState::kExponent;
        [[fallthrough]];
      case NumberState::kExponent:
        if (!isDigit(c)) {
          endNumber();
          return p;
        }
        if (exponent_ < kExponentSaturation) {
          // Cannot overflow: the exponent is below 10^17 before the multiplication, so the result
          // stays below 10^18.
          exponent_ = std::min(exponent_ * 10 + (c - '0'), kExponentSaturation);
        }
        break;
    }
    ++p;
  }
  return p;
}

// [-]0.<digits>e<power>, or [-]0 for any spelling of zero.
void LineReducer::endNumber() {
  if (keepNumber_) {
    std::string& literal = slots_[member_].content;
    literal.clear();
    if (negative_) literal += '-';
    if (!significant_) {
      literal += '0';
    } else {
      if (sticky_) {
        // An extra 1 keeps the literal strictly above the value of the kept digits, as the full
        // number is. Zeros before it must then stay, since they hold its place.
        digits_ += '1';
      } else {
        while (digits_.back() == '0') digits_.pop_back();
      }
      literal += "0.";
      literal += digits_;
      literal += 'e';
      // With the leading power added, 120e2 ends as 0.12e5.
      literal += std::to_string(leadingPower_ + (negativeExponent_ ? -exponent_ : exponent_));
    }
  }
  valueDone();
}

const char* LineReducer::scanLiteral(const char* p, const char* end) {
  while (p < end && !literalRest_.empty()) {
    if (*p++ != literalRest_.front()) {
      fail();
      return end;
    }
    literalRest_.remove_prefix(1);
  }
  // Letters running on after the literal, as in truex, are rejected by scanStructure(), which
  // wants a comma or a closing bracket.
  if (literalRest_.empty()) valueDone();
  return p;
}

std::optional<std::string> LineReducer::finish() {
  if (token_ == Token::kNumber && !failed_) {
    const bool complete = number_ == NumberState::kZero || number_ == NumberState::kInt ||
                          number_ == NumberState::kFraction || number_ == NumberState::kExponent;
    if (!complete) return std::nullopt;
    try {
      endNumber();
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  // Empty input and an unclosed object fail here too, because kAfterRoot is reached only when the
  // root closes.
  if (failed_ || token_ != Token::kNone || expect_ != Expect::kAfterRoot) return std::nullopt;
  try {
    // {"id":0.7e1,"text":"Hello","voice":"flite:cmu_us_slt","rate":-0}
    std::string line = "{";
    for (std::uint8_t m = 0; m < kMemberCount; ++m) {
      const Slot& slot = slots_[m];
      if (slot.kind == Kind::kAbsent) continue;
      // The opening brace is one byte, so a longer line already holds a member.
      if (line.size() > 1) line += ',';
      appendQuoted(line, kMemberNames[m]);
      line += ':';
      if (slot.kind == Kind::kNumber) {
        line += slot.content;
      } else if (slot.kind == Kind::kTrue) {
        line += "true";
      } else if (slot.kind == Kind::kString && !(m == kText && textTooLong_)) {
        appendQuoted(line, slot.content);
      } else {
        // Covers values of an unwanted kind and a text over the limit, which is dropped whole
        // rather than passed on cut short.
        line += "null";
      }
    }
    line += '}';
    return line;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace zo::service
