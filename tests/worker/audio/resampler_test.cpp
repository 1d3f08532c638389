// The worker's resampler (libsoxr at SOXR_HQ) on sweeps, tones and clicks.
//
// libsoxr's HQ setting is 20-bit precision (soxr.h: SOXR_HQ is
// SOXR_20_BITQ, some 120 dB; with float samples its stop band measured over
// 130 dB down here), a stop band beginning at the lower of the two Nyquist
// frequencies and a pass band up to 0.913 of it. The samples in and out are
// 16-bit, whose rounding alone leaves noise about 98 dB below a full-scale
// sine, which is what these tests see (-93 to -110 dB); so they ask for
// -80 dB, which a plain interpolator (libsoxr's own quick cubic gives -2 to
// -21 dB) fails, and which the 16-bit floor leaves room for.
#include "worker/audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace zo::worker {
namespace {

constexpr double kPi = std::numbers::pi;

// A linear sweep from `from` to `to` Hz over `seconds`, at half of full
// scale, faded in and out over its first and last tenth so that its
// spectrum ends where the sweep does.
std::vector<std::int16_t> sweep(std::uint32_t rate, double from, double to, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  const std::size_t fade = n / 10;
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * kPi * (from * t + (to - from) * t * t / (2 * seconds));
    double gain = 1.0;
    if (i < fade) gain = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / fade);
    if (i >= n - fade) gain = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(n - 1 - i) / fade);
    out[i] = static_cast<std::int16_t>(std::lround(16384.0 * gain * std::sin(phase)));
  }
  return out;
}

std::vector<std::int16_t> tone(std::uint32_t rate, double hz, double seconds) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(2 * kPi * hz * static_cast<double>(i) / rate)));
  return out;
}

// Through a fresh resampler, fed in pieces of uneven sizes as an engine
// hands them over, then flushed.
std::vector<std::int16_t> resample(const std::vector<std::int16_t>& in, std::uint32_t from, std::uint32_t to) {
  Resampler resampler(from, to);
  EXPECT_TRUE(resampler.ok());
  std::vector<std::int16_t> out;
  static const std::size_t kPieces[] = {1, 441, 7, 4096, 1000, 33, 20000};
  std::size_t at = 0;
  for (std::size_t i = 0; at < in.size(); ++i) {
    const std::size_t take = std::min(kPieces[i % std::size(kPieces)], in.size() - at);
    resampler.process(in.data() + at, take, out);
    at += take;
  }
  resampler.flush(out);
  EXPECT_TRUE(resampler.ok());
  return out;
}

