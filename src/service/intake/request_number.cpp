#include "service/intake/request_number.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zo::service {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A JSON number literal taken apart; the exponent saturates at
// kExponentLimit.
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

// `literal` must be a whole JSON number literal (NumberLiteral's).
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

}  // namespace

void NumberLiteral::digit(char c, bool fraction) {
  if (!significant_) {
    if (c == '0') {
      if (fraction) --leadingPower_;
      return;
    }
    significant_ = true;
  }
  if (!fraction) ++leadingPower_;
  if (digits_.size() < kKeptDigits) {
    digits_ += c;
  } else if (c != '0') {
    sticky_ = true;
  }
}

bool NumberLiteral::add(char c) {
  switch (state_) {
    case State::kStart:
      if (c == '-') {
        negative_ = true;
        state_ = State::kMinus;
        return true;
      }
      [[fallthrough]];
    case State::kMinus:
      if (!isDigit(c)) return false;
      state_ = c == '0' ? State::kZero : State::kInt;
      digit(c, false);
      return true;
    case State::kInt:
    case State::kFraction:
      if (isDigit(c)) {
        digit(c, state_ == State::kFraction);
        return true;
      }
      [[fallthrough]];
    case State::kZero:
      if (c == '.' && state_ != State::kFraction) {
        state_ = State::kDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::kE;
        return true;
      }
      return false;
    case State::kDot:
      if (!isDigit(c)) return false;
      state_ = State::kFraction;
      digit(c, true);
      return true;
    case State::kE:
      if (c == '+' || c == '-') {
        negativeExponent_ = c == '-';
        state_ = State::kExponentSign;
        return true;
      }
      [[fallthrough]];
    case State::kExponentSign:
    case State::kExponent:
      if (!isDigit(c)) return false;
      state_ = State::kExponent;
      if (exponent_ < kExponentLimit) exponent_ = std::min(exponent_ * 10 + (c - '0'), kExponentLimit);
      return true;
  }
  return false;
}

bool NumberLiteral::addDigits(std::string_view run) {
  while (!run.empty()) {
    const bool mantissa = state_ == State::kInt || state_ == State::kFraction;
    if (mantissa && !significant_ && state_ == State::kFraction && run.front() == '0') {
      // Zeros before the first significant digit of a fraction.
      const std::size_t zeros = std::min(run.find_first_not_of('0'), run.size());
      leadingPower_ -= static_cast<std::int64_t>(zeros);
      run.remove_prefix(zeros);
    } else if (mantissa && significant_ && digits_.size() >= kKeptDigits) {
      // Beyond the kept digits only whether one is not zero matters.
      if (state_ == State::kInt) leadingPower_ += static_cast<std::int64_t>(run.size());
      sticky_ = sticky_ || run.find_first_not_of('0') != std::string_view::npos;
      return true;
    } else if (state_ == State::kExponent && exponent_ >= kExponentLimit) {
      return true;
    } else {
      if (!add(run.front())) return false;
      run.remove_prefix(1);
    }
  }
  return true;
}

std::string NumberLiteral::literal() const {
  std::string out = negative_ ? "-" : "";
  if (!significant_) return out + "0";
  std::string digits = digits_;
  if (sticky_) {
    digits += '1';
  } else {
    while (digits.back() == '0') digits.pop_back();
  }
  return out + "0." + digits + "e" + std::to_string(leadingPower_ + (negativeExponent_ ? -exponent_ : exponent_));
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
double nearestDouble(std::string_view literal) {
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

}  // namespace zo::service
