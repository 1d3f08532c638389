#include "platform/speech_voice.h"

#include <string>

namespace zo::platform {

namespace {

// BCP 47 tags are ASCII, so ASCII case folding is enough; '_' is the
// separator some hosts write for '-'.
std::string normalizedTag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '_') c = '-';
  }
  return out;
}

// Whether `language` equals `tag` or extends it by whole subtags ("en"
// covers "en-US" but not "eno"); both sides compared in normalised form.
bool covers(std::string_view tag, std::string_view language) {
  if (language.size() < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = language[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '_') c = '-';
    if (c != tag[i]) return false;
  }
  return language.size() == tag.size() || language[tag.size()] == '-' ||
         language[tag.size()] == '_';
}

bool speaks(const SpeechVoice& voice, std::string_view tag) {
  if (covers(tag, voice.language)) return true;
  for (const std::string& other : voice.otherLanguages)
    if (covers(tag, other)) return true;
  return false;
}

}  // namespace

VoiceCatalogue::VoiceCatalogue(std::vector<SpeechVoice> voices) : voices_(std::move(voices)) {}

const SpeechVoice* VoiceCatalogue::voiceWithIdentifier(std::string_view identifier) const {
  for (const SpeechVoice& voice : voices_)
    if (voice.identifier == identifier) return &voice;
  return nullptr;
}

const SpeechVoice* VoiceCatalogue::voiceWithLanguage(std::string_view tag) const {
  std::string wanted = normalizedTag(tag);
  while (!wanted.empty()) {
    const SpeechVoice* best = nullptr;
    for (const SpeechVoice& voice : voices_)
      if (speaks(voice, wanted) && (best == nullptr || voice.quality > best->quality)) best = &voice;
    if (best != nullptr) return best;
    const std::size_t cut = wanted.rfind('-');
    if (cut == std::string::npos) break;
    wanted.resize(cut);
  }
  return nullptr;
}

}  // namespace zo::platform
