// The request loop: reads request lines in order and dispatches each one.
//
// It answers a voices command and a speak request with unusable text itself,
// through the reply function, and hands every valid speak request to
// `post` without waiting for it. It returns at end of input (the caller then
// ends the process). Runs on one thread of its own.
//
// A line of at most kWholeLineBytes bytes is held whole; a longer one is read
// in pieces. Either way parseRequestLine reads it as it comes, keeping only
// the few members a request uses, so that what the loop holds for one line
// stays within a few megabytes however long the line is; a text too long to
// be usable is not kept, and the line is still answered "invalid text" with
// its id. No exception leaves the loop: a line that memory runs out for gets
// no reply, and the loop goes on with the next. With `inFlight` among the
// hooks, reading pauses while the requests posted and not yet answered hold
// more than its bound (texts_in_flight.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "service/intake/line_reader.h"
#include "service/intake/request_parser.h"
#include "service/reply/reply.h"
#include "service/intake/speak_request.h"
#include "service/intake/texts_in_flight.h"
#include "wire/speech_voice.h"

namespace zo::service {

struct RequestLoopHooks {
  std::function<const wire::VoiceCatalogue&()> catalogue;
  std::function<void(SpeakRequest)> post;
  std::function<void(const Reply&)> reply;
  // When given (it outlives the loop): each speak request is charged there
  // before it is posted (SpeakRequest::hold), and no further line is read
  // while the charges pass its bound.
  TextsInFlight* inFlight = nullptr;
  // Stops the speak requests with the id, or every one (nullopt); a cancel
  // line is dropped without it.
  std::function<void(std::optional<std::int64_t>)> cancel;
};

// The longest line held whole. The longest text an accepted request can carry
// takes 744,000 bytes of JSON: kMaxUsableTextBytes of UTF-8, every code point
// written as \u escapes (12 bytes for a 4-byte code point, 6 for one of 1 to
// 3 bytes: at most three times its UTF-8). A mebibyte holds that with room
// for the other members, so every ordinary request, however it is escaped,
// takes the direct path, and a line held whole costs a few megabytes at most
// (the buffer, its UTF-8 repair, the parser's copy of the text).
inline constexpr std::size_t kWholeLineBytes = 1024 * 1024;

void runRequestLoop(int fd, const RequestLoopHooks& hooks,
                    std::size_t wholeLineBytes = kWholeLineBytes);

// One line, without its terminator, handled as the loop handles a line held
// whole. Never throws (memory running out drops the line's outcome).
void handleRequestLine(std::string_view line, const RequestLoopHooks& hooks);

// The loop's handling of what LineReader hands out: `first` is the first
// piece of a line, and the rest of a long line is taken from `more` as it is
// read; the line's outcome comes once its last piece has. Used by one
// thread; never throws.
class RequestIntake {
 public:
  explicit RequestIntake(const RequestLoopHooks& hooks) : hooks_(hooks) {}
  void take(const LinePiece& first, const MorePieces& more);

 private:
  const RequestLoopHooks& hooks_;
};

// {"id":7,"ok":true,"voices":[{"id":"flite:cmu_us_slt","name":...,"lang":"en-US","quality":2,"gender":2},...]}
Reply voicesReply(std::int64_t id, const wire::VoiceCatalogue& catalogue);

// {"id":7,"ok":false,"error":"invalid text"}
Reply invalidTextReply(std::int64_t id);

}  // namespace zo::service
