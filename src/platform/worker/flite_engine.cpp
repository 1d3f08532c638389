#include "platform/worker/flite_engine.h"

extern "C" {
#include <flite/flite.h>
#include <sonic.h>

cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
cst_voice* register_cmu_us_kal(const char* voxdir);
}

#include <array>
#include <string_view>

namespace zo::platform::worker {

namespace {

// How a voice reaches the requested pitch: flite's own f0_shift where it
// spans 0.5x to 2x (slt, awb), else a pitch shift of the samples: rms
// ignores F0 targets, and the kal diphone voices stop near 50 Hz, short of
// half their normal 88 Hz.
enum class PitchControl { kF0Shift, kSampleShift };

struct FliteVoice {
  const char* key;
  cst_voice* (*registerVoice)(const char*);
  PitchControl pitchControl;
  SpeechVoice record;
};

std::array<FliteVoice, 5> makeVoices() {
  // All five use flite's US English lexicon and text analysis, hence en-US.
  // kal and kal16 are one speaker at two sample rates: the same name but for
  // the 8 kHz suffix marks them as variants of one voice.
  return {{
      {"cmu_us_slt", register_cmu_us_slt, PitchControl::kF0Shift,
       {"flite:cmu_us_slt", "Slt, US English female", "en-US", kQualityEnhanced, kGenderFemale, {}}},
      {"cmu_us_awb", register_cmu_us_awb, PitchControl::kF0Shift,
       {"flite:cmu_us_awb", "Awb, Scottish English male", "en-US", kQualityEnhanced, kGenderMale, {}}},
      {"cmu_us_rms", register_cmu_us_rms, PitchControl::kSampleShift,
       {"flite:cmu_us_rms", "Rms, US English male", "en-US", kQualityEnhanced, kGenderMale, {}}},
      {"cmu_us_kal16", register_cmu_us_kal16, PitchControl::kSampleShift,
       {"flite:cmu_us_kal16", "Kal, US English male", "en-US", kQualityEnhanced, kGenderMale, {}}},
      {"cmu_us_kal", register_cmu_us_kal, PitchControl::kSampleShift,
       {"flite:cmu_us_kal", "Kal, US English male (8 kHz)", "en-US", kQualityBasic, kGenderMale, {}}},
  }};
}

// What one rendering's streaming callback needs.
struct Rendering {
  AudioSink* sink = nullptr;
  float pitchShift = 1.0f;        // applied to the samples when not 1
  sonicStream shifter = nullptr;  // made at the first samples, knowing their rate
  std::size_t delivered = 0;      // samples of the wave handed on so far
  std::vector<short> shifted;
};

void drainShifter(Rendering& r, std::uint32_t sampleRate) {
  int available = sonicSamplesAvailable(r.shifter);
  while (available > 0) {
    r.shifted.resize(static_cast<std::size_t>(available));
    int n = sonicReadShortFromStream(r.shifter, r.shifted.data(), available);
    if (n <= 0) break;
    r.sink->append(reinterpret_cast<const std::int16_t*>(r.shifted.data()),
                   static_cast<std::size_t>(n), sampleRate);
    available = sonicSamplesAvailable(r.shifter);
  }
}

// Hands on the wave's samples from r.delivered up to `end`.
void deliver(Rendering& r, const cst_wave* w, std::size_t end) {
  if (end <= r.delivered) return;
  auto rate = static_cast<std::uint32_t>(w->sample_rate);
  short* from = w->samples + r.delivered;
  auto count = end - r.delivered;
  r.delivered = end;
  if (r.pitchShift != 1.0f && r.shifter == nullptr) {
    r.shifter = sonicCreateStream(w->sample_rate, 1);
    if (r.shifter != nullptr) sonicSetPitch(r.shifter, r.pitchShift);
  }
  if (r.shifter == nullptr) {
    r.sink->append(reinterpret_cast<const std::int16_t*>(from), count, rate);
    return;
  }
  sonicWriteShortToStream(r.shifter, from, static_cast<int>(count));
  drainShifter(r, rate);
}

int onChunk(const cst_wave* w, int start, int size, int, cst_audio_streaming_info* asi) {
  auto* r = static_cast<Rendering*>(asi->userdata);
  if (w != nullptr && start >= 0 && size > 0 && start + size <= w->num_samples) {
    deliver(*r, w, static_cast<std::size_t>(start + size));
  }
  return CST_AUDIO_STREAM_CONT;
}

class FliteEngine final : public SpeechEngine {
 public:
  FliteEngine() : voices_(makeVoices()) {
    for (const FliteVoice& v : voices_) records_.push_back(v.record);
  }

  const char* name() const override { return "flite"; }

  const std::vector<SpeechVoice>& voices() override { return records_; }

  bool speak(const std::string& key, const std::string& text, const SpeakSettings& settings,
             AudioSink& sink) override {
    FliteVoice* entry = nullptr;
    for (FliteVoice& v : voices_) {
      if (key == v.key) entry = &v;
    }
    if (entry == nullptr) return false;
    cst_voice* voice = registered(*entry);
    if (voice == nullptr) return false;

    Rendering rendering;
    rendering.sink = &sink;
    cst_audio_streaming_info* asi = new_audio_streaming_info();
    asi->asc = onChunk;
    asi->userdata = &rendering;

    cst_utterance* utt = new_utterance();
    utt_set_input_text(utt, text.c_str());
    // utt_init links the voice's features under the utterance's, so what is
    // set on the utterance overrides the voice for this rendering only.
    utt_init(utt, voice);
    float stretch = flite_get_param_float(voice->features, "duration_stretch", 1.0f);
    flite_feat_set_float(utt->features, "duration_stretch",
                         static_cast<float>(stretch / settings.speedFactor));
    if (settings.pitchMultiplier != 1.0) {
      if (entry->pitchControl == PitchControl::kF0Shift) {
        flite_feat_set_float(utt->features, "f0_shift",
                             static_cast<float>(settings.pitchMultiplier));
      } else {
        rendering.pitchShift = static_cast<float>(settings.pitchMultiplier);
      }
    }
    // The utterance owns the streaming info once it is a feature.
    flite_feat_set(utt->features, "streaming_info", audio_streaming_info_val(asi));

    bool ok = utt_synth(utt) != nullptr;
    if (ok) {
      // Whatever the voice did not stream (diphone voices stream nothing)
      // comes from the finished wave.
      const cst_wave* w = utt_wave(utt);
      if (w != nullptr && w->num_samples > 0) {
        deliver(rendering, w, static_cast<std::size_t>(w->num_samples));
      }
      if (rendering.shifter != nullptr) {
        sonicFlushStream(rendering.shifter);
        if (w != nullptr) drainShifter(rendering, static_cast<std::uint32_t>(w->sample_rate));
      }
    }
    if (rendering.shifter != nullptr) sonicDestroyStream(rendering.shifter);
    delete_utterance(utt);
    return ok;
  }

 private:
  cst_voice* registered(FliteVoice& entry) {
    if (!initialised_) {
      flite_init();
      initialised_ = true;
    }
    std::size_t index = static_cast<std::size_t>(&entry - voices_.data());
    if (registered_[index] == nullptr) registered_[index] = entry.registerVoice(nullptr);
    return registered_[index];
  }

  std::array<FliteVoice, 5> voices_;
  std::array<cst_voice*, 5> registered_{};
  std::vector<SpeechVoice> records_;
  bool initialised_ = false;
};

}  // namespace

std::unique_ptr<SpeechEngine> makeFliteEngine() { return std::make_unique<FliteEngine>(); }

}  // namespace zo::platform::worker
