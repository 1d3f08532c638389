/*
 * Checks how SSML attribute strings become numbers: multipliers for rate, pitch and volume, break
 * lengths in milliseconds, and emphasis levels. Tables drive the tests; a loop feeds a row's
 * string to the reader and compares the result with the row. A string that cannot be read must
 * come back as std::nullopt, while a readable one out of range may instead be held at a limit.
 */
#include "service/ssml/ssml_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string_view>

namespace zo::service::ssml {
namespace {

// No multiplier is negative, so -1 cannot be mistaken for a real result.
constexpr double kNone = -1.0;  // std::nullopt in the tables below

double orNone(std::optional<double> v) { return v ? *v : kNone; }

// A sign makes a percentage relative: "+10%" is 1 + 0.10 = 1.1, while "50%" is 0.5 outright.
// Semitones give 2^(n/12), so "+12st" is 2; decibels give 10^(dB/20), so "-20dB" is 0.1. Overshoot
// is clamped, as "-200%" would be -1, but a bare volume of "101" is refused.
TEST(SsmlValues, ProsodyValuesAsMultipliers) {
  static const struct {
    std::optional<double> (*read)(std::string_view);
    std::string_view value;
    double expected;
  } kCases[] = {
      {rateMultiplier, "x-slow", 0.5},       {rateMultiplier, "medium", 1.0},
      {rateMultiplier, "default", 1.0},      {rateMultiplier, " fast ", 1.25},
      {rateMultiplier, "50%", 0.5},          {rateMultiplier, "+10%", 1.1},
      {rateMultiplier, "-25%", 0.75},        {rateMultiplier, "-200%", kMinMultiplier},
      {rateMultiplier, "0.8", 0.8},          {rateMultiplier, "1000", kMaxMultiplier},
      {rateMultiplier, "", kNone},           {rateMultiplier, "quick", kNone},
      {rateMultiplier, "-0.5", kNone},       {rateMultiplier, "inf", kNone},
      {rateMultiplier, "nan%", kNone},       {rateMultiplier, "1e3", kNone},
      {rateMultiplier, "+-5%", kNone},       {rateMultiplier, "5 %", kNone},
      {rateMultiplier, "0x10", kNone},       {rateMultiplier, "X-SLOW", kNone},
      {pitchMultiplier, "x-low", 0.75},      {pitchMultiplier, "high", 1.125},
      {pitchMultiplier, "+12st", 2.0},       {pitchMultiplier, "-12st", 0.5},
      {pitchMultiplier, "+1.5st", std::exp2(1.5 / 12.0)},
      {pitchMultiplier, "+10%", 1.1},        {pitchMultiplier, "-10%", 0.9},
      {pitchMultiplier, "120%", 1.2},        {pitchMultiplier, "12st", kNone},
      {pitchMultiplier, "200Hz", kNone},     {pitchMultiplier, "+20Hz", kNone},
      {pitchMultiplier, "+1000st", kMaxMultiplier},
      {volumeMultiplier, "silent", 0.0},     {volumeMultiplier, "x-soft", 0.25},
      {volumeMultiplier, "x-loud", 2.0},     {volumeMultiplier, "+6dB", std::pow(10.0, 0.3)},
      {volumeMultiplier, "-20dB", 0.1},      {volumeMultiplier, "+0dB", 1.0},
      {volumeMultiplier, "-1000dB", 0.0},    {volumeMultiplier, "+1000dB", kMaxMultiplier},
      {volumeMultiplier, "6dB", kNone},      {volumeMultiplier, "50", 0.5},
      {volumeMultiplier, "0", 0.0},          {volumeMultiplier, "100", 1.0},
      {volumeMultiplier, "101", kNone},      {volumeMultiplier, "-50%", 0.5},
      {volumeMultiplier, "-150%", 0.0},      {volumeMultiplier, "loudest", kNone},
  };
  for (const auto& c : kCases) {
    const double got = orNone(c.read(c.value));
    if (c.expected == kNone) {
      EXPECT_EQ(got, kNone) << c.value;
    } else {
      // Computed values can differ in the last bits, and 10^-50 from "-1000dB" has to pass as 0.
      EXPECT_NEAR(got, c.expected, 1e-9) << c.value;
    }
  }
}

// Lengths come out in whole milliseconds, rounded to the nearest: "0.4ms" gives 0, "0.5ms" gives
// 1. "99999s" is held at 10000, yet "1e9s" is refused, since exponents are not read.
TEST(SsmlValues, BreakLengths) {
  static const struct {
    std::string_view time, strength;  // either is tried when not empty
    std::optional<std::uint32_t> expected;
  } kCases[] = {
      {"250ms", "", 250},     {"2s", "", 2000},          {"1.5s", "", 1500},    {" 3s ", "", 3000},
      {"0.25s", "", 250},     {"0.4ms", "", 0},          {"0.5ms", "", 1},      {"0s", "", 0},
      {"10s", "", 10000},     {"99999s", "", 10000},     {"1e9s", "", std::nullopt},
      {"-1s", "", std::nullopt}, {"+1s", "", 1000},      {"1", "", std::nullopt},
      {"1 s", "", std::nullopt}, {"s", "", std::nullopt}, {"1min", "", std::nullopt},
      {"", "none", 0},        {"", "x-weak", 100},       {"", "weak", 250},     {"", "medium", 500},
      {"", "strong", 750},    {"", "x-strong", 1250},    {"", "loud", std::nullopt},
  };
  for (const auto& c : kCases) {
    // The time column wins, so a row with both filled would leave its strength untested.
    const std::optional<std::uint32_t> got = !c.time.empty() ? breakTime(c.time) : breakStrength(c.strength);
    EXPECT_EQ(got, c.expected) << c.time << c.strength;
  }
}

// An empty level reads as "moderate".
TEST(SsmlValues, EmphasisLevels) {
  static const struct {
    std::string_view level;
    bool known;
    double rate, pitch, volume;
  } kCases[] = {
      {"", true, 0.92, 1.08, 1.19},        {"moderate", true, 0.92, 1.08, 1.19},
      {"strong", true, 0.85, 1.15, 1.41},  {"none", true, 1, 1, 1},
      {"reduced", true, 1.1, 0.95, 0.71},  {"loud", false, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    const std::optional<Emphasis> e = emphasisLevel(c.level);
    ASSERT_EQ(e.has_value(), c.known) << c.level;
    // An unknown level has no numbers to compare; its zeros in the table are filler.
    if (!e) continue;
    EXPECT_DOUBLE_EQ(e->rate, c.rate) << c.level;
    EXPECT_DOUBLE_EQ(e->pitch, c.pitch) << c.level;
    EXPECT_DOUBLE_EQ(e->volume, c.volume) << c.level;
  }
}

}  // namespace
}  // namespace zo::service::ssml
