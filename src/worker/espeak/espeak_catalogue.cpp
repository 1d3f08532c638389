#include "worker/espeak/espeak_catalogue.h"

#include <algorithm>
#include <string_view>

#include "worker/text/language_tag.h"

namespace zo::worker {

namespace {

// Voices whose published language differs from espeak-ng's first one, or
// that must answer to tags espeak-ng does not declare.
//
// Hosts ask for Chinese as "zh-CN", "zh-TW" or "zh-HK", and the voice
// chosen for a tag must be of the tag's language, so the Mandarin and
// Cantonese voices publish "zh-CN" and "zh-HK" (espeak-ng calls them "cmn"
// and "yue"; both stay declared). "zh-HK" is declared by Cantonese alone, so
// it cannot fall to Mandarin, which takes "zh" (of likely region China) and,
// first in the catalogue, "zh-TW".
// Spanish outside Spain is Latin American Spanish; without the regions,
// "es-AR" would fall back to "es" and find the voice of Spain first. The
// voice of Spain declares "es-ES", so that "es", of likely region Spain,
// finds it whatever the catalogue order.
// Canadian French counts like the French of France ("soixante-dix", where
// Belgium and Switzerland say "septante"); without it, "fr-CA" would fall
// back to "fr" and reach the Belgian voice, first in the catalogue.
// Northern Vietnamese is the standard, so it takes "vi-VN" before the
// Central and Southern voices, whose tags extend "vi-VN".
struct Override {
  std::string_view identifier;
  std::string_view language;  // empty: espeak-ng's first language
  std::vector<std::string_view> extraLanguages;
};

const std::vector<Override>& overrides() {
  static const std::vector<Override> kOverrides = {
      {"sit/cmn", "zh-CN", {"zh-Hans", "zh-Hans-CN", "zh-SG", "zh-Hans-SG", "cmn-CN", "cmn-Hans"}},
      {"sit/cmn-Latn-pinyin", "", {"zh-Latn-pinyin"}},
      {"sit/yue", "zh-HK", {"zh-MO", "zh-Hant-HK", "zh-Hant-MO", "yue-HK", "yue-Hant"}},
      {"sit/yue-Latn-jyutping", "yue-Latn-jyutping", {}},
      {"roa/es-419",
       "",
       {"es-AR", "es-BO", "es-CL", "es-CO", "es-CR", "es-CU", "es-DO", "es-EC", "es-GT", "es-HN",
        "es-MX", "es-NI", "es-PA", "es-PE", "es-PR", "es-PY", "es-SV", "es-US", "es-UY", "es-VE"}},
      {"roa/es", "", {"es-ES"}},
      {"roa/fr", "", {"fr-CA"}},
      {"gmq/nb", "", {"nb-NO", "no-NO"}},
      {"aav/vi", "", {"vi-VN"}},
  };
  return kOverrides;
}

std::string displayName(std::string name) {
  std::replace(name.begin(), name.end(), '_', ' ');
  std::size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  std::size_t last = name.find_last_not_of(' ');
  return name.substr(first, last - first + 1);
}

}  // namespace

wire::SpeechVoice espeakCatalogueVoice(const EspeakVoiceInfo& info) {
  wire::SpeechVoice voice;
  voice.identifier = "espeak-ng:" + info.identifier;
  voice.name = displayName(info.name);
  if (voice.name.empty()) voice.name = info.identifier;
  voice.quality = wire::kQualityBasic;
  voice.gender = info.gender == 1   ? wire::kGenderMale
                 : info.gender == 2 ? wire::kGenderFemale
                                    : wire::kGenderUnspecified;

  std::vector<std::string> tags;
  for (const std::string& language : info.languages) {
    std::string tag = canonicalLanguageTag(language);
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  const Override* extra = nullptr;
  for (const Override& o : overrides()) {
    if (o.identifier == info.identifier) extra = &o;
  }
  if (extra != nullptr) {
    if (!extra->language.empty()) tags.insert(tags.begin(), std::string(extra->language));
    for (std::string_view tag : extra->extraLanguages) tags.emplace_back(tag);
  }
  if (tags.empty()) return voice;

  voice.language = tags.front();
  for (std::size_t i = 1; i < tags.size(); ++i) {
    const std::string& tag = tags[i];
    bool seen = tag == voice.language ||
                std::find(voice.otherLanguages.begin(), voice.otherLanguages.end(), tag) !=
                    voice.otherLanguages.end();
    if (!seen) voice.otherLanguages.push_back(tag);
  }
  return voice;
}

}  // namespace zo::worker
