#include "service/reply/wav_data.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "service/reply/base64.h"

namespace zo::service {

namespace {

class HeaderWriter {
 public:
  explicit HeaderWriter(unsigned char* out) : out_(out) {}
  void tag(const char (&text)[5]) {
    std::memcpy(out_, text, 4);
    out_ += 4;
  }
  void u16(std::uint32_t v) {
    *out_++ = static_cast<unsigned char>(v & 0xff);
    *out_++ = static_cast<unsigned char>((v >> 8) & 0xff);
  }
  void u32(std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }

 private:
  unsigned char* out_;
};

}  // namespace

std::optional<std::array<unsigned char, kWavHeaderSize>> wavHeader(std::uint64_t sampleCount,
                                                                   std::int64_t rate) {
  if (sampleCount > kMaxWavSamples || rate < 0 || rate > kMaxWavRate) return std::nullopt;
  // Within the bounds every value below fits its 32-bit field exactly.
  const auto dataSize = static_cast<std::uint32_t>(2 * sampleCount);
  const auto sampleRate = static_cast<std::uint32_t>(rate);
  std::array<unsigned char, kWavHeaderSize> header;
  HeaderWriter w(header.data());
  w.tag("RIFF");
  w.u32(36 + dataSize);  // the header bytes after this field, plus the data
  w.tag("WAVE");
  w.tag("fmt ");
  w.u32(16);  // format chunk size
  w.u16(1);   // integer PCM
  w.u16(1);   // one channel
  w.u32(sampleRate);
  w.u32(2 * sampleRate);  // byte rate
  w.u16(2);               // block alignment
  w.u16(16);              // bits per sample
  w.tag("data");
  w.u32(dataSize);
  return header;
}

std::optional<std::string> wavData(std::span<const std::int16_t> samples, std::int64_t rate) {
  std::optional<std::array<unsigned char, kWavHeaderSize>> header = wavHeader(samples.size(), rate);
  if (!header) return std::nullopt;
  const std::size_t dataSize = 2 * samples.size();
  std::string wav;
  if constexpr (std::endian::native == std::endian::little) {
    // The memory image already is the little-endian sample block; reserve
    // and append keep it to one allocation and one copy, with no zero fill.
    wav.reserve(kWavHeaderSize + dataSize);
    wav.append(reinterpret_cast<const char*>(header->data()), kWavHeaderSize);
    wav.append(reinterpret_cast<const char*>(samples.data()), dataSize);
  } else {
    wav.resize(kWavHeaderSize + dataSize);
    std::memcpy(wav.data(), header->data(), kWavHeaderSize);
    char* out = wav.data() + kWavHeaderSize;
    for (std::int16_t s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      *out++ = static_cast<char>(u & 0xff);
      *out++ = static_cast<char>(u >> 8);
    }
  }
  return wav;
}

std::optional<std::string> wavBase64(std::span<const std::span<const std::int16_t>> blocks,
                                     std::int64_t rate) {
  std::uint64_t count = 0;
  for (std::span<const std::int16_t> block : blocks) count += block.size();
  if constexpr (std::endian::native == std::endian::little) {
    std::optional<std::array<unsigned char, kWavHeaderSize>> header = wavHeader(count, rate);
    if (!header) return std::nullopt;
    std::vector<std::string_view> parts;
    parts.reserve(blocks.size() + 1);
    parts.emplace_back(reinterpret_cast<const char*>(header->data()), header->size());
    for (std::span<const std::int16_t> block : blocks)
      parts.emplace_back(reinterpret_cast<const char*>(block.data()), block.size_bytes());
    return base64(parts);
  } else {
    if (!wavHeader(count, rate)) return std::nullopt;
    std::vector<std::int16_t> samples;
    samples.reserve(count);
    for (std::span<const std::int16_t> block : blocks) samples.insert(samples.end(), block.begin(), block.end());
    std::optional<std::string> wav = wavData(samples, rate);
    if (!wav) return std::nullopt;
    return base64(*wav);
  }
}

std::optional<std::string> wavBase64(std::span<const std::int16_t> samples, std::int64_t rate) {
  const std::span<const std::int16_t> blocks[] = {samples};
  return wavBase64(blocks, rate);
}

}  // namespace zo::service
