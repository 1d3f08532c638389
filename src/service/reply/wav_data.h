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
#include <vector>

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
// image first, or nullopt beyond the bounds.
std::optional<std::string> wavBase64(std::span<const std::int16_t> samples, std::int64_t rate);

// The base64 text of a WAV image made while its samples arrive: each call
// to append encodes its samples at once (all but the 0 to 2 bytes that end
// inside a base64 group), so that once the last samples are in, only they
// and the header are left to encode. The header's sizes are known only
// then: its text, and that of the first data byte, which shares its last
// group, go into room kept at the front. The text is held in pieces of at
// most kMaxPieceText characters, never copied to grow. One stream per
// image; not thread-safe.
class WavBase64Stream {
 public:
  static constexpr std::size_t kFirstPieceText = std::size_t{64} << 10;
  static constexpr std::size_t kMaxPieceText = std::size_t{1} << 20;

  // Appends the samples after those before. Throws std::bad_alloc when the
  // text cannot grow; the stream then holds part of them, and only clear()
  // or finish() (which then gives nullopt) may follow.
  void append(std::span<const std::int16_t> samples);

  std::uint64_t sampleCount() const { return bytes_ / 2; }

  // The text of the whole image at `rate` (what wavBase64 gives for all the
  // samples appended), in pieces, or nullopt beyond the bounds or after a
  // failed append; the stream is left empty either way. Throws
  // std::bad_alloc.
  std::optional<std::vector<std::string>> finish(std::int64_t rate);

  // Frees the text so far and starts again.
  void clear();

 private:
  void appendBytes(const unsigned char* bytes, std::size_t count);
  // Room for at least one more group in the last piece.
  void makeRoom();

  std::vector<std::string> pieces_;  // the header's room, then whole groups from image byte 45 on
  std::uint64_t bytes_ = 0;         // data bytes appended
  unsigned char first_ = 0;          // data byte 0, in the header's last group
  unsigned char held_[2] = {0, 0};   // data bytes after the last whole group
  std::size_t heldCount_ = 0;
  bool broken_ = false;
};

}  // namespace zo::service
