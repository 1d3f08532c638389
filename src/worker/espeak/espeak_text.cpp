#include "worker/espeak/espeak_text.h"

namespace zo::worker {

namespace {

// U+1F3FB to U+1F3FF in UTF-8: F0 9F 8F BB to F0 9F 8F BF.
bool modifierAt(std::string_view text, std::size_t i) {
  return i + 4 <= text.size() && text[i] == '\xF0' && text[i + 1] == '\x9F' && text[i + 2] == '\x8F' &&
         static_cast<unsigned char>(text[i + 3]) >= 0xBB && static_cast<unsigned char>(text[i + 3]) <= 0xBF;
}

}  // namespace

std::string espeakText(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (modifierAt(out, i)) out.replace(i, 4, 4, ' ');
  return out;
}

}  // namespace zo::worker
