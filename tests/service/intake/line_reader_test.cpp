#include "service/intake/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace zo::service {
namespace {

// Writes `input` into a pipe in pieces of `piece` bytes from a thread of its
// own, and closes it; the reader reads the other end.
class PipeFeed {
 public:
  PipeFeed(const std::string& input, std::size_t piece) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    writer_ = std::thread([&input, piece, fd = fds[1]] {
      for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        EXPECT_EQ(::write(fd, input.data() + at, n), static_cast<ssize_t>(n));
      }
      ::close(fd);
    });
  }
  ~PipeFeed() {
    writer_.join();
    ::close(read_);
  }
  int fd() const { return read_; }

 private:
  int read_ = -1;
  std::thread writer_;
};

// Reads `input` back as lines, joining each line's pieces, and checks how the
// pieces came: none longer than `wholeLineBytes`, a line that fits in one
// piece, first and last flags in order.
std::vector<std::string> readLines(const std::string& input, std::size_t piece,
                                   std::size_t wholeLineBytes) {
  PipeFeed feed(input, piece);
  LineReader reader(feed.fd(), wholeLineBytes);
  std::vector<std::string> lines;
  std::size_t pieces = 0;
  LinePiece p;
  while (reader.next(p)) {
    EXPECT_LE(p.bytes.size(), wholeLineBytes);
    EXPECT_EQ(p.first, pieces == 0) << "piece " << pieces << " of line " << lines.size();
    if (p.first) lines.emplace_back();
    lines.back() += p.bytes;
    ++pieces;
    if (p.last) {
      if (lines.back().size() <= wholeLineBytes) {
        EXPECT_EQ(pieces, 1u) << lines.back();
      }
      pieces = 0;
    }
  }
  EXPECT_EQ(pieces, 0u) << "the last line was not finished";
  return lines;
}

TEST(LineReader, SplitsLinesAndRemovesTerminators) {
  using Lines = std::vector<std::string>;
  static const struct {
    std::string input;
    Lines lines;
  } kCases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
      {"last\r", {"last\r"}},
      {"abcdef\r\nghijk\r\r\nlmnop\r", {"abcdef", "ghijk\r", "lmnop\r"}},
      {"\r\r\r\r\n\r\r\r", {"\r\r\r", "\r\r\r"}},
  };
  for (const auto& c : kCases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      for (std::size_t whole :
           {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{1} << 20}) {
        EXPECT_EQ(readLines(c.input, piece, whole), c.lines)
            << "input: " << ::testing::PrintToString(c.input) << " piece " << piece << " whole "
            << whole;
      }
    }
  }
}

TEST(LineReader, LinesOfAnyLength) {
  const std::string big(4u << 20, 'x');
  const std::string input = "short\n" + big + "\r\n" + "after\n" + big;
  for (std::size_t whole : {std::size_t{1} << 16, std::size_t{1} << 20, std::size_t{32} << 20}) {
    std::vector<std::string> lines = readLines(input, 1 << 16, whole);
    ASSERT_EQ(lines.size(), 4u) << whole;
    EXPECT_EQ(lines[0], "short");
    EXPECT_TRUE(lines[1] == big) << whole;
    EXPECT_EQ(lines[2], "after");
    EXPECT_TRUE(lines[3] == big) << whole;
  }
}

TEST(LineReader, HoldsLittleMoreThanTheWholeLineBoundWithoutLineFeeds) {
  // 16 MB with no line feed at all, then one short line: the buffer never
  // holds much more than the bound, however long the line runs.
  constexpr std::size_t kWhole = 1 << 20;
  const std::string input = std::string(16u << 20, 'x') + "\nnext\n";
  PipeFeed feed(input, 1 << 20);
  LineReader reader(feed.fd(), kWhole);
  std::size_t longest = 0;
  std::size_t total = 0;
  std::size_t largestBuffer = 0;
  LinePiece piece;
  std::vector<std::string> shortLines;
  while (reader.next(piece)) {
    largestBuffer = std::max(largestBuffer, reader.bufferBytes());
    if (piece.first && piece.last) {
      shortLines.emplace_back(piece.bytes);
      continue;
    }
    total += piece.bytes.size();
    longest = std::max(longest, piece.bytes.size());
  }
  EXPECT_EQ(total, 16u << 20);
  EXPECT_EQ(longest, kWhole);
  EXPECT_EQ(shortLines, std::vector<std::string>{"next"});
  EXPECT_LE(largestBuffer, kWhole + kWhole / 2 + (64 << 10))
      << "bytes held for a line that never ends";
}

}  // namespace
}  // namespace zo::service
