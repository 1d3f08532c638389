/*
 * Repairs raw input bytes and, only when the repair changed something, walks the bytes a second
 * time to count what was replaced and find the first place. replacedWarning turns those two
 * numbers into a message.
 */
#include "text_input.h"

#include "common/text_rules.h"
#include "common/utf8.h"

namespace zo::say {

InputText inputText(std::string_view bytes) {
  InputText input;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::size_t skipped = 0;
  if (bytes.starts_with(kByteOrderMark)) {
    bytes.remove_prefix(kByteOrderMark.size());
    skipped = kByteOrderMark.size();
    input.byteOrderMark = true;
  }
  input.text = common::repairUtf8(bytes);
  // Equal bytes mean that nothing was ill-formed, so the count stays 0 and the second walk is
  // skipped.
  if (input.text.size() == bytes.size() && input.text == bytes) return input;
  // Counted as repairUtf8 replaces them: one U+FFFD per maximal subpart.
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  for (const auto* p = begin; p < end;) {
    const common::Utf8Sequence seq = common::decodeUtf8(p, end);
    // The post-increment lets only the first bad sequence set the offset. Adding skipped makes it
    // count from the caller's input: a bad byte right after the mark is reported at 3, not 0.
    if (!seq.wellFormed && input.replaced++ == 0) input.firstReplaced = skipped + static_cast<std::size_t>(p - begin);
    p += seq.length;
  }
  return input;
}

std::string replacedWarning(const InputText& input, std::string_view source) {
  if (input.replaced == 0) return {};
  return std::string(source) + " is not UTF-8: replaced " + std::to_string(input.replaced) +
         (input.replaced == 1 ? " ill-formed byte sequence" : " ill-formed byte sequences") +
         " with U+FFFD, the first at byte " + std::to_string(input.firstReplaced) +
         " (convert it first, e.g. iconv -f LATIN1 -t UTF-8)";
}

}  // namespace zo::say
