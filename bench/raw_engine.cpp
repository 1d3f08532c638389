// zo-raw-engine: synthesises one text with one voice, in this process, by
// calling the engine library directly, the way a program that links the
// engine would. It is the baseline bench/compare holds the service against.
//
//   zo-raw-engine VOICE TEXT_FILE [ITERATIONS [WARMUPS]]
//
// VOICE is a service voice identifier: espeak-ng:<voice name> (espeak-ng in
// synchronous mode, e.g. espeak-ng:gmw/en-US) or flite:cmu_us_slt. Both run
// at the service's default speed (espeak-ng 175 words per minute, flite's
// own duration_stretch). The engine and voice are set up once, outside the
// timings; then WARMUPS untimed and ITERATIONS timed renderings follow, each
// collecting all its samples into memory. Standard output gets one line per
// timed rendering and nothing else:
//
//   <milliseconds> <samples> <sample rate>
//
// Exit status 0 on success, 1 when the engine or voice cannot be set up or a
// rendering fails, 2 on bad arguments.
#include <espeak-ng/speak_lib.h>

extern "C" {
#include <flite/flite.h>
cst_voice* register_cmu_us_slt(const char* voxdir);
}

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// espeak-ng's normal speaking rate, which the service uses at rate 0.5.
constexpr int kWordsPerMinute = 175;

struct Rendering {
  std::vector<std::int16_t> samples;
  int sampleRate = 0;
};

// Renders the text once; false when the engine reports a failure.
using Renderer = std::function<bool(Rendering&)>;

std::vector<std::int16_t>* gEspeakTarget = nullptr;

int onEspeakSamples(short* wav, int count, espeak_EVENT*) {
  if (wav != nullptr && count > 0 && gEspeakTarget != nullptr)
    gEspeakTarget->insert(gEspeakTarget->end(), wav, wav + count);
  return 0;
}

bool makeEspeak(const std::string& voiceName, const std::string& text, Renderer& renderer) {
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return false;
  espeak_SetSynthCallback(onEspeakSamples);
  if (espeak_SetVoiceByName(voiceName.c_str()) != EE_OK) return false;
  if (espeak_SetParameter(espeakRATE, kWordsPerMinute, 0) != EE_OK) return false;
  renderer = [rate, text](Rendering& r) {
    r.sampleRate = rate;
    gEspeakTarget = &r.samples;
    espeak_ERROR rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                   espeakCHARS_UTF8, nullptr, nullptr);
    gEspeakTarget = nullptr;
    return rc == EE_OK;
  };
  return true;
}

bool makeFlite(const std::string& voiceName, const std::string& text, Renderer& renderer) {
  if (voiceName != "cmu_us_slt") return false;
  flite_init();
  cst_voice* voice = register_cmu_us_slt(nullptr);
  if (voice == nullptr) return false;
  renderer = [voice, text](Rendering& r) {
    cst_wave* w = flite_text_to_wave(text.c_str(), voice);
    if (w == nullptr) return false;
    r.sampleRate = w->sample_rate;
    r.samples.assign(w->samples, w->samples + w->num_samples);
    delete_wave(w);
    return true;
  };
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s VOICE TEXT_FILE [ITERATIONS [WARMUPS]]\n", argv[0]);
    return 2;
  }
  const std::string voice = argv[1];
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 5;
  const int warmups = argc > 4 ? std::atoi(argv[4]) : 1;
  if (iterations < 1 || warmups < 0) return 2;

  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 2;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  Renderer renderer;
  const std::size_t colon = voice.find(':');
  const std::string engine = voice.substr(0, colon);
  const std::string name = colon == std::string::npos ? "" : voice.substr(colon + 1);
  bool ready = engine == "espeak-ng" ? makeEspeak(name, text, renderer)
               : engine == "flite"   ? makeFlite(name, text, renderer)
                                     : false;
  if (!ready) {
    std::fprintf(stderr, "%s: cannot set up voice %s\n", argv[0], voice.c_str());
    return 1;
  }

  for (int i = 0; i < warmups + iterations; ++i) {
    Rendering rendering;
    auto start = std::chrono::steady_clock::now();
    bool ok = renderer(rendering);
    auto end = std::chrono::steady_clock::now();
    if (!ok || rendering.samples.empty()) {
      std::fprintf(stderr, "%s: rendering failed\n", argv[0]);
      return 1;
    }
    if (i < warmups) continue;
    double ms = std::chrono::duration<double, std::milli>(end - start).count();
    std::printf("%.3f %zu %d\n", ms, rendering.samples.size(), rendering.sampleRate);
    std::fflush(stdout);
  }
  return 0;
}
