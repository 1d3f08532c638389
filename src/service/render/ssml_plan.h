// What an SSML document gives the engine: one text, the controls that shape
// its audio inside it (speech_controls.h), and where each of its bytes lies
// in the host's text.
//
// The runs of speech are joined in order. Where markup stood between two
// runs with no white space at the join (a break, a mark, the start of an s
// or p), a space keeps their words apart; where an s or p starts after text
// that does not end a sentence, a full stop ends it, so the engine ends the
// sentence there as the markup says. Both come from nowhere in the host's
// text (an empty source at the next run's start), so no word or sentence
// points at them.
// - A break is a SpeechBreak where the next run begins (breaks together add
//   up): silence of its length inside the sentence, which stays one.
// - A mark is a SpeechPoint where the next run begins, its index that of its
//   name in `markNames`: the reply says when the next word's sound begins.
// - A run whose rate, pitch or volume (as multipliers of the request's) is
//   not 1 is a ProsodySpan over its bytes (neighbours alike make one),
//   each factor kept within what a worker takes (speech_controls.h).
// - Phonemes are not spoken: a run says its text. A run's voice and
//   language do not change the voice: the first run's choose the request's
//   when the request names none (firstVoice, firstLanguage).
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "service/ssml/ssml_document.h"
#include "wire/speech_controls.h"

namespace zo::service {

struct SsmlPlan {
  std::string text;
  std::vector<ssml::SourceRange> sources;  // one per byte of text
  wire::SpeechControls controls;
  std::vector<std::string> markNames;  // by SpeechPoint::index
  std::string firstVoice;              // the first run's voice name, or ""
  std::string firstLanguage;           // the first run's language, or ""
};

// Throws std::bad_alloc.
SsmlPlan planSsml(const ssml::SsmlDocument& document);

}  // namespace zo::service
