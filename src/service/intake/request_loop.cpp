/*
 * Turns parsed request lines into replies, cancellations or posted speak requests. The loop reads
 * a line's first piece, the parser pulls the rest through `more`, and dispatch acts on the variant
 * that results. Lines held whole and lines read in pieces share that dispatch, so both get the
 * same outcomes.
 */
#include "service/intake/request_loop.h"

#include <new>


namespace zo::service {

Reply voicesReply(std::int64_t id, const wire::VoiceCatalogue& catalogue) {
  ReplyArray entries;
  entries.reserve(catalogue.voices().size());
  for (const wire::SpeechVoice& voice : catalogue.voices()) {
    Reply entry;
    entry.set("id", voice.identifier)
        .set("name", voice.name)
        .set("lang", voice.language)
        .set("quality", voice.quality)
        .set("gender", voice.gender);
    entries.push_back(std::move(entry));
  }
  Reply reply;
  reply.set("id", id).set("ok", true).set("voices", std::move(entries));
  return reply;
}

Reply invalidTextReply(std::int64_t id) {
  Reply reply;
  reply.set("id", id).set("ok", false).set("error", std::string("invalid text"));
  return reply;
}

namespace {

// An alternative that none of the branches below names falls through without a reply.
void dispatch(ParsedLine parsed, const RequestLoopHooks& hooks) {
  // Building a reply or posting a request allocates; a line memory runs out
  // for goes unanswered rather than end the loop's thread.
  try {
    if (auto* voices = std::get_if<VoicesCommand>(&parsed)) {
      hooks.reply(voicesReply(voices->id, hooks.catalogue()));
    } else if (auto* cancel = std::get_if<CancelCommand>(&parsed)) {
      if (hooks.cancel) hooks.cancel(cancel->id);
    } else if (auto* invalid = std::get_if<InvalidText>(&parsed)) {
      hooks.reply(invalidTextReply(invalid->id));
    } else if (auto* markup = std::get_if<InvalidSsml>(&parsed)) {
      Reply reply;
      reply.set("id", markup->id).set("ok", false).set("error", std::string("invalid ssml"));
      hooks.reply(reply);
    } else if (auto* request = std::get_if<SpeakRequest>(&parsed)) {
      // The size is read before the move below empties the request; the hold then travels with it.
      if (hooks.inFlight != nullptr) request->hold = hooks.inFlight->charge(request->text.size());
      hooks.post(std::move(*request));
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void handleRequestLine(std::string_view line, const RequestLoopHooks& hooks) {
  dispatch(parseRequestLine(line), hooks);
}

void RequestIntake::take(const LinePiece& first, const MorePieces& more) {
  dispatch(parseRequestLine(first, more), hooks_);
}

void runRequestLoop(int fd, const RequestLoopHooks& hooks, std::size_t wholeLineBytes) {
  LineReader reader(fd, wholeLineBytes);
  RequestIntake intake(hooks);
  // Shares the reader with the loop below: pieces pulled while parsing advance it, so the next
  // read there starts a new line.
  const MorePieces more = [&reader](LinePiece& piece) { return reader.next(piece); };
  LinePiece piece;
  while (reader.next(piece)) {
    intake.take(piece, more);
    // Waiting after dispatch means the line just read is posted even when its own charge passes
    // the bound; the pause delays the next line.
    if (hooks.inFlight != nullptr) hooks.inFlight->waitForRoom(fd);
  }
}

}  // namespace zo::service
