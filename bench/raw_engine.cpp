// zo-raw-engine: synthesises one text with one voice, in this process, by
// calling the engine library directly, the way a program that links the
// engine would. It is the baseline bench/compare holds the service against.
//
//   zo-raw-engine VOICE TEXT_FILE [ITERATIONS [WARMUPS]]
//
// VOICE is a service voice identifier: espeak-ng:<voice name> (espeak-ng in
// synchronous mode, e.g. espeak-ng:gmw/en-US), flite:cmu_us_slt, or
// festival:<voice name> (e.g. festival:cmu_us_slt_arctic_hts). All run at
// the service's default speed (espeak-ng 175 words per minute, flite's own
// duration_stretch, Festival's voice as it loads). Festival is started the
// way its library's documentation shows (festival_initialize with its init
// files, the voice selected by its voice_ function), with the heap the
// service's worker uses, and renders with festival_text_to_wave; as
// festival-tts:<voice name>, with Festival's own tts of the text file, one
// utterance per sentence (see makeFestival). The engine and
// voice are set up once, outside the timings; then WARMUPS untimed and ITERATIONS timed renderings follow, each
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

// After flite's headers: the Speech Tools' names that flite uses too are
// spelt as in the renamed copies of the archives this program links, the
// same as the worker's (festival_symbols.h). flite's item_name macro would
// rewrite a Speech Tools method of that name, and this file uses neither.
#undef item_name
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>

#include <setjmp.h>

#include <cctype>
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

// The heap, in cells: twice the worker's, since festival_text_to_wave makes
// one utterance of the whole text, and one of 2,000 characters runs out of
// 1,000,000 cells ("ran out of storage").
constexpr int kFestivalHeapCells = 2000000;

std::vector<std::int16_t>* gFestivalTarget = nullptr;

// (zo.collect UTT): appends UTT's wave to the rendering under way; the last
// of tts_hooks, in place of utt.play.
LISP collectWave(LISP lutt) {
  EST_Utterance* u = get_c_utt(lutt);
  if (gFestivalTarget == nullptr || !u->relation_present("Wave") || u->relation("Wave")->head() == nullptr)
    return lutt;
  EST_Wave* w = wave(u->relation("Wave")->head()->f("wave"));
  for (int i = 0; i < w->num_samples(); ++i) gFestivalTarget->push_back(w->a_no_check(i, 0));
  return lutt;
}

int gFestivalRate = 0;

// Festival with the voice, rendering in one of the two ways its library
// offers: festival_text_to_wave (`tts` false), one utterance of the whole
// text, the quicker for a sentence; or Festival's own text-to-speech of a
// file, as its tts command does it (`tts` true): its tokenizer cuts the text
// into utterances by the voice's end-of-utterance rule, and each is
// synthesised and handed to tts_hooks in turn, the quicker for a paragraph
// (one utterance of 2,000 characters takes some 2.5 times as long).
bool makeFestival(const std::string& voiceName, const std::string& text, const std::string& textPath, bool tts,
                  Renderer& renderer) {
  for (char c : voiceName)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  festival_initialize(1, kFestivalHeapCells);
  if (!festival_eval_command(EST_String(("(voice_" + voiceName + ")").c_str()))) return false;
  init_subr_1("zo.collect", collectWave, "(zo.collect UTT)\n  Keep UTT's wave.");
  if (!festival_eval_command("(set! tts_hooks (list utt.synth zo.collect))")) return false;
  // The sample rate the voice renders at, from a word of its own.
  EST_Wave probe;
  if (!festival_text_to_wave("a", probe)) return false;
  gFestivalRate = probe.sample_rate();
  if (!tts) {
    renderer = [text](Rendering& r) {
      EST_Wave wave;
      if (!festival_text_to_wave(EST_String(text.c_str()), wave)) return false;
      r.sampleRate = wave.sample_rate();
      r.samples.resize(static_cast<std::size_t>(wave.num_samples()));
      for (int i = 0; i < wave.num_samples(); ++i) r.samples[static_cast<std::size_t>(i)] = wave.a_no_check(i, 0);
      return true;
    };
    return true;
  }
  renderer = [textPath](Rendering& r) {
    r.sampleRate = gFestivalRate;
    gFestivalTarget = &r.samples;
    // (tts_file PATH nil): the path as a string datum, not spliced into code.
    LISP form = cons(rintern("tts_file"), cons(strintern(textPath.c_str()), cons(NIL, NIL)));
    jmp_buf here;
    jmp_buf* outer = est_errjmp;
    est_errjmp = &here;
    errjmp_ok = 1;
    volatile bool ok = false;
    if (setjmp(here) == 0) {
      leval(form, NIL);
      ok = true;
    }
    est_errjmp = outer;
    gFestivalTarget = nullptr;
    return static_cast<bool>(ok);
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
               : engine == "festival" ? makeFestival(name, text, argv[2], false, renderer)
               : engine == "festival-tts" ? makeFestival(name, text, argv[2], true, renderer)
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
