// IPA read back into espeak-ng's phonemes says what espeak-ng itself says:
// for words of several languages, the IPA that espeak-ng gives for the word
// (its command-line tool's --ipa), turned into mnemonics by the worker's
// table, is spoken by espeak-ng as that same IPA again. So the table follows
// the phonemes of the installed espeak-ng data, language by language.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "worker/espeak/ipa_phonemes.h"

extern char** environ;

namespace zo::testing {
namespace {

// What `espeak-ng -q --ipa -v VOICE TEXT` prints, without its line end.
std::string espeakIpa(const std::string& voice, const std::string& text) {
  std::vector<std::string> args{"espeak-ng", "-q", "--ipa", "-v", voice, text};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool spawned = ::posix_spawnp(&pid, "espeak-ng", &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(ends[0]);
  if (spawned) ::waitpid(pid, nullptr, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(EspeakIpa, WordsSpokenFromTheirIpaSoundAsTheWordsDo) {
  static const struct {
    const char* voice;
    const char* table;
    const char* words;
  } kCases[] = {
      {"gmw/en", "en", "potato tomato thing measure church judge yes water father boy house hair near about"},
      {"gmw/en-US", "en-us", "potato tomato thing measure water butter car red thought bird"},
      {"gmw/de", "de", "Wasser schön Buch ich Bücher rot Haus Zeit Pferd"},
      {"roa/fr", "fr", "bonjour un vin blanc rouge peu heure lui chat"},
      {"roa/es", "es", "perro pero llama caña queso jamón"},
      {"roa/it", "it", "gnocchi figlio pizza casa"},
      {"roa/pt", "pt", "não pão bom"},
      {"zle/ru", "ru", "мать день щука"},
      {"gmw/nl", "nl", "goed huis zee"},
      {"zlw/pl", "pl", "cześć źle"},
      {"gmq/sv", "sv", "hej sjuk"},
      {"trk/tr", "tr", "güzel"},
      {"grk/el", "el", "καλημέρα"},
  };
  for (const auto& c : kCases) {
    std::istringstream words(c.words);
    for (std::string word; words >> word;) {
      const std::string ipa = espeakIpa(c.voice, word);
      ASSERT_FALSE(ipa.empty()) << c.voice << ": espeak-ng gave no IPA for " << word;
      const std::optional<std::string> mnemonics = worker::espeakMnemonics(ipa, c.table);
      ASSERT_TRUE(mnemonics) << c.voice << ": " << word << " /" << ipa << "/";
      EXPECT_EQ(espeakIpa(c.voice, "[[" + *mnemonics + "]]"), ipa) << c.voice << ": " << word << " as " << *mnemonics;
    }
  }
}

}  // namespace
}  // namespace zo::testing
