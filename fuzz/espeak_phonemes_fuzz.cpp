// Fuzzes what a host's IPA goes through in the worker before espeak-ng
// reads it: the input is an IPA string, a NUL, and a text (any bytes, as the
// service could pass them after its own checks), with a span over the
// text's middle. espeakMnemonics must give only the mnemonics' printable
// ASCII without "]]" (which would end the phoneme input); PhonemeInput must
// give a text whose only "[[" open its blocks, and put every position of it
// back inside the text given, in order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "wire/engine_text.h"
#include "worker/espeak/ipa_phonemes.h"
#include "worker/espeak/phoneme_input.h"

namespace worker = zo::worker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string ipa(input.substr(0, nul));
  const std::string text = zo::wire::engineText(nul == std::string_view::npos ? "" : input.substr(nul + 1));
  for (const char* table : {"en", "en-us", "fr", "cmn", "hi"}) {
    if (const auto mnemonics = worker::espeakMnemonics(ipa, table)) {
      check(!mnemonics->empty());
      for (unsigned char c : *mnemonics) check(c >= 0x20 && c < 0x7f);
      check(mnemonics->find("]]") == std::string::npos);
    }
  }
  if (ipa.empty() || ipa.size() > 1024 || text.empty()) return 0;
  // A span over the text's middle third, at code point starts.
  std::size_t begin = text.size() / 3, end = text.size() - text.size() / 3;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
  if (begin >= end) return 0;
  const std::vector<zo::wire::PhonemeSpan> spans{{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), ipa}};
  const worker::PhonemeInput phonemes(text, 0, spans, "en");
  if (phonemes.plain()) return 0;
  const std::string& read = phonemes.text();
  std::size_t characters = 0, original = 0;
  for (unsigned char c : read) characters += (c & 0xc0) != 0x80;
  for (unsigned char c : text) original += (c & 0xc0) != 0x80;
  // One "[[" opens the block; the text's own are broken.
  std::size_t opens = 0;
  for (std::size_t at = read.find("[["); at != std::string::npos; at = read.find("[[", at + 2)) ++opens;
  check(opens == 1);
  int last = 0;
  for (std::size_t p = 1; p <= characters + 1; ++p) {
    int position = static_cast<int>(p), length = 1;
    phonemes.restore(position, length);
    check(position >= 1 && static_cast<std::size_t>(position) <= original + 1);
    check(length >= 0);
    check(position >= last);
    last = position;
  }
  return 0;
}
