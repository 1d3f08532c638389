/*
 * Builds a voice record and a voice file's text out of a base voice and a variant, and reads the
 * phoneme table's name out of such a text. The merge goes line by line, sorting lines by their
 * first word: base lines come first, variant lines follow, and the stress numbers of both are held
 * back and written as one sum at the end. Nothing here keeps state between calls.
 */
#include "worker/espeak/espeak_variant.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <vector>

namespace zo::worker {

namespace {

// The keywords whose settings espeak-ng's VoiceReset puts back to its
// defaults before it reads a variant (voices.c): a language voice's own
// lines for them do not reach the variant.
constexpr std::array<std::string_view, 14> kReset = {
    "pitch", "formant", "echo",  "flutter", "roughness", "clarity",  "tone",
    "voicing", "breath", "breathw", "consonants", "speed", "klatt", "fast_test2"};

// A variant's lines that describe it rather than the sound.
constexpr std::array<std::string_view, 3> kAboutTheVariant = {"language", "name", "gender"};

constexpr std::string_view kStressAdd = "stressAdd";

// The result is a view into `line`, so it lives only as long as that text. A blank line gives an
// empty view, and stopping at "\r" lets a bare keyword match in a file with CRLF line ends.
std::string_view keyword(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  return line.substr(0, line.find_first_of(" \t\r"));
}

// Matches whole words only, which is why "breath" and "breathw" each need an entry.
template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The numbers after a "stressAdd" keyword (at most eight, as espeak-ng reads).
std::vector<int> stressNumbers(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::vector<int> numbers;
  // The size test comes first, so a ninth number is never read; the first word that isn't a number
  // also ends the list.
  for (int n = 0; numbers.size() < 8 && in >> n;) numbers.push_back(n);
  return numbers;
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // espeak-ng drops what follows "//".
    const std::size_t comment = line.find("//");
    if (comment != std::string::npos) line.resize(comment);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

wire::SpeechVoice espeakVariantVoice(const wire::SpeechVoice& base, std::string_view variant) {
  wire::SpeechVoice voice = base;
  voice.identifier = base.identifier + "+" + std::string(variant);
  voice.name = base.name + " (female)";
  voice.gender = wire::kGenderFemale;
  return voice;
}

std::string withVariant(std::string_view base, std::string_view variant) {
  if (base.empty() || variant.empty()) return {};
  std::string out;
  std::vector<int> stressAdd;
  // Sums place by place, the shorter list counting as zeros: 10 20 and then 5 5 5 give 15 25 5.
  auto add = [&](const std::vector<int>& numbers) {
    if (stressAdd.size() < numbers.size()) stressAdd.resize(numbers.size(), 0);
    for (std::size_t i = 0; i < numbers.size(); ++i) stressAdd[i] += numbers[i];
  };
  for (const std::string& line : linesOf(base)) {
    const std::string_view word = keyword(line);
    // Only base lines are filtered by kReset; the variant's own pitch or formant lines must pass.
    if (among(word, kReset)) continue;
    if (word == kStressAdd) {
      add(stressNumbers(line));
      continue;
    }
    out += line + "\n";
  }
  for (const std::string& line : linesOf(variant)) {
    const std::string_view word = keyword(line);
    if (among(word, kAboutTheVariant)) continue;
    if (word == kStressAdd) {
      add(stressNumbers(line));
      continue;
    }
    out += line + "\n";
  }
  if (!stressAdd.empty()) {
    out += kStressAdd;
    for (int n : stressAdd) out += " " + std::to_string(n);
    out += "\n";
  }
  return out;
}

std::string phonemeTableOf(std::string_view definition) {
  std::string_view language, phonemes;
  while (!definition.empty()) {
    const std::size_t end = definition.find('\n');
    const std::string_view line = definition.substr(0, end);
    // A last line without a newline must empty the view here: npos + 1 wraps to 0, and the loop
    // would never end.
    definition.remove_prefix(end == std::string_view::npos ? definition.size() : end + 1);
    const std::string_view key = keyword(line);
    if (key != "language" && key != "phonemes") continue;
    // The word after the keyword.
    std::string_view value = line.substr(line.find(key) + key.size());
    const std::size_t start = value.find_first_not_of(" \t");
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    value = value.substr(0, value.find_first_of(" \t\r"));
    // The first language with a value wins, whereas a later "phonemes" line replaces an earlier
    // one.
    if (key == "language" && language.empty()) language = value;
    if (key == "phonemes") phonemes = value;
  }
  // Without a "-", find gives npos and substr keeps the whole name.
  return std::string(phonemes.empty() ? language.substr(0, language.find('-')) : phonemes);
}

}  // namespace zo::worker
