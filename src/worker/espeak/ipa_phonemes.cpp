#include "worker/espeak/ipa_phonemes.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "common/utf8.h"

namespace zo::worker {

namespace {

struct IpaTableRow {
  const char* name;
  int parent;  // index of the table it includes; -1 for none
  std::size_t first;
  std::size_t count;
};

struct IpaEntryRow {
  const char* ipa;
  const char* mnemonic;
};

#include "worker/espeak/ipa_table.inc"

constexpr std::size_t kTableCount = sizeof kIpaTables / sizeof kIpaTables[0];

int tableIndex(std::string_view table) {
  for (std::size_t i = 0; i < kTableCount; ++i)
    if (table == kIpaTables[i].name) return static_cast<int>(i);
  return -1;
}

// The code point at `at` of `text` and its length in bytes.
common::Utf8Sequence at(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return common::decodeUtf8(p + at, p + text.size());
}

bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0; }

// Marks that join or divide symbols without a sound of their own: tie bars
// above and below, the linking undertie, the syllable break.
bool isJoiner(char32_t c) { return c == 0x0361 || c == 0x035C || c == 0x203F || c == '.' || c == '-'; }

// Diacritics and modifier letters that colour a sound the table may not
// have: combining marks, the spacing modifiers from ʰ to ˿ other than the
// stress and length marks (taken above them), and the half-long mark.
bool isDroppable(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x02B0 && c <= 0x02FF) || (c >= 0x1D2C && c <= 0x1D6A) ||
         c == 0x207F;
}

// Whether a table nearer than the one at `depth` (counted from table
// `index`) has its own phoneme named `mnemonic`, which hides that one.
bool hidden(int index, int depth, const char* mnemonic) {
  for (int t = index; depth > 0; t = kIpaTables[t].parent, --depth) {
    const IpaTableRow& table = kIpaTables[t];
    for (std::size_t i = table.first; i < table.first + table.count; ++i)
      if (std::strcmp(kIpaEntries[i].mnemonic, mnemonic) == 0) return true;
  }
  return false;
}

// A mnemonic without the marks of a variant: a table's variants of a sound
// are numbered ("@2", "t2") or marked with "#", "-" or "/" ("r-", "l/"),
// and a digit may stand for a sound ("3" for a schwa in British English).
bool undecorated(const char* mnemonic) {
  for (const char* p = mnemonic; *p != '\0'; ++p)
    if ((*p >= '0' && *p <= '9') || *p == '#' || *p == '-' || *p == '/') return false;
  return true;
}

// Of two phonemes with the same IPA: a mnemonic spelled as its IPA, then one
// without a digit, then the nearer table's, then the shorter mnemonic.
bool better(const IpaEntryRow& a, int aDepth, const IpaEntryRow& b, int bDepth) {
  const bool aSpelled = std::strcmp(a.ipa, a.mnemonic) == 0;
  const bool bSpelled = std::strcmp(b.ipa, b.mnemonic) == 0;
  if (aSpelled != bSpelled) return aSpelled;
  if (undecorated(a.mnemonic) != undecorated(b.mnemonic)) return undecorated(a.mnemonic);
  if (aDepth != bDepth) return aDepth < bDepth;
  return std::strlen(a.mnemonic) < std::strlen(b.mnemonic);
}

// The longest phoneme of table `index` or the tables it includes whose IPA
// starts `ipa` at `from`, and its IPA's length; null when none does.
const IpaEntryRow* longestAt(int index, std::string_view ipa, std::size_t from, std::size_t& length) {
  const IpaEntryRow* best = nullptr;
  std::size_t bestLength = 0;
  int bestDepth = 0;
  int depth = 0;
  for (int t = index; t >= 0; t = kIpaTables[t].parent, ++depth) {
    const IpaTableRow& table = kIpaTables[t];
    for (std::size_t i = table.first; i < table.first + table.count; ++i) {
      const IpaEntryRow& e = kIpaEntries[i];
      const std::size_t n = std::strlen(e.ipa);
      if (n == 0 || n < bestLength || ipa.compare(from, n, e.ipa) != 0 || hidden(index, depth, e.mnemonic))
        continue;
      if (best != nullptr && n == bestLength && !better(e, depth, *best, bestDepth)) continue;
      best = &e;
      bestLength = n;
      bestDepth = depth;
    }
  }
  length = bestLength;
  return best;
}

