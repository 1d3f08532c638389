/*
 * Decides where a long text is cut, then turns the cuts into jobs whose callbacks all feed one
 * JoinedRendering. pieceCuts() picks a piece size from the voice and the text's length and asks
 * for cuts at sentence ends. enqueuePieces() makes one job more than there are cuts and queues
 * them together.
 */
#include "service/pool/piece_split.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "common/utterance_split.h"
#include "service/pool/joined_rendering.h"

namespace zo::service {

std::vector<std::size_t> pieceCuts(std::string_view text, std::string_view identifier, std::string_view language) {
  // Ranges count bytes in 32 bits, with kToTheEnd kept for "to the end".
  if (text.size() >= wire::protocol::kToTheEnd) return {};
  std::size_t bytes = kPieceBytes, most = kMaxPieces;
  if (identifier.starts_with("festival:") && identifier.ends_with("_hts") && text.size() >= kHtsFineTextBytes) {
    bytes = kHtsFinePieceBytes;
    most = kHtsMaxPieces;
  } else if (identifier.starts_with("espeak-ng:")) {
    const bool fine = text.size() >= kEspeakFineTextBytes;
    bytes = fine ? kEspeakFinePieceBytes : kEspeakPieceBytes;
    most = fine ? kEspeakMaxPieces : kMaxPieces;
  }
  // At 125 bytes a piece, 1500 bytes give 12 pieces, while 5000 would give 40 and are held to 16.
  // For espeak-ng, 999 bytes give 3 pieces and 1000 give 12.
  const std::size_t pieces = std::min(text.size() / bytes, most);
  if (pieces < 2) return {};
  const std::vector<std::size_t> ends = common::sentenceEnds(text, language);
  std::vector<std::size_t> cuts = common::cutsAtEnds(text.size(), pieces, ends);
  // The strict comparison keeps the cuts ascending and adds none when the first sentence end is a
  // cut already.
  if (text.size() >= kFirstAloneBytes && !cuts.empty() && ends.front() < cuts.front())
    cuts.insert(cuts.begin(), ends.front());
  return cuts;
}

void enqueuePieces(const Job& whole, const std::vector<std::size_t>& cuts, wire::BufferCallback callback,
                   const Enqueue& enqueue) {
  std::shared_ptr<JoinedRendering> joined;
  try {
    // Captures copies, since it may run on a piece's thread after this function has returned.
    auto continueFrom = [whole, enqueue](std::uint32_t begin, wire::BufferCallback rest) {
      std::vector<Job> jobs(1);
      jobs[0] = whole;
      jobs[0].range = wire::TextRange{begin, wire::protocol::kToTheEnd};
      jobs[0].callback = std::move(rest);
      enqueue(std::move(jobs));
    };
    std::vector<Job> jobs(cuts.size() + 1);
    joined = std::make_shared<JoinedRendering>(jobs.size(), std::move(callback), std::move(continueFrom));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      jobs[i] = whole;
      // Cuts {100, 250} give the ranges 0 to 100, 100 to 250 and 250 to the end.
      jobs[i].range = wire::TextRange{i == 0 ? 0u : static_cast<std::uint32_t>(cuts[i - 1]),
                                      i < cuts.size() ? static_cast<std::uint32_t>(cuts[i]) : wire::protocol::kToTheEnd};
      jobs[i].callback = joined->pieceCallback(i);
    }
    enqueue(std::move(jobs));
  } catch (const std::bad_alloc&) {
    // Pieces already queued find the rendering ended.
    if (joined) {
      // The joiner owns the callback by now, so the failure must go through it to be handed on
      // once.
      joined->abandon();
    } else if (callback) {
      wire::AudioBuffer failure;
      failure.kind = wire::AudioBufferKind::kFailure;
      callback(failure);
    }
  }
}

}  // namespace zo::service
