// A validated speak request, as the request loop hands it to rendering.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/intake/texts_in_flight.h"
#include "service/ssml/ssml_document.h"

namespace zo::service {

struct SpeakRequest {
  std::int64_t id = 0;
  std::string text;                  // trimmed; 1 to 2000 characters (100,000 streamed)
  std::optional<std::string> voice;  // as the host sent it, also when empty
  std::optional<std::string> lang;   // as the host sent it, also when empty
  float rate = 0.5f;                 // not limited here; render clamps it
  float pitch = 1.0f;                // not limited here; render clamps it
  // "boundaries": true: the result reply says where each word and sentence
  // of the text is spoken.
  bool boundaries = false;
  // How many UTF-16 code units of the text as the host sent it come before
  // `text` (the white space trimmed off its front): what the reply's word
  // offsets, counted in the host's string, add to those in `text`.
  std::uint32_t textOffset = 0;
  std::uint32_t sampleRate = 0;      // 0: the voice's own; else 8000 to 48000
  // "stream": true: the audio comes in part replies as it renders, then a
  // last reply that says the request is done.
  bool stream = false;
  // "ssml": true: `text` is an SSML document (service/ssml/ssml_reader.h)
  // that readSsml has read without error, into `document`.
  bool ssml = false;
  std::shared_ptr<const ssml::SsmlDocument> document = nullptr;
  float volume = 1.0f;               // not limited here; render clamps it into 0..1
  // The request's charge among the texts in flight, while it is unanswered.
  TextsInFlight::Hold hold = {};
};

}  // namespace zo::service