double meanSquare(const std::vector<std::int16_t>& x) {
  double sum = 0;
  for (std::int16_t s : x) sum += static_cast<double>(s) * s;
  return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

double decibels(double powerRatio) { return 10.0 * std::log10(std::max(powerRatio, 1e-30)); }

// The power spectrum of `x`, zero-padded to a power of two, by an iterative
// radix-2 FFT; bin k is k * rate / size Hz.
std::vector<double> powerSpectrum(const std::vector<std::int16_t>& x, std::size_t& size) {
  size = 1;
  while (size < x.size()) size *= 2;
  std::vector<std::complex<double>> a(size);
  for (std::size_t i = 0; i < x.size(); ++i) a[i] = x[i];
  for (std::size_t i = 1, j = 0; i < size; ++i) {
    std::size_t bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= size; len *= 2) {
    const std::complex<double> step = std::polar(1.0, -2 * kPi / static_cast<double>(len));
    for (std::size_t i = 0; i < size; i += len) {
      std::complex<double> w = 1.0;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
  std::vector<double> power(size / 2 + 1);
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(a[k]);
  return power;
}

// The share of `x`'s energy at or above `hz`, in dB.
double energyAboveDb(const std::vector<std::int16_t>& x, std::uint32_t rate, double hz) {
  std::size_t size = 0;
  const std::vector<double> power = powerSpectrum(x, size);
  double above = 0, total = 0;
  for (std::size_t k = 0; k < power.size(); ++k) {
    total += power[k];
    if (static_cast<double>(k) * rate / static_cast<double>(size) >= hz) above += power[k];
  }
  return decibels(above / total);
}

// The frequency of a steady tone from its rising zero crossings, each placed
// between its two samples.
double toneHz(const std::vector<std::int16_t>& x, std::uint32_t rate) {
  double first = -1, last = -1;
  std::size_t crossings = 0;
  // The ends, where the filter meets the edges of the tone, are left out.
  for (std::size_t i = x.size() / 10; i + 1 < x.size() - x.size() / 10; ++i) {
    if (x[i] < 0 && x[i + 1] >= 0) {
      const double at = static_cast<double>(i) + static_cast<double>(-x[i]) / (x[i + 1] - x[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings < 2 ? 0.0 : static_cast<double>(crossings - 1) * rate / (last - first);
}

struct RatePair {
  std::uint32_t from, to;
};
const RatePair kPairs[] = {{22050, 48000}, {16000, 8000}, {44100, 16000}, {8000, 48000}};

std::ostream& operator<<(std::ostream& out, const RatePair& p) { return out << p.from << " -> " << p.to; }

// The figure measured, for --gtest_output=xml: e.g. images_22050_48000="-94.1 dB".
void recordDb(const char* what, const RatePair& p, double db) {
  char value[32];
  std::snprintf(value, sizeof value, "%.1f dB", db);
  ::testing::Test::RecordProperty(std::string(what) + "_" + std::to_string(p.from) + "_" + std::to_string(p.to), value);
}

TEST(Resampler, KeepsThePassBandAndNothingBeyondIt) {
  for (const RatePair& p : kPairs) {
    const double edge = std::min(p.from, p.to) / 2.0;  // the lower Nyquist frequency
    const std::vector<std::int16_t> in = sweep(p.from, 50.0, 0.85 * edge, 1.0);
    const std::vector<std::int16_t> out = resample(in, p.from, p.to);
    // The pass band comes through at its level (a sweep's mean square does
    // not depend on the rate it is sampled at).
    EXPECT_NEAR(decibels(meanSquare(out) / meanSquare(in)), 0.0, 0.1) << p;
    // Raising the rate leaves no images of the sweep above its old Nyquist
    // frequency.
    if (p.to > p.from) {
      const double images = energyAboveDb(out, p.to, edge);
      EXPECT_LT(images, -80.0) << p;
      recordDb("images", p, images);
    }
  }
}

TEST(Resampler, FoldsNothingFromAboveTheNewNyquistFrequencyBack) {
  for (const RatePair& p : kPairs) {
    if (p.to > p.from) continue;
    // A sweep from just above the output's Nyquist frequency up to near the
    // input's: all of it lies in the stop band, and whatever comes out is
    // aliasing.
    const double edge = p.to / 2.0;
    const std::vector<std::int16_t> in = sweep(p.from, 1.02 * edge, 0.95 * p.from / 2.0, 1.0);
    const std::vector<std::int16_t> out = resample(in, p.from, p.to);
    const double aliases = decibels(meanSquare(out) / meanSquare(in));
    EXPECT_LT(aliases, -80.0) << p;
    recordDb("aliases", p, aliases);
  }
}

TEST(Resampler, KeepsLengthFrequencyAndTime) {
  for (const RatePair& p : kPairs) {
    // A 440 Hz tone of 0.7 s: as long and as high at the new rate.
    const std::vector<std::int16_t> in = tone(p.from, 440.0, 0.7);
    const std::vector<std::int16_t> out = resample(in, p.from, p.to);
    const double expected = static_cast<double>(in.size()) * p.to / p.from;
    EXPECT_NEAR(static_cast<double>(out.size()), expected, 2.0) << p;
    EXPECT_NEAR(toneHz(out, p.to), 440.0, 0.2) << p;

    // A click in silence comes out where its instant falls at the new rate:
    // the filter's delay is taken out, which word marks scaled by the rates
    // rely on.
    std::vector<std::int16_t> click(p.from / 2, 0);
    const std::size_t at = click.size() / 3;
    click[at] = 30000;
    const std::vector<std::int16_t> heard = resample(click, p.from, p.to);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < heard.size(); ++i)
      if (std::abs(heard[i]) > std::abs(heard[peak])) peak = i;
    EXPECT_NEAR(static_cast<double>(peak), static_cast<double>(at) * p.to / p.from, 1.0) << p;
  }
}

TEST(Resampler, StreamsTheSameSamplesAsOneCall) {
  // Fed in uneven pieces or all at once, the same samples come out: nothing
  // depends on how an engine cuts its audio, and nothing random is added.
  const std::vector<std::int16_t> in = sweep(22050, 100.0, 9000.0, 0.5);
  Resampler whole(22050, 48000);
  std::vector<std::int16_t> once;
  whole.process(in.data(), in.size(), once);
  whole.flush(once);
  EXPECT_TRUE(once == resample(in, 22050, 48000));
}

TEST(Resampler, AZeroRateIsRefused) {
  Resampler resampler(0, 48000);
  EXPECT_FALSE(resampler.ok());
  std::vector<std::int16_t> out;
  const std::int16_t samples[] = {1, 2, 3};
  resampler.process(samples, 3, out);
  resampler.flush(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zo::worker
