// wavData: a sample list as a complete WAV file image in memory.
//
// The image is the 44-byte RIFF/WAVE header of uncompressed 16-bit mono PCM
// (every field little-endian) followed by the samples as signed 16-bit
// little-endian, and nothing else: 44 + 2n bytes for n samples. The header's
// 32-bit fields bound the input: at most kMaxWavSamples samples (so that the
// RIFF chunk size 36 + 2n fits) and a rate of 0 to kMaxWavRate (so that the
// byte rate 2 x rate fits). Beyond either bound there is no WAV at all: the
// functions give nullopt and read no sample, so a header with a field cut to
// 32 bits is never produced. Both functions are pure and may run on any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zo::service {

inline constexpr std::size_t kWavHeaderSize = 44;
inline constexpr std::uint64_t kMaxWavSamples = (std::uint64_t{1} << 31) - 19;
inline constexpr std::int64_t kMaxWavRate = (std::int64_t{1} << 31) - 1;

// The header for `sampleCount` samples at `rate`, or nullopt beyond the
// bounds. Lets the bounds be checked without the samples in memory.
std::optional<std::array<unsigned char, kWavHeaderSize>> wavHeader(std::uint64_t sampleCount,
                                                                   std::int64_t rate);

// The header followed by the samples, sized once; nullopt beyond the bounds
// (checked on samples.size() before any sample is read).
std::optional<std::string> wavData(std::span<const std::int16_t> samples, std::int64_t rate);

// The base64 text of wavData(samples, rate), made without building the WAV
// image first (on little-endian hosts), or nullopt beyond the bounds.
std::optional<std::string> wavBase64(std::span<const std::int16_t> samples, std::int64_t rate);

// The same for samples held in blocks, taken one after another.
std::optional<std::string> wavBase64(std::span<const std::span<const std::int16_t>> blocks,
                                     std::int64_t rate);

}  // namespace zo::service
