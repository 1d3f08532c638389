#include "service/intake/repaired_line.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace zo::service {
namespace {

// The first byte from `p` on that a string cannot pass over unread: '"',
// '\' or a control character. Eight bytes at a time, since ignored members
// may be hundreds of megabytes long.
const char* stringStop(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // A byte is zero in `quote` or `backslash`, or below 0x20 in `w`.
    const std::uint64_t found =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
    if (found & kHighs) break;
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return p;
}

}  // namespace

void RepairedLine::skipInString() {
  while (outAt_ == out_.size() && carry_.empty() && !ended_) {
    const char* p = piece_.data() + at_;
    const char* end = piece_.data() + piece_.size();
    at_ = static_cast<std::size_t>(stringStop(p, end) - piece_.data());
    if (at_ < piece_.size() || !nextPiece()) return;
  }
}

void RepairedLine::drain() {
  while (!last_ && nextPiece()) at_ = piece_.size();
}

// Moves to the next piece that holds a byte: an empty one (a read that
// ended just at a piece's end) has nothing to read, and reading on as if it
// had would run past it.
bool RepairedLine::nextPiece() {
  for (;;) {
    if (last_) {
      ended_ = true;
      return false;
    }
    LinePiece piece;
    if (!more_(piece)) {
      last_ = ended_ = true;
      return false;
    }
    piece_ = piece.bytes;
    at_ = 0;
    last_ = piece.last;
    if (!piece_.empty()) return true;
  }
}

char RepairedLine::decode() {
  out_.clear();
  outAt_ = 0;
  const unsigned char* p;
  const unsigned char* end;
  if (carry_.empty() && (piece_.size() - at_ >= 4 || last_)) {
    p = reinterpret_cast<const unsigned char*>(piece_.data()) + at_;
    end = reinterpret_cast<const unsigned char*>(piece_.data() + piece_.size());
  } else {
    while (carry_.size() < 4 && (at_ < piece_.size() || nextPiece())) carry_ += piece_[at_++];
    ended_ = false;  // the carried bytes come first
    if (carry_.empty()) {
      ended_ = true;
      return '\0';
    }
    p = reinterpret_cast<const unsigned char*>(carry_.data());
    end = p + carry_.size();
  }
  if (*p == 0) {
    sawNul_ = ended_ = true;
    return '\0';
  }
  const common::Utf8Sequence s = common::decodeUtf8(p, end);
  if (s.wellFormed) {
    out_.assign(reinterpret_cast<const char*>(p), s.length);
  } else {
    out_ = "\xEF\xBF\xBD";
  }
  if (!carry_.empty()) {
    carry_.erase(0, s.length);
  } else {
    at_ += s.length;
  }
  return out_[0];
}

}  // namespace zo::service
