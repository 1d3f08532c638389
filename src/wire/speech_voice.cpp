#include "wire/speech_voice.h"

#include <algorithm>
#include <string>

#include "common/language_code.h"

namespace zo::wire {

namespace {

// BCP 47 tags are ASCII, so ASCII case folding is enough; '_' is the
// separator some hosts write for '-'. The primary language subtag is
// replaced by the code of its language, so that "no-NO" and "nb-NO", or
// "iw" and "he", compare equal.
std::string normalizedTag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '_') c = '-';
  }
  const std::size_t end = std::min(out.find('-'), out.size());
  return common::languageCode(out) + out.substr(end);
}

// Whether `language` equals `tag` or extends it by whole subtags ("en"
// covers "en-US" but not "eno"); both normalised.
bool covers(std::string_view tag, std::string_view language) {
  return language.starts_with(tag) && (language.size() == tag.size() || language[tag.size()] == '-');
}

}  // namespace

VoiceCatalogue::VoiceCatalogue(std::vector<SpeechVoice> voices) : voices_(std::move(voices)) {
  spoken_.reserve(voices_.size());
  for (const SpeechVoice& voice : voices_) {
    Spoken spoken;
    spoken.code = common::languageCode(voice.language);
    spoken.tags.push_back(normalizedTag(voice.language));
    for (const std::string& other : voice.otherLanguages) spoken.tags.push_back(normalizedTag(other));
    for (const std::string& tag : spoken.tags) {
      std::string region = common::regionSubtag(tag);
      if (!region.empty()) spoken.regions.push_back(std::move(region));
    }
    spoken_.push_back(std::move(spoken));
  }
}

const SpeechVoice* VoiceCatalogue::voiceWithIdentifier(std::string_view identifier) const {
  for (const SpeechVoice& voice : voices_)
    if (voice.identifier == identifier) return &voice;
  return nullptr;
}

const SpeechVoice* VoiceCatalogue::voiceWithLanguage(std::string_view tag) const {
  std::string wanted = normalizedTag(tag);
  const std::string region = common::likelyRegion(wanted);
  auto inRegion = [&](const Spoken& s) {
    return !region.empty() && std::find(s.regions.begin(), s.regions.end(), region) != s.regions.end();
  };
  while (!wanted.empty()) {
    const SpeechVoice* best = nullptr;
    bool bestInRegion = false;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      const Spoken& s = spoken_[i];
      bool speaks = std::any_of(s.tags.begin(), s.tags.end(),
                                [&](const std::string& t) { return covers(wanted, t); });
      if (!speaks) continue;
      // First-best by quality; among equals the first voice of the region.
      const SpeechVoice& voice = voices_[i];
      if (best == nullptr || voice.quality > best->quality ||
          (voice.quality == best->quality && !bestInRegion && inRegion(s))) {
        best = &voice;
        bestInRegion = inRegion(s);
      }
    }
    if (best != nullptr) return best;
    const std::size_t cut = wanted.rfind('-');
    if (cut == std::string::npos) break;
    wanted.resize(cut);
  }
  return nullptr;
}

std::string_view VoiceCatalogue::languageCodeOf(const SpeechVoice& voice) const {
  // Pointer comparison within one array: `voice` is one of voices_.
  const auto index = static_cast<std::size_t>(&voice - voices_.data());
  return spoken_[index].code;
}

}  // namespace zo::wire
