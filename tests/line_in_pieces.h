// Test helper: a line handed out in pieces of `piece` bytes, as LineReader
// hands out a line too long to hold whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "service/intake/repaired_line.h"

namespace zo::service {

// Calls read(first, more) with the line's first piece and a MorePieces that
// hands out the rest; gives what `read` gives. With `empties`, an empty piece
// comes before each of the rest and the line ends with an empty last piece,
// as a read that stops just at a piece's end hands them out.
template <typename Read>
auto readInPieces(std::string_view line, std::size_t piece, Read read, bool empties = false) {
  std::size_t at = std::min(piece, line.size());
  bool emptyNext = empties;
  const MorePieces more = [&](LinePiece& next) {
    if (emptyNext || (empties && at >= line.size())) {
      emptyNext = false;
      next = {std::string_view(), false, at >= line.size()};
      return true;
    }
    emptyNext = empties;
    next = {line.substr(at, piece), false, !empties && at + piece >= line.size()};
    at += piece;
    return true;
  };
  return read(LinePiece{line.substr(0, piece), true, piece >= line.size()}, more);
}

}  // namespace zo::service
