#include "worker/text/language_tag.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace zo::worker {

namespace {

bool allAlpha(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}

bool allDigit(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool allAlnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Whole tags that the IANA registry deprecates in favour of another, and the
// one engine code that is not a language subtag at all (espeak-ng's Klingon
// voice is named after its pIqaD script; the language is "tlh").
struct Replacement {
  std::string_view from;
  std::string_view to;
};
constexpr Replacement kReplacements[] = {
    {"hy-arevela", "hy"},
    {"hy-arevmda", "hyw"},
    {"piqd", "tlh-piqd"},
};

}  // namespace

std::string canonicalLanguageTag(std::string_view input) {
  std::string tag = lower(input);
  std::replace(tag.begin(), tag.end(), '_', '-');
  for (const Replacement& r : kReplacements) {
    if (tag == r.from) tag = std::string(r.to);
  }

  std::vector<std::string> subtags;
  for (std::size_t start = 0; start <= tag.size();) {
    std::size_t end = tag.find('-', start);
    if (end == std::string::npos) end = tag.size();
    if (end > start) subtags.push_back(tag.substr(start, end - start));
    start = end + 1;
  }
  if (subtags.empty()) return {};

  std::string language = subtags[0];
  std::vector<std::string> extlangs, variants, extensions, privateUse;
  std::string script, region;
  std::size_t i = 1;
  for (; i < subtags.size(); ++i) {
    const std::string& s = subtags[i];
    if (s.size() == 1) break;  // a singleton starts an extension or private use
    bool beforeVariants = variants.empty();
    if (s.size() == 3 && allAlpha(s) && script.empty() && region.empty() && beforeVariants &&
        extlangs.size() < 3) {
      extlangs.push_back(s);
    } else if (s.size() == 4 && allAlpha(s) && script.empty() && beforeVariants) {
      script = s;
    } else if (((s.size() == 2 && allAlpha(s)) || (s.size() == 3 && allDigit(s))) &&
               region.empty() && beforeVariants) {
      region = s;
    } else if (((s.size() >= 5 && s.size() <= 8) ||
                (s.size() == 4 && std::isdigit(static_cast<unsigned char>(s[0])))) &&
               allAlnum(s)) {
      variants.push_back(s);
    } else {
      privateUse.push_back(s);
    }
  }
  // Extensions ("a"-"w", "y", "z" and what follows) stay as written; "x"
  // starts private use, which runs to the end.
  for (; i < subtags.size(); ++i) {
    if (subtags[i] == "x") {
      privateUse.insert(privateUse.end(), subtags.begin() + static_cast<long>(i) + 1, subtags.end());
      break;
    }
    extensions.push_back(subtags[i]);
  }

  std::string out = language;
  for (const std::string& e : extlangs) out += "-" + e;
  if (!script.empty()) out += "-" + upper(script.substr(0, 1)) + script.substr(1);
  if (!region.empty()) out += "-" + upper(region);
  for (const std::string& v : variants) out += "-" + v;
  for (const std::string& e : extensions) out += "-" + e;
  if (!privateUse.empty()) {
    out += "-x";
    for (const std::string& p : privateUse) out += "-" + p;
  }
  return out;
}

}  // namespace zo::worker
