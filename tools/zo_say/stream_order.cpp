/*
 * Puts the parts of requests that run side by side back into text order. nextToSend() advances
 * sent_, addPart() and finish() fill any request in flight, and only take() advances current_, so
 * the window moves when a request is handed on whole, not when it finishes.
 */
#include "stream_order.h"

#include <algorithm>
#include <utility>

namespace zo::say {

std::size_t requestWindow(long processors) {
  // The service's most pieces for a 2,000-character request of flite or
  // Festival (src/service/pool/piece_split.h).
  constexpr long kPiecesPerRequest = 16;
  // Rounds up: 17 processors give (17 + 15) / 16 = 2, hence a window of 4; a count below 1 is
  // taken as 1.
  const long busy = (std::max(processors, 1L) + kPiecesPerRequest - 1) / kPiecesPerRequest;
  return static_cast<std::size_t>(busy + 2);
}

// A window of 0 would keep nextToSend() from ever sending.
StreamOrder::StreamOrder(std::size_t requests, std::size_t window)
    : requests_(requests), window_(std::max<std::size_t>(window, 1)) {}

std::optional<std::size_t> StreamOrder::nextToSend() {
  if (sent_ == requests_.size() || sent_ >= current_ + window_) return std::nullopt;
  return sent_++;
}

bool StreamOrder::inFlight(std::size_t request) const {
  return request < sent_ && !requests_[request].finished;
}

std::vector<std::size_t> StreamOrder::inFlight() const {
  std::vector<std::size_t> flying;
  for (std::size_t i = current_; i < sent_; ++i)
    if (!requests_[i].finished) flying.push_back(i);
  return flying;
}

bool StreamOrder::addPart(std::size_t request, std::size_t part, std::string wav) {
  if (!inFlight(request) || part != requests_[request].arrived) return false;
  Request& r = requests_[request];
  ++r.arrived;
  // Must precede the move, after which wav's size is unspecified.
  heldBytes_ += wav.size();
  r.parts.push_back(std::move(wav));
  return true;
}

bool StreamOrder::finish(std::size_t request, std::size_t parts) {
  if (!inFlight(request) || parts != requests_[request].arrived) return false;
  requests_[request].finished = true;
  ++finished_;
  return true;
}

std::optional<StreamOrder::Handed> StreamOrder::take() {
  if (done()) return std::nullopt;
  Request& r = requests_[current_];
  if (!r.parts.empty()) {
    Handed handed{current_, std::move(r.parts.front())};
    r.parts.pop_front();
    heldBytes_ -= handed.wav->size();
    return handed;
  }
  // Unfinished with nothing held: later requests wait, even if their parts are in.
  if (!r.finished) return std::nullopt;
  return Handed{current_++, std::nullopt};
}

}  // namespace zo::say
