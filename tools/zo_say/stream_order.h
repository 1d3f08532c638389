// StreamOrder: the requests of a long text, streamed side by side, handed on
// in text order.
//
// zo-say cuts a long text into requests (splitTextSpans) and has at most
// `window` of them in flight at once: request i is sent only once every
// request before i - window + 1 has been handed on whole. Each request's
// parts come in their own order, but a later request's may come before an
// earlier one's; take() gives each part once it and everything before it in
// the text is in, and holds the others, so what is held is bounded by the
// window: the parts of at most `window` requests. Pure; one thread uses it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zo::say {

// How many requests of up to 2,000 characters zo-say keeps in flight on a
// machine with `processors` processors: one for every 16 of them, as the
// service cuts such a request into up to 16 pieces (24 for espeak-ng) that
// render side by side, one worker per processor; one more whose pieces fill
// the workers while a request's last pieces finish; and one more queued, so
// that the workers never wait for zo-say to read a finished request's last
// reply and send the next. 3 up to 16 processors.
std::size_t requestWindow(long processors);

class StreamOrder {
 public:
  StreamOrder(std::size_t requests, std::size_t window);

  // The next request to send, when the window has room for it (it counts
  // as sent from then on); nullopt when all are sent or the window is full.
  std::optional<std::size_t> nextToSend();

  // Part `part` of request `request` (sent, not finished) arrived: `wav`,
  // the WAV file as the service sent it. False, keeping nothing, when it is
  // not the part that request is due next.
  bool addPart(std::size_t request, std::size_t part, std::string wav);
  // Request `request` (sent, not finished) is done, after `parts` parts.
  // False when that is not how many arrived.
  bool finish(std::size_t request, std::size_t parts);

  struct Handed {
    std::size_t request = 0;
    // The next part of `request`; nullopt once the request is handed on whole.
    std::optional<std::string> wav;
  };
  // What comes next in text order, when it is in.
  std::optional<Handed> take();

  // Whether request `request` was sent and has not finished.
  bool inFlight(std::size_t request) const;
  // The requests sent and not finished, in order.
  std::vector<std::size_t> inFlight() const;
  std::size_t finished() const { return finished_; }
  // Whether every request has been handed on whole.
  bool done() const { return current_ == requests_.size(); }
  // The bytes of the parts held: arrived and not yet taken.
  std::size_t heldBytes() const { return heldBytes_; }

 private:
  struct Request {
    std::deque<std::string> parts;  // arrived, not yet taken
    std::size_t arrived = 0;
    bool finished = false;
  };
  std::vector<Request> requests_;
  std::size_t window_;
  std::size_t sent_ = 0;
  std::size_t current_ = 0;  // the first request not yet handed on whole
  std::size_t finished_ = 0;
  std::size_t heldBytes_ = 0;
};

}  // namespace zo::say
