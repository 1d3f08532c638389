#include "service/intake/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zo::service {

namespace {
constexpr std::size_t kReadSize = 1 << 16;
// A reader that cannot get even this much waits rather than spin.
constexpr std::size_t kMinBufferBytes = 1 << 12;
constexpr auto kMemoryWait = std::chrono::milliseconds(10);
}  // namespace

LineReader::LineReader(int fd, std::size_t wholeLineBytes)
    : fd_(fd), wholeLineBytes_(std::max<std::size_t>(wholeLineBytes, 1)) {}

LineReader::~LineReader() { std::free(buffer_); }

void LineReader::handOut(LinePiece& piece, std::size_t length, bool last, std::size_t consumed) {
  piece.bytes = std::string_view(buffer_ + start_, length);
  piece.first = !inLine_;
  piece.last = last;
  inLine_ = !last;
  start_ += consumed;
  scanned_ = last ? 0 : scanned_ - std::min(scanned_, consumed);
}

// Room for the next read: half as much as is held, at least kReadSize, so that
// a line near the whole-line bound is read in few steps. next() calls fill()
// only while it holds at most wholeLineBytes_ + 1 bytes, so the buffer never
// grows past one and a half times that plus kReadSize.
bool LineReader::grow() {
  const std::size_t want = std::max(kReadSize, end_ / 2);
  if (capacity_ - end_ >= want) return true;
  for (std::size_t room = want; room >= kMinBufferBytes; room /= 2) {
    const std::size_t size = end_ + room;
    if (void* grown = std::realloc(buffer_, size)) {
      buffer_ = static_cast<char*>(grown);
      capacity_ = size;
      return true;
    }
  }
  return capacity_ > end_;
}

bool LineReader::fill() {
  // Drop what has been handed out before the buffer grows.
  if (start_ > 0) {
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  cannotGrow_ = false;
  if (!grow()) {
    if (end_ > 0) {
      // next() hands out what the buffer holds instead.
      cannotGrow_ = true;
    } else {
      std::this_thread::sleep_for(kMemoryWait);
    }
    return false;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_ + end_, capacity_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

bool LineReader::next(LinePiece& piece) {
  for (;;) {
    const char* base = buffer_ + start_;
    const std::size_t available = end_ - start_;
    const void* lf =
        available > scanned_ ? std::memchr(base + scanned_, '\n', available - scanned_) : nullptr;
    if (lf != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      const std::size_t content = length > 0 && base[length - 1] == '\r' ? length - 1 : length;
      if (content <= wholeLineBytes_) {
        handOut(piece, content, true, length + 1);
      } else {
        scanned_ = length;
        handOut(piece, wholeLineBytes_, false, wholeLineBytes_);
      }
      return true;
    }
    scanned_ = available;

    if (ended_) {
      if (available == 0) {
        if (!inLine_) return false;
        handOut(piece, 0, true, 0);
        return true;
      }
      // The last line has no line feed: a carriage return at its end stays.
      const std::size_t take = std::min(available, wholeLineBytes_);
      handOut(piece, take, take == available, take);
      return true;
    }

    // A carriage return at the end may be half of a terminator: keep it until
    // the next byte shows.
    const std::size_t holdable =
        available > 0 && base[available - 1] == '\r' ? available - 1 : available;
    const bool inPieces = inLine_ || cannotGrow_;
    if (inPieces ? holdable > 0 : holdable > wholeLineBytes_) {
      const std::size_t take = std::min(holdable, wholeLineBytes_);
      handOut(piece, take, false, take);
      return true;
    }
    fill();
  }
}

}  // namespace zo::service
