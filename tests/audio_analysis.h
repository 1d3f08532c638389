// Test helpers: base64 and WAV decoding, and a pitch estimate, written
// independently of the service's own encoders so that they check them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zo::testing {

inline std::optional<std::string> decodeBase64(const std::string& text) {
  // Each byte's value in the alphabet, or -1: looked up, not searched for,
  // since a search per character was most of the time a test took to decode
  // a long reply under ThreadSanitizer.
  static const std::array<int, 256> kValues = [] {
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<int, 256> values;
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = int(i);
    return values;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      break;
    }
    const int value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

inline std::uint32_t readLe(const std::string& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

// A 16-bit mono PCM WAV, checked field by field.
struct Wav {
  std::uint32_t sampleRate = 0;
  std::vector<std::int16_t> samples;
  double seconds() const { return sampleRate ? double(samples.size()) / sampleRate : 0; }
};

inline std::optional<Wav> parseWav(const std::string& bytes) {
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0 ||
      bytes.compare(36, 4, "data") != 0)
    return std::nullopt;
  std::uint32_t dataSize = readLe(bytes, 40, 4);
  if (readLe(bytes, 4, 4) != 36 + dataSize || bytes.size() != 44 + std::size_t{dataSize} ||
      readLe(bytes, 16, 4) != 16 || readLe(bytes, 20, 2) != 1 || readLe(bytes, 22, 2) != 1 ||
      readLe(bytes, 32, 2) != 2 || readLe(bytes, 34, 2) != 16)
    return std::nullopt;
  Wav wav;
  wav.sampleRate = readLe(bytes, 24, 4);
  if (readLe(bytes, 28, 4) != wav.sampleRate * 2) return std::nullopt;
  wav.samples.resize(dataSize / 2);
  for (std::size_t i = 0, at = 44; i < wav.samples.size(); ++i, at += 2)
    wav.samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                               static_cast<unsigned char>(bytes[at + 1]) << 8);
  return wav;
}

// The root-mean-square level of each `frameMs` frame of `samples` at `rate`.
// Frame k runs from the sample at k * frameMs to the one at (k + 1) * frameMs,
// so that frame k begins at k * frameMs ms whatever the rate (110-sample
// frames at 22050 Hz would lose 10 ms a minute). A last, partial frame is
// left out.
inline std::vector<double> frameLevels(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                                       double frameMs) {
  std::vector<double> level;
  for (std::size_t k = 0;; ++k) {
    const auto from = static_cast<std::size_t>(double(k) * frameMs * rate / 1000);
    const auto to = static_cast<std::size_t>(double(k + 1) * frameMs * rate / 1000);
    if (to > samples.size() || to <= from) break;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    level.push_back(std::sqrt(sum / double(to - from)));
  }
  return level;
}

// Median fundamental frequency over the voiced 60 ms frames (normalised
// autocorrelation peak above 0.6 between `lowestHz`, 35 by default, and
// `highestHz`, 500 by default), or 0 when none. A narrow search (less than
// an octave) keeps a steady synthetic tone, whose multiples of the period
// correlate as well as the period, from being read an octave low.
//
// Written for speed under the sanitizers, where every load is checked and
// this loop was most of a pitch test's time: the sums are of products of
// 16-bit samples, exact in 64-bit integers (as they were in doubles, below
// 2^53), so the result is the plain loop's to the bit; the lagged window's
// energy slides from one lag to the next; and four lags are correlated at
// once, each sample of the frame and of the lagged signal loaded once.
inline double medianF0(const std::vector<std::int16_t>& x, std::uint32_t rate, std::uint32_t highestHz = 500,
                       std::uint32_t lowestHz = 35) {
  const std::size_t window = rate * 60 / 1000;
  const std::size_t hop = rate * 20 / 1000;
  const std::size_t minLag = rate / highestHz;
  const std::size_t maxLag = rate / lowestHz;
  double peak = 0;
  for (std::int16_t s : x) peak = std::max(peak, std::abs(double(s)));
  auto square = [&x](std::size_t i) { return std::int64_t{x[i]} * x[i]; };
  std::vector<double> f0;
  for (std::size_t start = 0; start + window + maxLag < x.size(); start += hop) {
    const std::int16_t* frame = x.data() + start;
    std::int64_t energy = 0;
    for (std::size_t i = 0; i < window; ++i) energy += square(start + i);
    if (std::sqrt(double(energy) / window) < 0.05 * peak) continue;
    std::int64_t e = 0;  // of the window `lag` samples on, for the next lag tried
    for (std::size_t i = 0; i < window; ++i) e += square(start + minLag + i);
    double best = 0;
    std::size_t bestLag = 0;
    auto tryLag = [&](std::size_t lag, std::int64_t c) {
      if (lag > minLag) e += square(start + lag + window - 1) - square(start + lag - 1);
      double r = double(c) / std::sqrt(double(energy) * double(e) + 1e-9);
      if (r > best) {
        best = r;
        bestLag = lag;
      }
    };
    std::size_t lag = minLag;
    for (; lag + 3 <= maxLag; lag += 4) {
      const std::int16_t* lagged = frame + lag;
      std::int64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
      std::int32_t w0 = lagged[0], w1 = lagged[1], w2 = lagged[2];
      for (std::size_t i = 0; i < window; ++i) {
        const std::int32_t s = frame[i], w3 = lagged[i + 3];
        c0 += s * w0;
        c1 += s * w1;
        c2 += s * w2;
        c3 += s * w3;
        w0 = w1;
        w1 = w2;
        w2 = w3;
      }
      tryLag(lag, c0);
      tryLag(lag + 1, c1);
      tryLag(lag + 2, c2);
      tryLag(lag + 3, c3);
    }
    for (; lag <= maxLag; ++lag) {
      std::int64_t c = 0;
      for (std::size_t i = 0; i < window; ++i) c += std::int32_t{frame[i]} * frame[i + lag];
      tryLag(lag, c);
    }
    if (best > 0.6) f0.push_back(double(rate) / bestLag);
  }
  if (f0.empty()) return 0;
  std::nth_element(f0.begin(), f0.begin() + f0.size() / 2, f0.end());
  return f0[f0.size() / 2];
}

}  // namespace zo::testing
