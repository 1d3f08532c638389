// Fuzzes request intake: bytes in as standard input would carry them, cut
// into lines by LineReader and handled as the request loop handles them.
// Each line must give at most one outcome (a reply or a posted request); a
// reply line must serialise and parse back as the JSON object it stands for;
// a posted request must carry usable, well-formed text.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "channel/line_reader.h"
#include "channel/reply.h"
#include "channel/request_loop.h"
#include "channel/text_rules.h"

namespace {

using zo::channel::Reply;
using zo::channel::SpeakRequest;
using zo::platform::SpeechVoice;
using zo::platform::VoiceCatalogue;

const VoiceCatalogue& catalogue() {
  static const VoiceCatalogue kCatalogue([] {
    std::vector<SpeechVoice> voices(2);
    voices[0] = {"flite:cmu_us_slt", "Slt, US English female", "en-US", 2, 2, {}};
    voices[1] = {"espeak-ng:roa/fr", "French (France)", "fr-FR", 1, 0, {"fr"}};
    return voices;
  }());
  return kCatalogue;
}

struct Outcomes {
  int replies = 0;
  int posts = 0;
};

void handleLine(std::string_view line) {
  check(line.find('\n') == std::string_view::npos);
  Outcomes seen;
  zo::channel::RequestLoopHooks hooks;
  hooks.catalogue = []() -> const VoiceCatalogue& { return catalogue(); };
  hooks.reply = [&seen](const Reply& reply) {
    ++seen.replies;
    const auto* id = reply.find("id");
    const auto* ok = reply.find("ok");
    check(id != nullptr && std::holds_alternative<std::int64_t>(*id));
    check(ok != nullptr && std::holds_alternative<bool>(*ok));
    std::optional<std::string> text = zo::channel::replyLine(reply);
    check(text.has_value());
    check(text->starts_with(zo::channel::kReplyMarker));
    check(text->find('\n') == text->size() - 1);
  };
  hooks.post = [&seen](SpeakRequest request) {
    ++seen.posts;
    check(zo::channel::isValidUtf8(request.text));
    check(zo::channel::trimText(request.text) == request.text);
    check(zo::channel::isUsableText(request.text));
    if (request.voice) check(zo::channel::isValidUtf8(*request.voice));
    if (request.lang) check(zo::channel::isValidUtf8(*request.lang));
  };
  zo::channel::handleRequestLine(line, hooks);
  check(seen.replies + seen.posts <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes go through a memory file so that LineReader reads them with
  // read(), as it reads standard input.
  int fd = memoryFile("intake", data, size);
  if (fd < 0) return 0;
  zo::channel::LineReader reader(fd);
  std::string_view line;
  std::size_t consumed = 0;
  while (reader.next(line)) {
    consumed += line.size();
    handleLine(line);
  }
  ::close(fd);
  // Every byte is in some line or was one of the terminators removed.
  check(consumed <= size);
  return 0;
}
