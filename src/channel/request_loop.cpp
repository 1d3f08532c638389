/*
 * Each line read from the descriptor is parsed, then answered through the hooks on the calling
 * thread. A voices command or invalid text gets its reply at once, while a speak request is moved
 * to the post hook. A line that parses to anything else gets no reply, and the loop returns once
 * the reader has no more lines.
 */
#include "channel/request_loop.h"

#include "channel/line_reader.h"
#include "channel/request_parser.h"

namespace zo::channel {

// Entries keep the catalogue's order; an empty catalogue still gives ok true, with an empty array.
Reply voicesReply(std::int64_t id, const platform::VoiceCatalogue& catalogue) {
  ReplyArray entries;
  entries.reserve(catalogue.voices().size());
  for (const platform::SpeechVoice& voice : catalogue.voices()) {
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

void handleRequestLine(std::string_view line, const RequestLoopHooks& hooks) {
  ParsedLine parsed = parseRequestLine(line);
  if (auto* voices = std::get_if<VoicesCommand>(&parsed)) {
    hooks.reply(voicesReply(voices->id, hooks.catalogue()));
  } else if (auto* invalid = std::get_if<InvalidText>(&parsed)) {
    hooks.reply(invalidTextReply(invalid->id));
  } else if (auto* request = std::get_if<SpeakRequest>(&parsed)) {
    hooks.post(std::move(*request));
  }
}

void runRequestLoop(int fd, const RequestLoopHooks& hooks) {
  LineReader reader(fd);
  std::string_view line;
  while (reader.next(line)) handleRequestLine(line, hooks);
}

}  // namespace zo::channel
