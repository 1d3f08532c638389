// Shared by zo-say's splitting tests: the words of a text (runs without
// white space), for comparing a text with its pieces regardless of the white
// space between them.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace zo::say {

inline std::vector<std::string> textWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

}  // namespace zo::say
