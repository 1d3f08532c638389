// A request line as its reader takes it: the bytes of the line, read from
// the pieces LineReader hands out, with UTF-8 repaired as
// common::repairUtf8 repairs it.
//
// Used by one thread; holds a few bytes besides the current piece.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "service/intake/line_reader.h"

namespace zo::service {

// Hands out the next piece of the line being read, as LineReader::next does;
// false when input has ended.
using MorePieces = std::function<bool(LinePiece&)>;

// The bytes of one line, from its pieces, as UTF-8 repair gives them: each
// ill-formed subpart as U+FFFD (common::decodeUtf8), also where a sequence
// spans two pieces. The end of the line, and a raw NUL byte (never part of
// valid JSON; RapidJSON would take it for the end of its input), read as
// '\0'; the NUL also marks the line unusable. `first` is the line's first
// piece; `more` gives the rest and must outlive the RepairedLine.
class RepairedLine {
 public:
  RepairedLine(const LinePiece& first, const MorePieces& more)
      : piece_(first.bytes), last_(first.last), more_(more) {}

  char peek() {
    if (outAt_ < out_.size()) return out_[outAt_];
    if (ended_) return '\0';
    if (carry_.empty()) {
      if (at_ == piece_.size() && !nextPiece()) return '\0';
      const auto c = static_cast<unsigned char>(piece_[at_]);
      if (c != 0 && c < 0x80) return static_cast<char>(c);
    }
    return decode();
  }

  // Passes the byte peek() has just given, which was not '\0'.
  void take() {
    if (outAt_ < out_.size()) {
      ++outAt_;
    } else {
      ++at_;
    }
  }

  // The run of raw bytes from here on, within the current piece, for which
  // `wanted` holds (ASCII ones only: repair leaves them as they are), now
  // passed; empty when the next byte is not one.
  template <typename Wanted>
  std::string_view takeRun(Wanted wanted) {
    if (outAt_ < out_.size() || !carry_.empty() || ended_) return {};
    if (at_ == piece_.size() && !nextPiece()) return {};
    const std::size_t from = at_;
    while (at_ < piece_.size() && wanted(piece_[at_])) ++at_;
    return piece_.substr(from, at_ - from);
  }

  // Passes over bytes inside a string that is not kept, up to the next one
  // that could end the string or an escape ('"', '\' or a control byte):
  // what repair would make of them does not matter.
  void skipInString();

  // Takes the rest of the line from `more`.
  void drain();

  bool sawNul() const { return sawNul_; }

 private:
  bool nextPiece();

  // The next byte out of what is left: a NUL, or the first byte of the next
  // sequence repaired (out_), decoded from up to four raw bytes gathered in
  // carry_ across pieces when this one ends too soon.
  char decode();

  std::string_view piece_;
  std::size_t at_ = 0;
  bool last_;
  const MorePieces& more_;
  std::string carry_;  // raw bytes taken from the pieces, to be read first
  std::string out_;    // one repaired sequence, handed out from outAt_
  std::size_t outAt_ = 0;
  bool ended_ = false;
  bool sawNul_ = false;
};

}  // namespace zo::service
