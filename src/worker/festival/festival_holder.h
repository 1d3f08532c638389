// A Festival voice's holder: the child process of the worker that loads one
// voice and renders its texts, one request after another.
//
// Festival's voices leave settings of their own in its one interpreter (the
// Italian voices redefine how every utterance is analysed; after the Russian
// one, the Hindi voice failed, and after an Italian one it aborted). So a
// voice is loaded in a holder, forked (child_process.h) from the worker's
// interpreter as Festival's own start-up leaves it; the worker keeps no
// voice's state. The worker asks the holder for each rendering in a
// kHolderRender frame on the holder's socket; the holder answers on the same
// socket as a worker answers kSpeakRange (wire/worker_protocol.h), undoing
// each rendering's settings after it, and the worker passes the audio frames
// on to the service whole: a holder that dies in the middle of a frame
// leaves no part of it on the service's socket. (A job with speech controls
// keeps them in its sink instead, AudioSink::passFrame, and the worker
// applies the controls to them: the holder never sees the controls.) A rendering of another
// voice ends the holder first and starts one for that voice: a worker holds
// one voice at most. A holder that crashes, fails a rendering, or makes no
// progress for kHolderStallLimit (stopped, or stuck without using the
// processor) ends, and that rendering fails; the next starts a fresh one.
// Used by the worker's one thread.
#pragma once

#include <chrono>
#include <string>

#include "worker/audio/audio_sink.h"
#include "worker/child_process.h"
#include "worker/speech_engine.h"

namespace zo::worker {

// How long a holder may go without sending a byte or using the processor
// before the worker takes it for stuck: loading a voice and synthesising an
// utterance keep it busy, and it streams what it has as it goes.
inline constexpr std::chrono::milliseconds kHolderStallLimit = std::chrono::seconds(3);

class FestivalHolder {
 public:
  // Renders the part of `text` that `range` names with the Festival voice
  // `key` (a listed one), as SpeechEngine::speakRange describes: the audio
  // goes to `sink` as kAudio frames at its output rate (passFrame), the marks
  // (when asked) and the spoken range into `range`. Starts a holder for the
  // voice when the one running holds another, or none runs. False when the
  // holder fails the rendering, breaks off, or stalls; it has ended then.
  // Needs festivalReady() in this process.
  bool render(const std::string& key, const std::string& text, const SpeakSettings& settings, AudioSink& sink,
              SpeakRange& range);

  // Ends the holder, if one runs.
  void end();

 private:
  bool start(const std::string& key);

  ChildProcess process_;
  std::string key_;  // the voice the running holder holds
};

}  // namespace zo::worker
