// Reads standard input (or any descriptor) line by line, in bounded memory.
//
// A line is everything up to the next line feed; a last line without one is
// still a line. The line feed, and a carriage return directly before it, are
// removed. A line of at most `wholeLineBytes` bytes is handed out whole, in
// one piece; a longer one in several pieces of at most `wholeLineBytes` bytes
// each, in order, so that the reader never holds much more than
// `wholeLineBytes` however long a line runs (also when no line feed ever
// comes). Lines themselves have no length limit. Used by one thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zo::service {

struct LinePiece {
  std::string_view bytes;
  bool first = false;  // the line starts with these bytes
  bool last = false;   // and ends with them; a whole line is both first and last
};

class LineReader {
 public:
  // `wholeLineBytes` is at least 1.
  LineReader(int fd, std::size_t wholeLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next piece, or false at end of input (or a read error) with nothing
  // left. The bytes stay valid until the next call. A line that ends when
  // input ends after some pieces have gone out ends with an empty last piece.
  //
  // When memory runs out the reader does not fail: a line it cannot grow its
  // buffer for goes out in pieces of what the buffer holds, and when not even
  // a small buffer can be had it waits for memory to come back.
  bool next(LinePiece& piece);

  // The bytes of buffer the reader holds now (for tests of its bound).
  std::size_t bufferBytes() const { return capacity_; }

 private:
  bool fill();
  bool grow();
  void handOut(LinePiece& piece, std::size_t length, bool last, std::size_t consumed);

  int fd_;
  std::size_t wholeLineBytes_;
  char* buffer_ = nullptr;  // malloc'd, so that growing it needs no zero-filling
  std::size_t capacity_ = 0;
  std::size_t end_ = 0;      // bytes read into the buffer
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool inLine_ = false;      // pieces of the current line have gone out
  bool cannotGrow_ = false;  // the last attempt to grow the buffer failed
  bool ended_ = false;
};

}  // namespace zo::service
