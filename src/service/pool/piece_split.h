// The splitter: where a long utterance is cut into pieces that render side
// by side on several workers, and the jobs of those pieces.
//
// A host waits for the whole text, so a long one is rendered in pieces: one
// per so many bytes of it (kPieceBytes; for espeak-ng, kEspeakPieceBytes,
// or kEspeakFinePieceBytes from kEspeakFineTextBytes on; for Festival's HTS
// voices, kHtsFinePieceBytes from kHtsFineTextBytes on), at most kMaxPieces
// (kEspeakMaxPieces, kHtsMaxPieces). The pieces are chosen by the request alone, never by
// how many workers are free: each piece's engine starts afresh at its first
// sentence, so where the cuts fall is heard (espeak-ng's pitch flutter,
// flite's noise), and the same request must give the same audio, alone or
// in a burst. A text under two pieces' length renders whole: splitting it
// saves less than a piece's own start-up costs. A text of kFirstAloneBytes
// or more starts with its first sentence alone, which renders soonest: a
// streamed reply's first part, and the first piece the joiner can hand on.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "service/pool/job.h"
#include "wire/audio_buffer.h"

namespace zo::service {

inline constexpr std::size_t kMaxPieces = 16;
inline constexpr std::size_t kPieceBytes = 125;
// espeak-ng renders some 500 times faster than real time, and each piece
// costs it a reading of the sentences before it: short texts (a burst's
// paragraphs) go in few pieces, each of which keeps a processor busy for
// long enough. A long text, which a host waits for alone, goes in many
// small ones, handed out in order, so that the last to finish starts early:
// 1,967 bytes in 23 pieces instead of 7 took 49 ms instead of 59 on 8
// processors.
inline constexpr std::size_t kEspeakPieceBytes = 250;
inline constexpr std::size_t kEspeakFineTextBytes = 1000;
inline constexpr std::size_t kEspeakFinePieceBytes = 80;
inline constexpr std::size_t kEspeakMaxPieces = 24;
// Festival's HTS voices speak each sentence as an utterance of its own, and
// take some 50 ms of a processor per sentence: a long text in pieces of a
// sentence or two leaves no processor idle for long at the end, and sounds
// as it does in 16 pieces (the same samples; Festival's Czech voices are
// among those whose audio the cuts change, so the rule is for HTS alone).
// 1,967 bytes on 8 processors took 2.9 s instead of 3.3.
inline constexpr std::size_t kHtsFineTextBytes = 1000;
inline constexpr std::size_t kHtsFinePieceBytes = 80;
inline constexpr std::size_t kHtsMaxPieces = 24;
inline constexpr std::size_t kFirstAloneBytes = 1000;

// Where `text`, spoken by the voice `identifier` in `language`, is cut:
// byte offsets at the text's sentence ends, in order; empty when it renders
// whole. Throws std::bad_alloc.
std::vector<std::size_t> pieceCuts(std::string_view text, std::string_view identifier, std::string_view language);

// Queues jobs, failing those that cannot be queued (see EngineSynthesizer).
using Enqueue = std::function<void(std::vector<Job>)>;

// Renders `whole` in pieces, one per range between the cuts, joined into
// `callback` (joined_rendering.h). Every piece shares the whole text and
// speaks its range of it; the workers move each cut to where the engine
// starts a sentence, and the joiner checks that the pieces meet. Should two
// not meet, the rest of the text is rendered as one more range, queued
// through `enqueue` too. Memory running out fails the rendering; never
// throws.
void enqueuePieces(const Job& whole, const std::vector<std::size_t>& cuts, wire::BufferCallback callback,
                   const Enqueue& enqueue);

}  // namespace zo::service
