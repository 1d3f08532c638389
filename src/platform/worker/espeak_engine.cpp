#include "platform/worker/espeak_engine.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/worker/espeak_catalogue.h"

namespace zo::platform::worker {

namespace {

// espeak-ng's normal speaking rate in words per minute: a speed factor of 1.
constexpr double kNormalWordsPerMinute = 175.0;

// The pitch a voice file without a "pitch" line gets (espeak-ng's
// VoiceReset: pitch_base 0x47000 and pitch_range 4104, i.e. "pitch 80 118").
constexpr int kDefaultPitchBase = 80;
constexpr int kDefaultPitchTop = 118;
// espeak-ng turns "pitch a b" into a base F0 of (a - 9) and a range of
// (b - a), both linear in what it finally synthesises.
constexpr int kPitchOffset = 9;

struct SynthTarget {
  AudioSink* sink = nullptr;
  std::uint32_t sampleRate = 0;
};

// espeak-ng's synthesis callback runs on the caller's thread in synchronous
// mode, so this needs no lock; it is set for the length of one espeak_Synth.
SynthTarget gTarget;

int onSamples(short* wav, int count, espeak_EVENT*) {
  if (wav != nullptr && count > 0 && gTarget.sink != nullptr) {
    gTarget.sink->append(reinterpret_cast<const std::int16_t*>(wav),
                         static_cast<std::size_t>(count), gTarget.sampleRate);
  }
  return 0;
}

class EspeakEngine final : public SpeechEngine {
 public:
  ~EspeakEngine() override {
    if (voiceFileFd_ >= 0) ::close(voiceFileFd_);
  }

  const char* name() const override { return "espeak-ng"; }

  // The slowest texts of any voice (Han characters, spelled letters, digits
  // at half speed) took up to 2.5 ms per code point; long renderings are cut
  // by the service's audio cap well before their deadline.
  double cpuSecondsPerCodePoint() const override { return 0.01; }

  const std::vector<SpeechVoice>& voices() override {
    start();
    return voices_;
  }

  bool speak(const std::string& key, const std::string& text, const SpeakSettings& settings,
             AudioSink& sink) override {
    if (!start() || !knows(key)) return false;
    if (!selectVoice(key, settings.pitchMultiplier)) return false;
    int wordsPerMinute = static_cast<int>(std::lround(kNormalWordsPerMinute * settings.speedFactor));
    if (espeak_SetParameter(espeakRATE, wordsPerMinute, 0) != EE_OK) return false;

    gTarget = {&sink, sampleRate_};
    // Plain text only: no espeakSSML, no espeakPHONEMES, so "<", "&" and
    // "[[" are read as the characters they are.
    espeak_ERROR rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                   espeakCHARS_UTF8, nullptr, nullptr);
    gTarget = {};
    return rc == EE_OK;
  }

 private:
  bool start() {
    if (started_) return sampleRate_ != 0;
    started_ = true;
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) return false;
    espeak_SetSynthCallback(onSamples);
    // Angle brackets are plain text here, yet espeak-ng's languages read them
    // as silent punctuation; named, "a<b" is heard as written.
    espeak_SetPunctuationList(L"<>");
    espeak_SetParameter(espeakPUNCTUATION, espeakPUNCT_SOME, 0);
    const char* dataPath = nullptr;
    espeak_Info(&dataPath);
    if (dataPath != nullptr) dataPath_ = dataPath;

