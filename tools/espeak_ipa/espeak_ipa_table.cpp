// Writes the table that turns IPA into espeak-ng's phoneme mnemonics
// (src/worker/espeak/ipa_table.inc) from the espeak-ng data installed here.
//
// espeak-ng takes phonemes only in its own mnemonics, one set per phoneme
// table, where the same letters mean different sounds ("r" is a trill in one
// table, an approximant in another, "3" a schwa here and a long vowel there).
// What a mnemonic sounds like in IPA is espeak-ng's own knowledge: each
// phoneme of each table is spoken inside a carrier word (ipaOf) through a
// voice that uses the table, with the library's IPA trace on, and the trace
// is its IPA.
//
// Usage: zo-espeak-ipa-table > src/worker/espeak/ipa_table.inc
// The espeak_ipa_table test runs it and compares the output with the file in
// the tree, so the table follows the espeak-ng data the service speaks with.
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "worker/espeak/espeak_variant.h"

namespace {

// The phontab file's layout (espeak-ng's compiled phoneme tables): a count
// of tables in its first byte, then per table a count of phonemes and the
// index (from 1; 0 for none) of the table it includes, 32 bytes of name,
// and its phonemes, 16 bytes each: the mnemonic (up to four characters,
// first in the low byte), flags, program, code, then the type.
constexpr std::size_t kNameBytes = 32;
constexpr std::size_t kPhonemeBytes = 16;
constexpr std::size_t kTypeOffset = 11;
// Phoneme types that sound: vowel, liquid, stop, voiced stop, fricative,
// voiced fricative, nasal (pauses, stress marks and virtual phonemes are not
// looked up by IPA).
constexpr int kFirstSoundType = 2;
constexpr int kLastSoundType = 8;
constexpr int kVowelType = 2;

struct Table {
  std::string name;
  int parent = -1;
  std::vector<std::string> mnemonics;  // its own sounding phonemes
  std::set<std::string> vowels;        // of them, the vowels
};

std::vector<Table> readTables(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Table> tables;
  if (data.empty()) return tables;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data.at(i)); };
  const std::size_t count = byte(0);
  std::size_t p = 4;
  for (std::size_t t = 0; t < count; ++t) {
    Table table;
    const std::size_t phonemes = byte(p);
    table.parent = static_cast<int>(byte(p + 1)) - 1;
    p += 4;
    table.name = std::string(data.c_str() + p, strnlen(data.c_str() + p, kNameBytes));
    p += kNameBytes;
    for (std::size_t i = 0; i < phonemes; ++i, p += kPhonemeBytes) {
      const int type = byte(p + kTypeOffset);
      std::string mnemonic(data.c_str() + p, strnlen(data.c_str() + p, 4));
      if (type < kFirstSoundType || type > kLastSoundType || mnemonic.empty()) continue;
      if (type == kVowelType) table.vowels.insert(mnemonic);
      table.mnemonics.push_back(mnemonic);
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int ignoreSamples(short*, int, espeak_EVENT*) { return 0; }

// The IPA trace of `phonemes` spoken as one word, without stress marks,
// spaces and line ends.
std::string traceOf(const std::string& phonemes) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* trace = open_memstream(&buffer, &size);
  espeak_SetPhonemeTrace(espeakPHONEMES_IPA, trace);
  const std::string text = "[[" + phonemes + "]]";
  espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakPHONEMES, nullptr,
               nullptr);
  espeak_SetPhonemeTrace(0, nullptr);
  std::fclose(trace);
  const std::string ipa(buffer, size);
  std::free(buffer);
  std::string clean;
  for (std::size_t i = 0; i < ipa.size();) {
    if (ipa.compare(i, 2, "\xcb\x88") == 0 || ipa.compare(i, 2, "\xcb\x8c") == 0) {  // ˈ ˌ
      i += 2;
    } else if (ipa[i] == ' ' || ipa[i] == '\n' || ipa[i] == '_') {
      ++i;
    } else {
      clean += ipa[i++];
    }
  }
  return clean;
}

