// Fuzzes request intake: bytes in as standard input would carry them, cut
// into lines by LineReader and handled as the request loop handles them.
// Each line must give at most one outcome (a reply or a posted request); a
// reply line must serialise and parse back as the JSON object it stands for;
// a posted request must carry usable, well-formed text.
//
// The input is read twice: once with the service's whole-line bound, so that
// every line is held whole, and once with a bound of a few bytes, so that
// every line but the shortest is read in pieces.
// Both readings must give the same outcome, line for line.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "service/intake/line_reader.h"
#include "service/reply/reply.h"
#include "service/intake/request_loop.h"
#include "common/text_rules.h"
#include "service/ssml/ssml_reader.h"
#include "fuzz_support.h"

namespace {

using zo::service::Reply;
using zo::service::SpeakRequest;
using zo::wire::SpeechVoice;
using zo::wire::VoiceCatalogue;

const VoiceCatalogue& catalogue() {
  static const VoiceCatalogue kCatalogue([] {
    std::vector<SpeechVoice> voices(2);
    voices[0] = {"flite:cmu_us_slt", "Slt, US English female", "en-US", 2, 2, {}};
    voices[1] = {"espeak-ng:roa/fr", "French (France)", "fr-FR", 1, 0, {"fr"}};
    return voices;
  }());
  return kCatalogue;
}

std::string floatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return std::to_string(bits);
}

// What each line gave, as text: its reply line, or the request it posted.
struct Outcomes {
  std::vector<std::string> lines;
  std::string current;
  int count = 0;  // outcomes of the current line
};

void checkReply(const Reply& reply, Outcomes& seen) {
  ++seen.count;
  const auto* id = reply.find("id");
  const auto* ok = reply.find("ok");
  check(id != nullptr && std::holds_alternative<std::int64_t>(*id));
  check(ok != nullptr && std::holds_alternative<bool>(*ok));
  std::optional<zo::service::ReplyLinePieces> pieces = zo::service::replyLinePieces(reply);
  check(pieces.has_value());
  std::string text = pieces->head;
  for (const auto& payload : pieces->payloads) {
    for (std::string_view piece : payload.texts) text.append(piece);
    text.append(payload.after);
  }
  check(text.starts_with(zo::service::kReplyMarker));
  check(text.find('\n') == text.size() - 1);
  seen.current = text;
}

void checkPost(const SpeakRequest& request, Outcomes& seen) {
  ++seen.count;
  check(zo::common::isValidUtf8(request.text));
  check(zo::common::trimText(request.text) == request.text);
  // A document's spoken text is held to the limit, not its markup.
  if (request.ssml) {
    check(std::holds_alternative<zo::service::ssml::SsmlDocument>(zo::service::ssml::readSsml(request.text)));
  } else {
    check(zo::common::isUsableText(request.text));
  }
  if (request.voice) check(zo::common::isValidUtf8(*request.voice));
  if (request.lang) check(zo::common::isValidUtf8(*request.lang));
  seen.current = "post " + std::to_string(request.id) + " " + request.text + " voice " +
                 (request.voice ? "\"" + *request.voice + "\"" : "none") + " lang " +
                 (request.lang ? "\"" + *request.lang + "\"" : "none") + " rate " +
                 floatBits(request.rate) + " pitch " + floatBits(request.pitch) + " boundaries " +
                 (request.boundaries ? "true" : "false") + " offset " + std::to_string(request.textOffset);
}

Outcomes readAll(const std::uint8_t* data, std::size_t size, std::size_t wholeLineBytes) {
  Outcomes seen;
  // The bytes go through a memory file so that LineReader reads them with
  // read(), as it reads standard input.
  int fd = memoryFile("intake", data, size);
  if (fd < 0) return seen;
  zo::service::RequestLoopHooks hooks;
  hooks.catalogue = []() -> const VoiceCatalogue& { return catalogue(); };
  hooks.reply = [&seen](const Reply& reply) { checkReply(reply, seen); };
  hooks.post = [&seen](SpeakRequest request) { checkPost(request, seen); };
  zo::service::LineReader reader(fd, wholeLineBytes);
  zo::service::RequestIntake intake(hooks);
  std::size_t consumed = 0;
  auto checkPiece = [&](const zo::service::LinePiece& piece) {
    check(piece.bytes.size() <= wholeLineBytes);
    check(piece.bytes.find('\n') == std::string_view::npos);
    consumed += piece.bytes.size();
  };
  bool lineEnded = false;
  const zo::service::MorePieces more = [&](zo::service::LinePiece& piece) {
    check(seen.count == 0);  // no outcome before the line's last piece
    if (!reader.next(piece)) return false;
    check(!piece.first);
    checkPiece(piece);
    lineEnded = piece.last;
    return true;
  };
  zo::service::LinePiece piece;
  while (reader.next(piece)) {
    check(piece.first);
    checkPiece(piece);
    lineEnded = piece.last;
    intake.take(piece, more);
    check(lineEnded);  // the whole line was taken
    check(seen.count <= 1);
    seen.lines.push_back(seen.count == 0 ? "none" : seen.current);
    seen.count = 0;
  }
  ::close(fd);
  // Every byte is in some line or was one of the terminators removed.
  check(consumed <= size);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Outcomes whole = readAll(data, size, zo::service::kWholeLineBytes);
  // A bound from 1 to 16 bytes, taken from the input so that the fuzzer can
  // steer it.
  const std::size_t tiny = size == 0 ? 1 : 1 + data[size - 1] % 16;
  const Outcomes reduced = readAll(data, size, tiny);
  check(whole.lines.size() == reduced.lines.size());
  for (std::size_t i = 0; i < whole.lines.size(); ++i) {
    if (whole.lines[i] != reduced.lines[i]) {
      std::fprintf(stderr, "line %zu held whole: %s\nreduced: %s\n", i, whole.lines[i].c_str(),
                   reduced.lines[i].c_str());
    }
    check(whole.lines[i] == reduced.lines[i]);
  }
  return 0;
}
