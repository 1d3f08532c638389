// Test helper: a reply's whole line in one string, as emit writes it piece
// by piece.
#pragma once

#include <optional>
#include <string>

#include "service/reply/reply.h"

namespace zo::service {

// The line replyLinePieces gives, joined; nullopt where it gives none.
inline std::optional<std::string> replyLine(const Reply& reply) {
  std::optional<ReplyLinePieces> pieces = replyLinePieces(reply);
  if (!pieces) return std::nullopt;
  std::string line = std::move(pieces->head);
  for (const ReplyLinePieces::Payload& payload : pieces->payloads) {
    for (std::string_view text : payload.texts) line.append(text);
    line.append(payload.after);
  }
  return line;
}

}  // namespace zo::service
