// Fuzzes pickVoice and baseName: a catalogue of fuzzed voices (identifiers,
// names, languages, other languages, qualities), then fuzzed identifiers and
// tags to pick with. The voice picked must be one of the catalogue's, or
// none, and with a tag of the tag's language; a voice requested by an identifier the catalogue holds, with no
// language given, must be that voice; baseName of a well-formed name is that
// name with one piece before its end removed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "common/text_rules.h"
#include "common/language_code.h"
#include "service/render/pick_voice.h"

namespace {

using zo::wire::SpeechVoice;
using zo::wire::VoiceCatalogue;

// Short strings, often drawn from a small alphabet of tag and name pieces,
// so that lookups hit as well as miss.
std::string piece(FuzzedDataProvider& in) {
  static const char* const kPieces[] = {"en", "EN", "-", "_", "US", "us", "fr", "x", "(", ")",
                                        " ", "\n", "\r", "é", "e\u0301", "\u00a0", "Name",
                                        "zh", "Hant", "(Enhanced)", "\xff", "\xc3", "no",
                                        "nb", "nog", "iw", "he", "cmn", "tl", "tlh", "sh"};
  std::string out;
  int parts = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < parts; ++i) {
    if (in.ConsumeBool())
      out += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
    else
      out += in.ConsumeRandomLengthString(12);
  }
  return out;
}

std::optional<std::string> maybePiece(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return piece(in);
}

bool isAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<SpeechVoice> voices(in.ConsumeIntegralInRange(0, 12));
  for (SpeechVoice& v : voices) {
    v.identifier = piece(in);
    v.name = piece(in);
    v.language = piece(in);
    v.quality = in.ConsumeIntegralInRange<std::int64_t>(0, 4);
    v.gender = in.ConsumeIntegralInRange<std::int64_t>(0, 2);
    int others = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < others; ++i) v.otherLanguages.push_back(piece(in));
  }
  const VoiceCatalogue catalogue(std::move(voices));
  const std::vector<SpeechVoice>& all = catalogue.voices();

  while (in.remaining_bytes() > 0) {
    std::optional<std::string> identifier;
    if (in.ConsumeBool() && !all.empty())
      identifier = all[in.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)].identifier;
    else
      identifier = maybePiece(in);
    std::optional<std::string> lang = maybePiece(in);

    const SpeechVoice* picked = zo::service::pickVoice(catalogue, identifier, lang);
    check(picked == nullptr || (picked >= all.data() && picked < all.data() + all.size()));
    if (identifier && !lang) {
      const SpeechVoice* named = catalogue.voiceWithIdentifier(*identifier);
      if (named != nullptr) check(picked == named);
    }
    // With a tag, whatever is picked is of the tag's language.
    if (picked != nullptr && lang && !lang->empty() && isAscii(*lang) && isAscii(picked->language))
      check(zo::common::languageCode(picked->language) == zo::common::languageCode(*lang));

    std::string name = piece(in);
    std::string base = zo::service::baseName(name);
    if (zo::common::isValidUtf8(name)) {
      // What is removed is one piece before the end: the base name is a
      // prefix of the name, then at most the line break that ended it.
      check(zo::common::isValidUtf8(base) && base.size() <= name.size());
      std::size_t kept = 0;
      while (kept < base.size() && base[kept] == name[kept]) ++kept;
      std::string_view tail = std::string_view(base).substr(kept);
      check(tail.size() <= 3 && std::string_view(name).ends_with(tail));
    }
  }
  for (const SpeechVoice& v : all) (void)zo::service::baseName(v);
  return 0;
}
