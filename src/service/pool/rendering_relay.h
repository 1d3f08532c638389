// Relays one rendering's frames from a worker to the rendering's callback.
//
// The frames of one kSpeak answer (kAudio..., kSpoken for a
// range, then kEnd or kFailed) become buffers: each non-empty kAudio frame a
// 16-bit PCM buffer, kEnd the end buffer (carrying the part of the text that
// kSpoken named, if one came, and the marks of one kMarks frame when
// `wantMarks`), kFailed a failure buffer that is the voice's own
// (AudioBuffer::voiceFailed). Anything else (kMarks among them
// when the marks were not asked for, or a second one), a second kSpoken, a
// frame that does not decode, or a source that runs dry, means the worker is
// broken: the relay stops without ending the rendering, and the caller must
// fail it and replace the worker. So does audio beyond the rendering's budget
// (the worker is still speaking; replacing it ends that), and a frame or
// buffer that cannot be held in memory (std::bad_alloc from `receive`, the
// relay or the callback): the rest of the service goes on. Runs on the thread
// that owns the worker.
#pragma once

#include <functional>

#include "service/pool/audio_budget.h"
#include "wire/audio_buffer.h"
#include "wire/worker_protocol.h"

namespace zo::service {

enum class RelayOutcome {
  kEnded,       // the callback saw the end buffer or a failure buffer
  kBroken,      // the worker broke off or broke the protocol; the rendering is not ended
  kOverBudget,  // the audio outgrew `budget`, or memory ran out; the rendering is not ended
};

// `receive` fills the next frame, or returns false when there is none.
// `workerDone`, when given, runs as soon as the worker's last frame has
// arrived and before the callback sees the end: the worker is free then, so
// its next job can start while this rendering's reply is still being built.
// `budget`, when given, is charged for every buffer before the callback sees
// it; one that does not fit is not handed on. `wantMarks`: the request
// asked for marks (kWantMarks), so one kMarks frame may come.
RelayOutcome relayRendering(const std::function<bool(wire::protocol::Frame&)>& receive,
                            const wire::BufferCallback& callback,
                            const std::function<void()>& workerDone = nullptr,
                            AudioBudget* budget = nullptr, bool wantMarks = false);

// Sample rates a worker may report; anything else is a broken worker.
inline constexpr std::uint32_t kMaxSampleRate = 384000;

}  // namespace zo::service
