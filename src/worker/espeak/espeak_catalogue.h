// How an espeak-ng voice appears in the catalogue.
//
// espeak-ng describes each voice by a file identifier ("gmw/en-US"), a name
// ("English (America)"), a gender and the languages the voice declares, in
// its own lower-case spelling ("en-us", "en"). This turns that description
// into a catalogue record: the identifier gets the "espeak-ng:" prefix, the
// languages become canonical BCP 47 tags, and a few voices get the tags
// hosts commonly send for them (a Mandarin voice answers to "zh-CN", the
// Latin American Spanish one to "es-MX", "es-AR", ...).
#pragma once

#include <string>
#include <vector>

#include "wire/speech_voice.h"

namespace zo::worker {

struct EspeakVoiceInfo {
  std::string identifier;              // espeak-ng's file identifier, e.g. "gmw/en-US"
  std::string name;                    // espeak-ng's voice name
  int gender = 0;                      // espeak-ng's code: 0 none, 1 male, 2 female
  std::vector<std::string> languages;  // declared languages, the main one first
};

// The catalogue record for one espeak-ng language voice.
wire::SpeechVoice espeakCatalogueVoice(const EspeakVoiceInfo& info);

}  // namespace zo::worker
