// Fuzzes the SSML reader: any bytes, repaired to UTF-8 as a request's text
// is, read as a document. Nothing may crash or hang (a DOCTYPE is refused at
// once, so no entity expands); a document read must keep the model's
// promises: runs of valid UTF-8 that are never empty, one source per byte,
// each a non-empty range inside the text, breaks within their bound, marks
// named, multipliers within theirs, and a spoken text within the limit.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/text_rules.h"
#include "fuzz_support.h"
#include "service/ssml/ssml_reader.h"
#include "service/ssml/ssml_values.h"

namespace {

using namespace zo::service::ssml;

std::uint32_t utf16Length(std::string_view text) {
  std::uint32_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

void checkSettings(const SpeechSettings& s) {
  check(s.rate >= kMinMultiplier && s.rate <= kMaxMultiplier);
  check(s.pitch >= kMinMultiplier && s.pitch <= kMaxMultiplier);
  check(s.volume >= 0.0 && s.volume <= kMaxMultiplier);
  check(s.voiceName.empty() || s.voiceGender.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      zo::common::repairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::variant<SsmlDocument, SsmlError> read = readSsml(text);
  if (std::holds_alternative<SsmlError>(read)) return 0;
  const std::uint32_t units = utf16Length(text);
  std::string spoken;
  std::uint64_t silence = 0;
  for (const SsmlItem& item : std::get<SsmlDocument>(read).items) {
    if (const Speech* run = std::get_if<Speech>(&item)) {
      check(!run->text.empty());
      check(zo::common::isValidUtf8(run->text));
      check(run->sources.size() == run->text.size());
      for (const SourceRange& r : run->sources) check(r.begin < r.end && r.end <= units);
      checkSettings(run->settings);
      spoken += run->text;
    } else if (const Break* pause = std::get_if<Break>(&item)) {
      check(pause->milliseconds <= kMaxBreakMilliseconds);
      check(pause->source.begin < pause->source.end && pause->source.end <= units);
      silence += pause->milliseconds;
    } else {
      const Mark& mark = std::get<Mark>(item);
      check(!mark.name.empty() && mark.name.size() <= kMaxAttributeBytes);
      check(mark.source.begin < mark.source.end && mark.source.end <= units);
    }
  }
  check(silence <= kMaxTotalBreakMilliseconds);
  check(!spoken.empty());
  check(zo::common::characterCount(spoken, zo::common::kMaxTextCharacters + 1) <= zo::common::kMaxTextCharacters);
  return 0;
}
