// render: one valid speak request in, one reply out.
//
// render builds the utterance (voice from pickVoice, rate and pitch clamped
// into their ranges), creates the rendering's capture, asks the synthesizer
// to write the utterance and returns at once. The buffer callback then
// encodes the samples as WAV in base64 as they come; on the end buffer it
// puts the header in front and hands the result reply to `reply`:
//   {"id":7,"ok":true,"voice":"flite:cmu_us_slt","ms":42,"wav":"UklGR..."}
// A request that asked for boundaries gets its words and sentences as well
// (boundaries.h), before the WAV:
//   {"id":7,"ok":true,"voice":"...","ms":42,"words":[[0,5,12],[6,5,388]],
//    "sentences":[[0,12,12]],"wav":"UklGR..."}
// When the voice fails on the text for a reason of its own (a failure buffer
// with voiceFailed), what it rendered is dropped and the whole text (a long
// one too, when one of its pieces failed: its audio is one voice's) is
// rendered again by the next voice of the same language, in the order
// voicesOfLanguage gives (pick_voice.h), until one speaks it; the reply names
// the voice that did. The language is the request's `lang`, or without one
// that of the voice it named, or of the default voice when no voice was
// picked. Only voices' own failures, which the request alone decides, lead to
// another voice: the same request is spoken by the same voice every time.
// When every voice of the language fails, when the synthesizer reports
// another failure, or the samples cannot be encoded or held in memory
// (std::bad_alloc anywhere from queueing the rendering to building its
// reply, or a result reply whose line `reply` could not build), the request
// is answered with
//   {"id":7,"ok":false,"error":"synthesis failed"}
// so no request that reached render goes unanswered or gets truncated audio.
//
// An "ssml" request speaks the plan its document gives (ssml_plan.h): the
// text of its passages, with their breaks, prosody and marks as the speech
// controls that shape the audio inside it, and "marks" in the reply. A
// streamed text too long for one request (stream_sections.h), and a document
// whose passages have several voices, go in sections, each an utterance of
// its own, two at a time, their audio joined in order through the one
// capture (render_capture.h), at the first section's sample rate.
//
// render runs on the main queue; the callback runs on the synthesizer's
// thread, one buffer at a time, and queues the next voice's rendering from
// there. Each request has its own capture, which each of its voices' renderings
// fills in turn. `synth` must outlive every rendering render starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "service/intake/speak_request.h"
#include "service/render/render_capture.h"
#include "service/render/speech_synthesizer.h"

namespace zo::service {

void render(SpeechSynthesizer& synth, SpeakRequest request,
            const ReplySink& reply);

// Stops the renderings of the speak requests with `id` (or of every one):
// the workers rendering them are killed, and each not yet answered gets its
// last reply, {"id":N,"ok":false,"error":"cancelled"}, and nothing after it.
// A request already answered, or an id none has, changes nothing. Any
// thread; run after the render of every request read before the cancel.
void cancelRenderings(std::optional<std::int64_t> id);

}  // namespace zo::service
