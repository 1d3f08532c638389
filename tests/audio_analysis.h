// Test helpers: base64 and WAV decoding, and a pitch estimate, written
// independently of the service's own encoders so that they check them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zo::testing {

inline std::optional<std::string> decodeBase64(const std::string& text) {
  // Each byte's value in the alphabet, or -1: a table, as replies of many
  // megabytes are decoded byte by byte.
  static const auto kValue = [] {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<int, 256> value;
    value.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = int(i);
    return value;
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
    const int value = kValue[static_cast<unsigned char>(c)];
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

// Median fundamental frequency over the voiced 60 ms frames (normalised
// autocorrelation peak above 0.6 between 35 and 500 Hz), or 0 when none.
inline double medianF0(const std::vector<std::int16_t>& x, std::uint32_t rate) {
  const std::size_t window = rate * 60 / 1000;
  const std::size_t hop = rate * 20 / 1000;
  const std::size_t minLag = rate / 500;
  const std::size_t maxLag = rate / 35;
  double peak = 0;
  for (std::int16_t s : x) peak = std::max(peak, std::abs(double(s)));
  std::vector<double> f0;
  for (std::size_t start = 0; start + window + maxLag < x.size(); start += hop) {
    double energy = 0;
    for (std::size_t i = 0; i < window; ++i) energy += double(x[start + i]) * x[start + i];
    if (std::sqrt(energy / window) < 0.05 * peak) continue;
    double best = 0;
    std::size_t bestLag = 0;
    for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
      double c = 0, e = 0;
      for (std::size_t i = 0; i < window; ++i) {
        c += double(x[start + i]) * x[start + i + lag];
        e += double(x[start + i + lag]) * x[start + i + lag];
      }
      double r = c / std::sqrt(energy * e + 1e-9);
      if (r > best) {
        best = r;
        bestLag = lag;
      }
    }
    if (best > 0.6) f0.push_back(double(rate) / bestLag);
  }
  if (f0.empty()) return 0;
  std::nth_element(f0.begin(), f0.begin() + f0.size() / 2, f0.end());
  return f0[f0.size() / 2];
}

}  // namespace zo::testing
