// The numbers of a request line: a JSON number literal of any length, read
// in bounded form, and the values a request takes from one, decided exactly
// from its digits.
//
// NumberLiteral is used by one thread at a time; the functions are pure and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo::service {

// The significant digits of a number kept exactly. No decimal between two
// doubles needs more (the longest exact one has 767), nor does any whole
// number that fits in int64, so a digit 1 in place of all further non-zero
// digits changes no value a request takes.
inline constexpr std::size_t kKeptDigits = 800;

// An exponent beyond this decides every outcome already: no line can hold
// enough digits to offset it.
inline constexpr std::int64_t kExponentLimit = 100'000'000'000'000'000;

// A JSON number literal of any length, read a character at a time and kept
// in bounded form: [-]0.<digits>e<power>, or [-]0 for any spelling of zero,
// with at most kKeptDigits + 1 significant digits (a digit 1 standing for
// any further non-zero ones) and the exponent saturated at kExponentLimit.
class NumberLiteral {
 public:
  // False when `c` cannot continue the literal by the grammar
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?.
  bool add(char c);
  // A run of digits, as add() would take them one by one, without looking at
  // each where the outcome no longer depends on it.
  bool addDigits(std::string_view run);
  // Whether what was added is a whole literal.
  bool complete() const {
    return state_ == State::kZero || state_ == State::kInt || state_ == State::kFraction ||
           state_ == State::kExponent;
  }
  std::string literal() const;

 private:
  enum class State { kStart, kMinus, kZero, kInt, kDot, kFraction, kE, kExponentSign, kExponent };
  void digit(char c, bool fraction);

  State state_ = State::kStart;
  bool negative_ = false;
  bool significant_ = false;  // a non-zero digit has come
  bool sticky_ = false;       // a non-zero digit beyond kKeptDigits
  std::string digits_;
  std::int64_t leadingPower_ = 0;  // value = 0.digits_ * 10^(leadingPower_ + exponent)
  bool negativeExponent_ = false;
  std::int64_t exponent_ = 0;
};

// The value of the whole JSON number `literal` when it is a whole number in
// the int64 range (7, 7.0, 7e2, 70e-1, -0), else nullopt.
std::optional<std::int64_t> wholeInt64(std::string_view literal);

// The nearest double to the whole JSON number `literal`: beyond the double
// range an infinity of its sign, below it a zero of its sign.
double nearestDouble(std::string_view literal);

// The nearest float to `value`, ties to even; beyond the float range an
// infinity of its sign.
float nearestFloat(double value);

}  // namespace zo::service
