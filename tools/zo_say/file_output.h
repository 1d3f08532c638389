// Writing a file whole or not at all.
//
// zo-say writes its WAV as the audio comes and its subtitles once they are
// complete; a run that fails or is stopped part-way (a full disk, a file
// size limit, Ctrl-C) must leave the file as it was, not cut short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zo::say {

// A file written bit by bit into a new file beside `path` (same directory,
// so that the rename cannot cross file systems; hidden, named
// .NAME.zo-say-PID-N; created with mode 0666 less the umask, as any new
// file), put in its place by commit() once every byte is in; discard(), or
// the destructor before commit, removes it and leaves `path` as it was. A
// `path` that names a symbolic link replaces the file the link points to;
// one that names something other than a regular file (a device such as
// /dev/null, a FIFO) cannot be replaced and is written in place. Not
// thread-safe. Every failure is strerror's text.
class PendingFile {
 public:
  static std::variant<PendingFile, std::string> open(const std::string& path);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();

  // Appends `bytes`; why not, or empty.
  std::string write(std::string_view bytes);
  // Whether writeAt can go back over what was written (false for a FIFO or
  // a device written in place).
  bool canSeek() const { return seekable_; }
  // Writes `bytes` over the file from `offset`; only when canSeek().
  std::string writeAt(std::uint64_t offset, std::string_view bytes);
  // Every byte on the disk, the file closed and renamed over `path`; why
  // not, or empty. After a failure the new file is removed.
  std::string commit();
  // Closes and removes the new file; nothing when committed already.
  void discard();

 private:
  PendingFile() = default;
  int fd_ = -1;
  std::string target_;
  std::string temporary_;  // empty when written in place
  bool seekable_ = false;
};

// Makes `bytes` the content of `path`, through a PendingFile: on failure
// `path` is left as it was. Gives why the file could not be written
// (strerror's text), or empty.
std::string replaceFile(const std::string& path, std::string_view bytes);

}  // namespace zo::say
