/*
 * Turns the text of prosody, break and emphasis attributes into multipliers and milliseconds. The
 * rate, pitch and volume readers share one path: the named table is tried first, then the text is
 * split into sign, number and unit, and the unit and the presence of a sign decide the formula.
 * Results that could leave the allowed range pass through clampMultiplier last. Text that fits no
 * form ends as std::nullopt, while a readable number out of range is mostly cut to the bound.
 */
#include "service/ssml/ssml_values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace zo::service::ssml {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A number with an optional sign and a unit after it: "+10%", "-2st",
// "1.5s", "0.8".
struct Quantity {
  char sign = 0;  // '+', '-' or 0 for none
  double number = 0.0;
  std::string_view unit;
};

// The unit is whatever follows the number, unchecked; each caller compares it exactly. White space
// inside stays in it, so "10 %" has the unit " %" and is not read. The unit points into the
// caller's text and must not outlive it.
std::optional<Quantity> quantity(std::string_view value) {
  value = trimmed(value);
  Quantity q;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    q.sign = value.front();
    value.remove_prefix(1);
  }
  // from_chars would also take "inf", "nan" and hexadecimal; SSML numbers are
  // digits with at most one point.
  if (value.empty() || !(std::isdigit(static_cast<unsigned char>(value.front())) || value.front() == '.'))
    return std::nullopt;
  const char* end = value.data() + value.size();
  // The fixed format takes no exponent: "1e3" reads as 1 with the unit "e3", which no caller
  // accepts. A lone "." or a number too large for a double fails here.
  const std::from_chars_result read = std::from_chars(value.data(), end, q.number, std::chars_format::fixed);
  if (read.ec != std::errc() || !std::isfinite(q.number)) return std::nullopt;
  q.unit = std::string_view(read.ptr, static_cast<std::size_t>(end - read.ptr));
  return q;
}

double signedNumber(const Quantity& q) { return q.sign == '-' ? -q.number : q.number; }

// "+N%" / "-N%": 1 +- N/100; "N%": N/100.
std::optional<double> percentage(const Quantity& q) {
  if (q.unit != "%") return std::nullopt;
  // The sign changes the meaning: "10%" is 0.1, "+10%" is 1.1. "-150%" would be -0.5 and becomes
  // 0, which the callers for rate and pitch then raise to kMinMultiplier.
  const double m = q.sign == 0 ? q.number / 100.0 : 1.0 + signedNumber(q) / 100.0;
  return m < 0.0 ? 0.0 : m;
}

struct Named {
  std::string_view name;
  double value;
};

// Names match exactly, case included: "Slow" is not found and goes on to be tried as a number.
template <std::size_t N>
std::optional<double> named(std::string_view value, const Named (&table)[N]) {
  value = trimmed(value);
  for (const Named& n : table)
    if (value == n.name) return n.value;
  return std::nullopt;
}

constexpr Named kRates[] = {{"x-slow", 0.5}, {"slow", 0.75}, {"medium", 1.0}, {"fast", 1.25},
                            {"x-fast", 1.75}, {"default", 1.0}};
constexpr Named kPitches[] = {{"x-low", 0.75}, {"low", 0.875}, {"medium", 1.0}, {"high", 1.125},
                              {"x-high", 1.25}, {"default", 1.0}};
constexpr Named kVolumes[] = {{"silent", 0.0}, {"x-soft", 0.25}, {"soft", 0.5}, {"medium", 1.0},
                              {"loud", 1.41}, {"x-loud", 2.0}, {"default", 1.0}};
constexpr Named kStrengths[] = {{"none", 0}, {"x-weak", 100}, {"weak", 250}, {"medium", 500},
                                {"strong", 750}, {"x-strong", 1250}};

}  // namespace

double clampMultiplier(double value, bool allowZero) {
  // Written as a negated less-than so that NaN, which fails every comparison, also ends at the
  // maximum, as infinity does.
  if (!(value < kMaxMultiplier)) return kMaxMultiplier;
  // A volume goes down to silence; a rate or a pitch only to kMinMultiplier.
  if (allowZero) return value > 0.0 ? value : 0.0;
  return value > kMinMultiplier ? value : kMinMultiplier;
}

std::optional<double> rateMultiplier(std::string_view value) {
  if (std::optional<double> n = named(value, kRates)) return n;
  const std::optional<Quantity> q = quantity(value);
  if (!q) return std::nullopt;
  // A signed number without a unit, such as "+2", is no multiplier; percentage refuses it below.
  if (q->unit.empty() && q->sign == 0) return clampMultiplier(q->number, false);
  const std::optional<double> p = percentage(*q);
  if (!p) return std::nullopt;
  return clampMultiplier(*p, false);
}

std::optional<double> pitchMultiplier(std::string_view value) {
  if (std::optional<double> n = named(value, kPitches)) return n;
  const std::optional<Quantity> q = quantity(value);
  if (!q) return std::nullopt;
  // "+12st" gives 2 and "-12st" gives 0.5; "12st" without a sign is not read.
  if (q->unit == "st" && q->sign != 0) return clampMultiplier(std::exp2(signedNumber(*q) / 12.0), false);
  const std::optional<double> p = percentage(*q);
  if (!p) return std::nullopt;
  return clampMultiplier(*p, false);
}

std::optional<double> volumeMultiplier(std::string_view value) {
  if (std::optional<double> n = named(value, kVolumes)) return n;
  const std::optional<Quantity> q = quantity(value);
  if (!q) return std::nullopt;
  // "-20dB" gives 0.1; "+40dB" gives 100, cut to kMaxMultiplier.
  if ((q->unit == "dB" || q->unit == "db") && q->sign != 0)
    return clampMultiplier(std::pow(10.0, signedNumber(*q) / 20.0), true);
  if (q->unit.empty() && q->sign == 0) {
    // Over 100 the value is ignored, not cut; what passes lies in 0 to 1 and needs no clamp.
    if (q->number > 100.0) return std::nullopt;
    return q->number / 100.0;
  }
  const std::optional<double> p = percentage(*q);
  if (!p) return std::nullopt;
  return clampMultiplier(*p, true);
}

std::optional<std::uint32_t> breakTime(std::string_view value) {
  const std::optional<Quantity> q = quantity(value);
  if (!q || q->sign == '-') return std::nullopt;
  double ms;
  if (q->unit == "ms") {
    ms = q->number;
  } else if (q->unit == "s") {
    ms = q->number * 1000.0;
  } else {
    return std::nullopt;
  }
  // Cutting before the conversion keeps huge values away from lround and the cast: "15s" is 15000
  // and gives 10000.
  if (!(ms < kMaxBreakMilliseconds)) return kMaxBreakMilliseconds;
  return static_cast<std::uint32_t>(std::lround(ms));
}

std::optional<std::uint32_t> breakStrength(std::string_view value) {
  const std::optional<double> ms = named(value, kStrengths);
  if (!ms) return std::nullopt;
  return static_cast<std::uint32_t>(*ms);
}

std::optional<Emphasis> emphasisLevel(std::string_view value) {
  value = trimmed(value);
  if (value == "strong") return Emphasis{0.85, 1.15, 1.41};
  // Empty or blank text counts as moderate, so an absent level can be passed as an empty string.
  if (value == "moderate" || value.empty()) return Emphasis{0.92, 1.08, 1.19};
  if (value == "none") return Emphasis{1.0, 1.0, 1.0};
  if (value == "reduced") return Emphasis{1.1, 0.95, 0.71};
  return std::nullopt;
}

}  // namespace zo::service::ssml
