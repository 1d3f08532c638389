// The edit stage: applies a job's speech controls (wire/speech_controls.h)
// to the audio of one rendering, at the boundaries of the words the engine
// marked, whatever the engine.
//
// The rendering is whole in memory by then, at the rate it is sent at
// (after any resampling), and its marks count samples at that rate. The
// spans are applied first, each stretched by libsonic (speed `rate`, pitch
// `pitch`) and scaled by `volume` with the samples clipped to 16 bits; then
// the breaks, exactly round(ms * rate / 1000) zero samples each, so that
// their length is exact at that rate; then the points are placed. Every
// mark is moved through the same edits: a mark in a stretched stretch keeps
// its place in proportion, a word that begins where silence is inserted
// begins after it, one that ends there ends before it.
//
// A rendering of part of a text (one piece) applies the breaks and points
// that fall to it (wire::appliesAt on its spoken range) and the spans on
// the words it spoke. A break whose word is the rendering's first goes at
// the start of its audio. Used by the worker's one thread; no state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "wire/speech_controls.h"
#include "wire/worker_protocol.h"

namespace zo::worker {

// Edits `samples` (played at `sampleRate`) and `marks` (the rendering's
// word and sentence marks, in the order spoken) in place for `controls`,
// and appends the point marks (kPointMark) that fall to this rendering to
// `points`, in the order of the controls' points. `text` is the whole text
// the rendering read and `spoken` the part of it that it spoke. False when
// libsonic could not be set up (no memory); the audio is then as it came.
bool applyControls(const wire::SpeechControls& controls, std::string_view text, wire::TextRange spoken,
                   std::uint32_t sampleRate, std::vector<std::int16_t>& samples,
                   std::vector<wire::protocol::Mark>& marks, std::vector<wire::protocol::Mark>& points);

// The zero samples a break of `ms` milliseconds takes at `sampleRate`:
// round(ms * sampleRate / 1000), halves rounded up.
std::uint64_t breakSamples(std::uint32_t ms, std::uint32_t sampleRate);

}  // namespace zo::worker
