// The installed voices and the two lookups the rest of the service needs.
//
// A voice record describes one voice of one engine. The catalogue is an
// ordered, immutable list of them: once built it is never changed, so any
// thread may read it, and hold pointers into it, for as long as the
// catalogue lives (the service's catalogue lives for the whole process).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zo::wire {

// Quality codes: higher is better.
inline constexpr std::int64_t kQualityBasic = 1;     // formant voices, voices below 16 kHz
inline constexpr std::int64_t kQualityEnhanced = 2;  // recorded voices at 16 kHz or more (flite's, diphones, units)
inline constexpr std::int64_t kQualityPremium = 3;   // Festival's HTS voices

// Gender codes.
inline constexpr std::int64_t kGenderUnspecified = 0;
inline constexpr std::int64_t kGenderMale = 1;
inline constexpr std::int64_t kGenderFemale = 2;

struct SpeechVoice {
  std::string identifier;  // "<engine>:<engine key>", e.g. "flite:cmu_us_slt"
  std::string name;        // readable display name, e.g. "English (America)"
  std::string language;    // BCP 47 tag in canonical case, e.g. "en-US"
  std::int64_t quality = kQualityBasic;
  std::int64_t gender = kGenderUnspecified;
  // Further BCP 47 tags the engine declares this voice speaks (espeak-ng
  // voices list several); `language` is always matched too. Used only by
  // voiceWithLanguage.
  std::vector<std::string> otherLanguages;
};

class VoiceCatalogue {
 public:
  VoiceCatalogue() = default;
  explicit VoiceCatalogue(std::vector<SpeechVoice> voices);

  // All voices, in catalogue order.
  const std::vector<SpeechVoice>& voices() const { return voices_; }

  // The voice whose identifier equals `identifier` exactly, or nullptr.
  const SpeechVoice* voiceWithIdentifier(std::string_view identifier) const;

  // The voice for a language tag, or nullptr. Tags compare
  // case-insensitively with '_' read as '-', and with their primary language
  // subtags read as languageCode gives them ("no" as "nb", "iw" as "he",
  // "in" as "id", "cmn" as "zh"), on both sides. Candidates are the voices
  // whose language (or one of their other languages) equals the tag or
  // extends it by whole subtags; when there are none the tag's last subtag
  // is dropped and the search repeats. Highest quality wins; among equals, a
  // voice of the tag's likely region (one of its languages has that region
  // subtag: "fr" France, "pt" Brazil, "en" United States), then catalogue
  // order. An empty tag, or one nothing matches, gives nullptr.
  const SpeechVoice* voiceWithLanguage(std::string_view tag) const;

  // languageCode of `voice`'s language, computed once when the catalogue
  // was built. `voice` must be one of voices().
  std::string_view languageCodeOf(const SpeechVoice& voice) const;

 private:
  // What the language lookups compare, per voice in catalogue order.
  struct Spoken {
    std::string code;                  // languageCode(language)
    std::vector<std::string> tags;     // language, then otherLanguages, normalised
    std::vector<std::string> regions;  // the region subtags among them
  };

  std::vector<SpeechVoice> voices_;
  std::vector<Spoken> spoken_;
};

}  // namespace zo::wire
