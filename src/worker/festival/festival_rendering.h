// Rendering with one Festival voice in this process: selecting the voice,
// setting speed and pitch for one rendering and undoing them after it, and
// speaking a text utterance by utterance as Festival's own tts reads a file.
//
// Runs in a voice's holder (festival_holder.h), the one process that speaks
// with the voice. Include festival_symbols.h first, then Festival's headers,
// then this. Used by the holder's one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "worker/audio/audio_sink.h"
#include "worker/festival/festival_text.h"
#include "worker/speech_engine.h"

namespace zo::worker {

// How a voice reaches the requested speed and pitch, known once it is
// loaded, from the synthesis method it selects.
enum class FestivalControls {
  // HTS voices: the HTS engine's own speed (-r); the pitch through libsonic,
  // since Festival 2.5's HTS module does not pass the half-tone shift (-fm)
  // on to the engine.
  kHts,
  kTargets,  // diphone voices: Duration_Stretch, and their F0 targets scaled
  kSamples,  // unit selection (clunits): both through libsonic
};

// One voice as its holder keeps it: what Festival calls it and, once it is
// selected, what a rendering builds on and gives back.
struct FestivalVoice {
  std::string key;  // Festival's name of the voice
  bool loaded = false;
  FestivalControls controls = FestivalControls::kSamples;
  FestivalCoding coding = FestivalCoding::kUtf8;
  FestivalLetters letters;  // what its letter-to-sound rules cover
  // The Scheme variables a rendering sets or a voice changes as it renders
  // (kRenderingState in the .cpp), with their values once the voice was
  // selected: each rendering starts from them and gives them back. Kept
  // from the collector while the voice lives.
  std::vector<std::pair<const char*, LISP>> state;
  double durationStretch = 1.0;  // the voice's own Duration_Stretch
};

// Makes `voice` Festival's current voice, loading it the first time; false
// when Festival or the voice cannot be loaded.
bool selectFestivalVoice(FestivalVoice& voice);

// Renders the part of `text` that `range` names with `voice` (selected by
// selectFestivalVoice) into `sink`, as SpeechEngine::speakRange describes,
// and leaves Festival's state as the voice's selection left it. Marks, when
// asked, count the samples as appended to `sink`. False when Festival fails.
bool renderFestival(FestivalVoice& voice, const std::string& text, const SpeakSettings& settings, AudioSink& sink,
                    SpeakRange& range);

}  // namespace zo::worker
