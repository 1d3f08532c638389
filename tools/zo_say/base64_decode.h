// decodeBase64: the bytes of a base64 text (RFC 4648 section 4).
//
// Pure; may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zo::say {

// The bytes `text` encodes in the standard alphabet with '=' padding, or
// nullopt when it is not such a text: a length that is not a multiple of
// four, a character outside the alphabet, padding anywhere but the end, or
// non-zero bits left over before the padding.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace zo::say
