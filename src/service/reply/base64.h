// base64: bytes as base64 text (RFC 4648 section 4).
//
// The standard alphabet (A-Z a-z 0-9 + /), '=' padding to a multiple of four
// characters, one line with no line breaks. The encoders keep no state and
// may run on any thread; they work at close to memory speed, since a long
// rendering is several megabytes of WAV.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zo::service {

// The length of the base64 text of `byteCount` bytes: 4 * ceil(n / 3).
// `byteCount` must be at most (SIZE_MAX / 4) * 3.
constexpr std::size_t base64Size(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }

// Writes exactly base64Size(bytes.size()) characters to `out` (no
// terminator); `out` must have room for them and not overlap `bytes`.
void encodeBase64Into(char* out, std::string_view bytes);

// The base64 text of `bytes`. Throws std::bad_alloc when it cannot be held.
std::string base64(std::string_view bytes);

// The base64 text of the parts one after another, without joining them first.
std::string base64(std::span<const std::string_view> parts);

}  // namespace zo::service
