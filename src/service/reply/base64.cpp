#include "service/reply/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zo::service {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two base64 characters, so three input bytes
// take two lookups and two 2-byte stores.
constexpr std::array<char, 2 * 4096> kPairs = [] {
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t v = 0; v < 4096; ++v) {
    pairs[2 * v] = kAlphabet[v >> 6];
    pairs[2 * v + 1] = kAlphabet[v & 63];
  }
  return pairs;
}();

inline void putPair(char* out, std::uint32_t twelveBits) {
  std::memcpy(out, &kPairs[2 * twelveBits], 2);
}

inline std::uint32_t byteAt(const unsigned char* in, std::size_t i) { return in[i]; }

inline std::uint64_t load64BigEndian(const unsigned char* in) {
  std::uint64_t x;
  std::memcpy(&x, in, 8);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}

}  // namespace

void encodeBase64Into(char* out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Two groups of three bytes per step, read as one 64-bit big-endian load
  // (the last two bytes unused), so the loop needs eight bytes available.
  while (n >= 8) {
    const std::uint64_t x = load64BigEndian(in);
    putPair(out, static_cast<std::uint32_t>(x >> 52));
    putPair(out + 2, static_cast<std::uint32_t>(x >> 40) & 0xfff);
    putPair(out + 4, static_cast<std::uint32_t>(x >> 28) & 0xfff);
    putPair(out + 6, static_cast<std::uint32_t>(x >> 16) & 0xfff);
    in += 6;
    n -= 6;
    out += 8;
  }
  while (n >= 3) {
    const std::uint32_t a = byteAt(in, 0) << 16 | byteAt(in, 1) << 8 | byteAt(in, 2);
    putPair(out, a >> 12);
    putPair(out + 2, a & 0xfff);
    in += 3;
    n -= 3;
    out += 4;
  }
  if (n == 2) {
    const std::uint32_t a = byteAt(in, 0) << 16 | byteAt(in, 1) << 8;
    putPair(out, a >> 12);
    out[2] = kAlphabet[(a >> 6) & 63];
    out[3] = '=';
  } else if (n == 1) {
    const std::uint32_t a = byteAt(in, 0) << 16;
    putPair(out, a >> 12);
    out[2] = '=';
    out[3] = '=';
  }
}

std::string base64(std::string_view bytes) {
  std::string text;
  const std::size_t size = base64Size(bytes.size());
#if defined(__cpp_lib_string_resize_and_overwrite)
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    encodeBase64Into(out, bytes);
    return size;
  });
#else
  text.resize(size);
  encodeBase64Into(text.data(), bytes);
#endif
  return text;
}

namespace {

// base64 of the parts one after another into `out`.
void encodeParts(char* out, std::span<const std::string_view> parts) {
  // The 0 to 2 bytes of a group that a part ended in the middle of.
  char bridge[3];
  std::size_t held = 0;
  for (std::string_view part : parts) {
    if (held > 0) {
      const std::size_t take = std::min(3 - held, part.size());
      // An empty part may have no storage at all: memcpy from a null
      // pointer is undefined even for zero bytes.
      if (take == 0) continue;
      std::memcpy(bridge + held, part.data(), take);
      held += take;
      part.remove_prefix(take);
      if (held < 3) continue;
      encodeBase64Into(out, std::string_view(bridge, 3));
      out += 4;
      held = 0;
    }
    const std::size_t whole = part.size() / 3 * 3;
    encodeBase64Into(out, part.substr(0, whole));
    out += whole / 3 * 4;
    held = part.size() - whole;
    if (held > 0) std::memcpy(bridge, part.data() + whole, held);
  }
  encodeBase64Into(out, std::string_view(bridge, held));
}

}  // namespace

std::string base64(std::span<const std::string_view> parts) {
  std::string text;
  std::size_t bytes = 0;
  for (std::string_view part : parts) bytes += part.size();
  const std::size_t size = base64Size(bytes);
#if defined(__cpp_lib_string_resize_and_overwrite)
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    encodeParts(out, parts);
    return size;
  });
#else
  text.resize(size);
  encodeParts(text.data(), parts);
#endif
  return text;
}

}  // namespace zo::service
