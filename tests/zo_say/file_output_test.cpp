/*
 * Checks that written bytes appear under the output path only after a commit, and that abandoning
 * them leaves what was there before. The fixture gives each test an empty temporary directory,
 * whose listing shows both the target and the file being written beside it. A table runs commit,
 * discard and plain destruction, with and without an existing file. Two further tests cover a
 * device path and a path that cannot be opened.
 */
#include "file_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace zo::say {
namespace {

namespace fs = std::filesystem;

class PendingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zo-pending-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern names the real directory only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename());
    // directory_iterator gives no fixed order, and the tests compare against an ordered list.
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
  }
  fs::path dir_;
};

TEST_F(PendingFileTest, TakesThePathOnlyWhenCommitted) {
  enum class End { kCommit, kDiscard, kDestroy };
  static const struct {
    const char* what;
    bool existing;
    End end;
    std::vector<std::string> names;
    std::string content;
  } kCases[] = {
      {"committed, new", false, End::kCommit, {"out.wav"}, "HEADbody"},
      {"committed over a file", true, End::kCommit, {"out.wav"}, "HEADbody"},
      {"discarded, new", false, End::kDiscard, {}, ""},
      {"discarded, over a file", true, End::kDiscard, {"out.wav"}, "old"},
      {"destroyed, new", false, End::kDestroy, {}, ""},
      {"destroyed, over a file", true, End::kDestroy, {"out.wav"}, "old"},
  };
  for (const auto& c : kCases) {
    // The cases share one directory, so a file left by the case before has to go first.
    fs::remove(dir_ / "out.wav");
    if (c.existing) std::ofstream(dir_ / "out.wav") << "old";
    {
      auto opened = PendingFile::open((dir_ / "out.wav").string());
      ASSERT_TRUE(std::holds_alternative<PendingFile>(opened)) << c.what;
      PendingFile& file = std::get<PendingFile>(opened);
      ASSERT_TRUE(file.canSeek()) << c.what;
      // The four dots hold the place of a header that writeAt fills in at offset 0 below, giving
      // "HEADbody".
      EXPECT_EQ(file.write("....body"), "") << c.what;
      EXPECT_EQ(names().size(), c.existing ? 2u : 1u) << c.what << ": the new file is beside the old one";
      EXPECT_EQ(file.writeAt(0, "HEAD"), "") << c.what;
      if (c.end == End::kCommit) {
        EXPECT_EQ(file.commit(), "") << c.what;
      } else if (c.end == End::kDiscard) {
        file.discard();
      }
    }
    // Listed after the inner scope has closed, so the kDestroy cases have run the destructor and a
    // leftover file would show up here.
    EXPECT_EQ(names(), c.names) << c.what;
    if (!c.names.empty()) {
      EXPECT_EQ(read("out.wav"), c.content) << c.what;
    }
  }
}

TEST_F(PendingFileTest, WritesADeviceInPlace) {
  auto opened = PendingFile::open("/dev/null");
  ASSERT_TRUE(std::holds_alternative<PendingFile>(opened));
  PendingFile& file = std::get<PendingFile>(opened);
  EXPECT_EQ(file.write("bytes"), "");
  EXPECT_EQ(file.commit(), "");
  // A commit that renamed a new file over the path would leave a regular file here.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(PendingFileTest, SaysWhyItCannotOpen) {
  auto opened = PendingFile::open((dir_ / "missing" / "out.wav").string());
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "No such file or directory");
}

}  // namespace
}  // namespace zo::say