    // espeak_ListVoices(NULL) lists the language voices: variants and
    // mbrola voices are left out.
    for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v != nullptr && *v != nullptr; ++v) {
      EspeakVoiceInfo info;
      info.identifier = (*v)->identifier != nullptr ? (*v)->identifier : "";
      info.name = (*v)->name != nullptr ? (*v)->name : "";
      info.gender = (*v)->gender;
      // "languages" is a run of {priority byte, name, NUL}, ended by a 0 byte.
      for (const char* p = (*v)->languages; p != nullptr && *p != 0;) {
        const char* language = p + 1;
        info.languages.emplace_back(language);
        p = language + std::strlen(language) + 1;
      }
      if (info.identifier.empty() || info.languages.empty()) continue;
      SpeechVoice voice = espeakCatalogueVoice(info);
      if (voice.language.empty()) continue;
      keys_.push_back(info.identifier);
      voices_.push_back(std::move(voice));
    }
    sampleRate_ = static_cast<std::uint32_t>(rate);
    return true;
  }

  bool knows(const std::string& key) const {
    for (const std::string& k : keys_) {
      if (k == key) return true;
    }
    return false;
  }

  // Loads the voice, its pitch scaled by `pitch`. Loading a voice reloads
  // its dictionary, so an unchanged voice is kept.
  bool selectVoice(const std::string& key, double pitch) {
    if (loaded_ && key == loadedKey_ && pitch == loadedPitch_) return true;
    loaded_ = false;
    bool ok = pitch == 1.0 ? espeak_SetVoiceByName(key.c_str()) == EE_OK
                           : loadScaledVoice(key, pitch);
    if (!ok) return false;
    loaded_ = true;
    loadedKey_ = key;
    loadedPitch_ = pitch;
    return true;
  }

  // espeak-ng's own pitch parameter spans only about 0.7x to 1.6x of a
  // voice's F0, so the voice is loaded again from a copy of its definition
  // whose "pitch" line has base and range scaled by `pitch`. The copy lives
  // in a memory file; espeak-ng opens it by its /proc/self/fd path.
  bool loadScaledVoice(const std::string& key, double pitch) {
    std::string definition = voiceDefinition(key);
    if (definition.empty()) return false;
    int base = kDefaultPitchBase;
    int top = kDefaultPitchTop;
    std::string scaled;
    std::istringstream lines(definition);
    for (std::string line; std::getline(lines, line);) {
      int a = 0;
      int b = 0;
      if (std::sscanf(line.c_str(), " pitch %d %d", &a, &b) == 2) {
        base = a;
        top = b;
        continue;
      }
      scaled += line;
      scaled += '\n';
    }
    int newBase = static_cast<int>(std::lround(kPitchOffset + (base - kPitchOffset) * pitch));
    int newTop = static_cast<int>(std::lround(newBase + (top - base) * pitch));
    scaled += "pitch " + std::to_string(newBase) + " " + std::to_string(newTop) + "\n";

    if (voiceFileFd_ < 0) voiceFileFd_ = ::memfd_create("zo-tts-voice", MFD_CLOEXEC);
    if (voiceFileFd_ < 0) return false;
    if (::ftruncate(voiceFileFd_, 0) != 0) return false;
    if (::pwrite(voiceFileFd_, scaled.data(), scaled.size(), 0) !=
        static_cast<ssize_t>(scaled.size())) {
      return false;
    }
    std::string path = "/proc/self/fd/" + std::to_string(voiceFileFd_);
    return espeak_ng_SetVoiceByFile(path.c_str()) == ENS_OK;
  }

  // The text of the voice file for `key`, looked up where espeak-ng looks:
  // its voices directory, then its lang directory.
  std::string voiceDefinition(const std::string& key) const {
    for (const char* dir : {"/voices/", "/lang/"}) {
      std::ifstream in(dataPath_ + dir + key);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
    return {};
  }

  bool started_ = false;
  std::uint32_t sampleRate_ = 0;
  std::string dataPath_;
  std::vector<SpeechVoice> voices_;
  std::vector<std::string> keys_;  // espeak-ng identifiers, parallel to voices_
  bool loaded_ = false;
  std::string loadedKey_;
  double loadedPitch_ = 1.0;
  int voiceFileFd_ = -1;
};

}  // namespace

std::unique_ptr<SpeechEngine> makeEspeakEngine() { return std::make_unique<EspeakEngine>(); }

}  // namespace zo::platform::worker
