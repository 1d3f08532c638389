// Reads standard input (or any descriptor) line by line.
//
// A line is everything up to the next line feed; a last line without one is
// still a line. There is no length limit. The line feed, and a carriage
// return directly before it, are removed. Used by one thread.
#pragma once

#include <string>
#include <string_view>

namespace zo::channel {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or false at end of input (or a read error) with nothing left.
  // The view stays valid until the next call.
  bool next(std::string_view& line);

 private:
  bool fill();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool ended_ = false;
};

}  // namespace zo::channel
