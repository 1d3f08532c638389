/*
 * Checks that LineReader gives back the same lines however the input is cut up on its way through
 * a pipe. A helper writes the input from a second thread while the test's thread reads to the end
 * and copies each line; the tests then compare the results for small edge cases and for very long
 * lines.
 */
#include "channel/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace zo::channel {
namespace {

// Feeds `input` through a pipe in pieces of `piece` bytes and reads it back.
std::vector<std::string> readLines(const std::string& input, std::size_t piece) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds a limited amount, so writing a large input on the reading thread would block
  // forever with nobody draining it.
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      std::size_t n = std::min(piece, input.size() - at);
      EXPECT_EQ(::write(fds[1], input.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) lines.emplace_back(line);
  // Only after the reading loop: joining earlier could wait on a writer blocked by a full pipe.
  writer.join();
  ::close(fds[0]);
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
  };
  for (const auto& c : kCases) {
    // Pieces of one byte put "\r" and "\n" in separate writes, so a terminator may be split
    // between reads.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      EXPECT_EQ(readLines(c.input, piece), c.lines) << "input: " << c.input << " piece " << piece;
    }
  }
}

TEST(LineReader, LinesOfAnyLength) {
  std::string big(10u << 20, 'x');
  std::string input = "short\n" + big + "\r\n" + "after\n" + big;
  std::vector<std::string> lines = readLines(input, 1 << 16);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "short");
  EXPECT_EQ(lines[1], big);
  EXPECT_EQ(lines[2], "after");
  EXPECT_EQ(lines[3], big);
}

}  // namespace
}  // namespace zo::channel
