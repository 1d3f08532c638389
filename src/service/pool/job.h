// One rendering job as the pool queues it: a whole utterance, or one piece
// of a long one (a range of its text).
//
// A job is moved from the queue to the pool thread that takes it, and is
// used by that thread alone from then on. The text is shared, never copied:
// every piece of an utterance (and the range that continues it, should two
// pieces not meet) points at the same immutable string.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/pool/audio_budget.h"
#include "service/pool/worker_process.h"
#include "service/render/rendering_stop.h"
#include "service/render/speech_utterance.h"
#include "wire/audio_buffer.h"
#include "wire/speech_controls.h"

namespace zo::service {


struct Job {
  std::string identifier;  // the voice's
  // The whole utterance's text, as the engines are given it.
  std::shared_ptr<const std::string> text;
  float rate = kDefaultSpeechRate;
  float pitchMultiplier = 1.0f;
  std::uint32_t sampleRate = 0;  // of the audio; 0: the voice's own
  // For one piece of a split utterance: the part of `text` to speak.
  std::optional<wire::TextRange> range;
  // The end buffer carries the marks of the words and sentences spoken.
  bool marks = false;
  // The utterance's speech controls, in the whole text's offsets, shared by
  // its pieces; null when it has none.
  std::shared_ptr<const wire::SpeechControls> controls;
  wire::BufferCallback callback;
  std::shared_ptr<AudioBudget> budget;  // the rendering's, shared by its pieces
  std::chrono::steady_clock::time_point queued;
  // Set when taken: the worker must be replaced by a fresh one first.
  bool fresh = false;
  // The rendering's stop, shared by its jobs; may be null.
  std::shared_ptr<RenderingStop> stop;
};

// Hands the job's callback a failure buffer. Never throws: a callback that
// cannot make its reply either has nothing left to tell.
void failRendering(Job& job) noexcept;

// Sends the job to the worker as one speak message; false when the worker
// did not get it whole (it is gone or broken).
bool sendJob(WorkerProcess& worker, const Job& job);

// Whether the worker answers `job` with marks: the words and sentences it
// asked for, or the marks of its controls' points.
bool reportsMarks(const Job& job);

// Whether `buffer` is the last one a rendering hands its callback.
bool endsRendering(const wire::AudioBuffer& buffer);

}  // namespace zo::service
