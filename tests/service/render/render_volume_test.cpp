// The volume's arithmetic in render: clamping into 0..1 and the rounding of
// scaled 16-bit samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "service/render/render.h"

namespace zo::service {
namespace {

// Both tests run tables of exact expected values: a NaN volume counts as full volume, not silence,
// and a tiny one such as 1e-30 passes through unchanged.
TEST(RenderVolume, ClampsIntoZeroToOne) {
  const float inf = std::numeric_limits<float>::infinity();
  static const struct {
    float volume, clamped;
  } kCases[] = {
      {0.5f, 0.5f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {-0.0f, 0.0f}, {-3.0f, 0.0f},
      {7.0f, 1.0f}, {inf, 1.0f},  {-inf, 0.0f}, {std::nanf(""), 1.0f}, {1e-30f, 1e-30f},
  };
  for (const auto& c : kCases) {
    const float got = clampVolume(c.volume);
    EXPECT_EQ(got, c.clamped) << c.volume;
    // Negative zero compares equal to 0.0f, so the equality check alone would let it through; only
    // the sign bit shows it.
    EXPECT_FALSE(std::signbit(got)) << c.volume;
  }
}

// Halves show the tie rule: 3 at 0.5 is 1.5 and 5 at 0.5 is 2.5, and both give 2; 32767 at 0.5 is
// 16383.5 and gives the even 16384.
TEST(RenderVolume, ScaledSamplesRoundToNearestTiesToEven) {
  static const struct {
    std::int16_t sample;
    float volume;
    std::int16_t scaled;
  } kCases[] = {
      {1000, 0.5f, 500},     {3, 0.5f, 2},          {5, 0.5f, 2},          {-3, 0.5f, -2},
      {-5, 0.5f, -2},        {7, 0.25f, 2},         {32767, 0.5f, 16384},  {-32768, 0.5f, -16384},
      {32767, 1.0f, 32767},  {-32768, 1.0f, -32768}, {12345, 0.0f, 0},     {-1, 0.1f, 0},
      {32767, 0.999f, 32734},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(scaleSample(c.sample, c.volume), c.scaled) << c.sample << " at " << c.volume;
  }
}

}  // namespace
}  // namespace zo::service