// The IPA of one phoneme. Spoken alone, a sound at a word's edge takes the
// edge's rules (German devoices a final "b" to [p], American English
// tenses a final "I" to [i]), so it is spoken inside a word, before a
// stressed syllable (where American English does not flap a "t"): a
// consonant between two "a", a vowel between two "t", and the carrier's
// own IPA is taken off both sides. Empty when espeak-ng names no IPA for
// it ("?").
std::string ipaOf(const std::string& mnemonic, bool vowel) {
  const std::string carrier = vowel ? "t" : "a";
  const std::string edge = traceOf(carrier);
  std::string ipa = traceOf(carrier + mnemonic + "'" + carrier);
  if (!edge.empty() && ipa.size() > 2 * edge.size() && ipa.compare(0, edge.size(), edge) == 0 &&
      ipa.compare(ipa.size() - edge.size(), edge.size(), edge) == 0)
    ipa = ipa.substr(edge.size(), ipa.size() - 2 * edge.size());
  else
    ipa = traceOf(mnemonic);
  if (mnemonic != "?" && ipa.find('?') != std::string::npos) return "";
  return ipa;
}

// `s` as a C++ string literal: UTF-8 as it is (the sources are UTF-8), with
// quotes, backslashes and control characters escaped.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main() {
  if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) <= 0) return 1;
  espeak_SetSynthCallback(ignoreSamples);
  const char* dataPath = nullptr;
  espeak_Info(&dataPath);
  const std::filesystem::path data = dataPath != nullptr ? dataPath : "";
  std::vector<Table> tables = readTables((data / "phontab").string());
  if (tables.empty()) return 1;

  // A voice for each table (the first file by name that uses it).
  std::map<std::string, std::string> voiceOfTable;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "lang"))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files)
    voiceOfTable.emplace(zo::worker::phonemeTableOf(readFile(file)),
                         std::filesystem::relative(file, data / "lang").string());

  // Each phoneme's IPA, from the first table (in file order) whose voice
  // reaches it: its own table's voice, or one of a table that includes it.
  std::vector<std::map<std::string, std::string>> ipa(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    auto voice = voiceOfTable.find(tables[t].name);
    if (voice == voiceOfTable.end()) continue;
    if (espeak_SetVoiceByName(voice->second.c_str()) != EE_OK) continue;
    std::set<std::string> shadowed;
    for (int u = static_cast<int>(t); u >= 0; u = tables[static_cast<std::size_t>(u)].parent) {
      for (const std::string& m : tables[static_cast<std::size_t>(u)].mnemonics) {
        if (!shadowed.insert(m).second) continue;
        const Table& owner = tables[static_cast<std::size_t>(u)];
        auto& known = ipa[static_cast<std::size_t>(u)];
        if (known.count(m) == 0) known[m] = ipaOf(m, owner.vowels.count(m) != 0);
      }
    }
  }

  std::cout << "// Generated by tools/espeak_ipa/espeak_ipa_table.cpp from espeak-ng's phoneme\n"
               "// tables; regenerate it rather than edit it (see ipa_phonemes.h). Each table\n"
               "// names the table it includes (-1: none) and where its own sounding\n"
               "// phonemes lie in kIpaEntries: each one's IPA (empty for none) and its\n"
               "// mnemonic, which hides the same mnemonic of the tables it includes.\n"
               "constexpr IpaTableRow kIpaTables[] = {\n";
  std::size_t first = 0;
  std::string rows;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    std::size_t count = 0;
    for (const auto& [mnemonic, sound] : ipa[t]) {
      // A mnemonic with "]" would end espeak-ng's phoneme input early. One
      // without IPA is kept (with none): it hides the one it redefines.
      if (mnemonic.find(']') != std::string::npos) continue;
      rows += "    {" + literal(sound) + ", " + literal(mnemonic) + "},\n";
      ++count;
    }
    std::cout << "    {" << literal(tables[t].name) << ", " << tables[t].parent << ", " << first << ", " << count
              << "},\n";
    first += count;
  }
  std::cout << "};\nconstexpr IpaEntryRow kIpaEntries[] = {\n" << rows << "};\n";
  espeak_Terminate();
  return 0;
}
