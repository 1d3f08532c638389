// The synthesizer: turns utterances into audio buffers, and knows the voices.
//
// writeUtterance queues an utterance and returns at once. The rendering's
// buffers then reach its callback one at a time and in order, on a thread of
// the synthesizer's own, ending with the end buffer (or a failure buffer);
// after that the callback is released. Utterances written while others are
// still rendering may render side by side; each callback sees only its own
// buffers. Both members may be called from any thread.
#pragma once

#include <memory>

#include "wire/audio_buffer.h"
#include "service/render/speech_utterance.h"
#include "wire/speech_voice.h"

namespace zo::service {

class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;

  // The installed voices; read once, then immutable for the synthesizer's
  // life. Empty while they cannot be read (a read that failed is tried again
  // at the next call).
  virtual const wire::VoiceCatalogue& catalogue() = 0;

  virtual void writeUtterance(std::shared_ptr<const SpeechUtterance> utterance,
                              wire::BufferCallback callback) = 0;
};

}  // namespace zo::service
