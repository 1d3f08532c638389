// What an SSML document gives the engines: its passages, each one text for
// one voice, with the controls that shape its audio inside it
// (speech_controls.h) and where each of its bytes lies in the host's text.
//
// The runs of speech are joined in order, a passage for each run of runs
// alike in voice name, gender and language (a run of white space alone goes
// with the passage before it). Where markup stood between two runs with no
// white space at the join (a break, a mark, the start of an s or p), a space
// keeps their words apart; where an s or p starts after text that does not
// end a sentence, a full stop ends it, so the engine ends the sentence there
// as the markup says. Both come from nowhere in the host's text (an empty
// source at the next run's start), so no word or sentence points at them.
// - A break is a SpeechBreak where the next run begins (breaks together add
//   up): silence of its length inside the sentence, which stays one; one
//   before a change of passage ends the passage before it.
// - A mark is a SpeechPoint where the next run begins, its index that of its
//   name in `markNames`: the reply says when the next word's sound begins.
//   One before a change of passage ends the passage before it.
// - A run whose rate, pitch or volume (as multipliers of the request's) is
//   not 1 is a ProsodySpan over its bytes (neighbours alike make one),
//   each factor kept within what a worker takes (speech_controls.h).
// - A run with phonemes is a PhonemeSpan over its words (white space at its
//   ends left out): an engine that takes phonemes says them, the others its
//   text. Runs of one phoneme element cut by markup inside it make one span.
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "service/ssml/ssml_document.h"
#include "wire/speech_controls.h"

namespace zo::service {

struct SsmlPassage {
  // As the runs' settings have them (ssml_document.h); all empty: the
  // request's own voice.
  std::string voiceName;
  std::string voiceGender;
  std::string language;
  std::string text;
  std::vector<ssml::SourceRange> sources;  // one per byte of text
  wire::SpeechControls controls;
};

struct SsmlPlan {
  std::vector<SsmlPassage> passages;  // at least one
  std::vector<std::string> markNames;  // by SpeechPoint::index
};

// Throws std::bad_alloc.
SsmlPlan planSsml(const ssml::SsmlDocument& document);

}  // namespace zo::service