// Sounds a table may not have, and the nearest it may: where no phoneme's
// IPA starts with the symbol, each of these is tried in its place, in order.
// (ASCII "g" is how hosts type the IPA's "ɡ".)
struct Nearest {
  char32_t symbol;
  const char* instead[3];
};
constexpr Nearest kNearest[] = {
    {U'g', {"ɡ"}},           {U'ɡ', {"g"}},           {U'æ', {"a", "ɛ"}},      {U'ɐ', {"ə", "a"}},
    {U'ɑ', {"a"}},           {U'a', {"ɑ", "æ"}},      {U'ɒ', {"ɔ", "ɑ"}},      {U'ɔ', {"o", "ɒ"}},
    {U'o', {"ɔ"}},           {U'ɛ', {"e"}},           {U'e', {"ɛ"}},           {U'ɪ', {"i"}},
    {U'i', {"ɪ"}},           {U'ʊ', {"u"}},           {U'u', {"ʊ"}},           {U'ʌ', {"ə", "a"}},
    {U'ə', {"ɐ", "ɜ"}},      {U'ɜ', {"ə"}},           {U'ɚ', {"ə", "ɜ"}},      {U'ɝ', {"ɜ", "ɚ"}},
    {U'ʏ', {"y"}},           {U'y', {"ʏ", "i"}},      {U'ø', {"œ"}},           {U'œ', {"ø"}},
    {U'ɹ', {"r", "ɾ"}},      {U'r', {"ɾ", "ɹ", "ʁ"}}, {U'ɾ', {"r", "ɹ"}},      {U'ʁ', {"r", "ʀ"}},
    {U'ʀ', {"ʁ", "r"}},      {U'ɫ', {"l"}},           {U'ɬ', {"l"}},           {U'ʍ', {"w"}},
};

// Where nothing starts with the symbol at `from`, a phoneme of its nearest
// sound (kNearest), and the bytes of `ipa` it stands for.
const IpaEntryRow* nearestAt(int index, std::string_view ipa, std::size_t from, char32_t symbol,
                             std::size_t symbolBytes, std::size_t& length) {
  for (const Nearest& n : kNearest) {
    if (n.symbol != symbol) continue;
    for (const char* instead : n.instead) {
      if (instead == nullptr) break;
      std::string trial = instead;
      const std::size_t insteadBytes = trial.size();
      trial.append(ipa.substr(from + symbolBytes));
      std::size_t matched = 0;
      const IpaEntryRow* e = longestAt(index, trial, 0, matched);
      if (e != nullptr && matched >= insteadBytes) {
        length = symbolBytes + (matched - insteadBytes);
        return e;
      }
    }
  }
  return nullptr;
}

}  // namespace

bool knowsPhonemeTable(std::string_view table) { return tableIndex(table) >= 0; }

std::optional<std::string> espeakMnemonics(std::string_view ipa, std::string_view table) {
  const int index = tableIndex(table);
  if (index < 0) return std::nullopt;
  std::string out;
  bool sound = false;
  for (std::size_t i = 0; i < ipa.size();) {
    const common::Utf8Sequence s = at(ipa, i);
    if (!s.wellFormed) return std::nullopt;
    const char32_t c = s.codePoint;
    std::size_t length = 0;
    const IpaEntryRow* e = longestAt(index, ipa, i, length);
    if (e == nullptr) e = nearestAt(index, ipa, i, c, s.length, length);
    if (e != nullptr) {
      out += e->mnemonic;
      sound = true;
      i += length;
      continue;
    }
    if (c == 0x02C8 || c == '\'') {
      out += '\'';
    } else if (c == 0x02CC || c == ',') {
      out += ',';
    } else if (c == 0x02D0 || c == ':') {
      out += ':';
    } else if (isSpace(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (!isJoiner(c) && !isDroppable(c)) {
      return std::nullopt;
    }
    i += s.length;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!sound) return std::nullopt;
  return out;
}

}  // namespace zo::worker
