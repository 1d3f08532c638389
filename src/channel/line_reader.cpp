/*
 * Bytes read gather in one buffer, and next returns views into it, calling fill only when the
 * unread part holds no line feed. Because fill shifts and may reallocate that buffer, a view
 * cannot outlive the following call.
 */
#include "channel/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zo::channel {

namespace {
constexpr std::size_t kReadSize = 1 << 16;
}

bool LineReader::fill() {
  if (ended_) return false;
  // Drop what has been handed out before the buffer grows.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  std::size_t used = buffer_.size();
  // Growing by half keeps the copying for a long line proportional to its length: 200000 bytes
  // held make room for 100000 more.
  buffer_.resize(used + std::max(kReadSize, used / 2));
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data() + used, buffer_.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buffer_.resize(used);
      ended_ = true;
      return false;
    }
    buffer_.resize(used + static_cast<std::size_t>(n));
    return true;
  }
}

bool LineReader::next(std::string_view& line) {
  for (;;) {
    const char* base = buffer_.data() + start_;
    std::size_t available = buffer_.size() - start_;
    const void* lf = std::memchr(base + scanned_, '\n', available - scanned_);
    if (lf != nullptr) {
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      start_ += length + 1;
      scanned_ = 0;
      // start_ is already past the line feed, so "ab\r\n" advances it by 4 and yields length 2.
      if (length > 0 && base[length - 1] == '\r') --length;
      line = std::string_view(base, length);
      return true;
    }
    // Relative to start_, so it stays correct when fill shifts the bytes.
    scanned_ = available;
    if (!fill()) {
      if (buffer_.size() == start_) return false;
      // The last line has no line feed.
      line = std::string_view(buffer_.data() + start_, buffer_.size() - start_);
      start_ = buffer_.size();
      scanned_ = 0;
      return true;
    }
  }
}

}  // namespace zo::channel
