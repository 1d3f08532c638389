/*
 * Writes a file through a temporary sibling that a rename puts in place, or straight into the
 * target when that is not a regular file. open() chooses between the two, and an empty temporary_
 * tells commit() and discard() that the target itself was written. Both of them close the
 * descriptor and set it to -1, after which write() and writeAt() give an error. The destructor
 * calls discard(), so a file dropped before commit() takes its temporary with it.
 */
#include "file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zo::say {
namespace {

// Writes all of `bytes` to `fd`; false with errno set when a write fails.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errorText(int error) { return std::strerror(error); }

// The file `path` stands for: through a symbolic link to where it points,
// when the link resolves.
std::string targetOf(const std::string& path) {
  struct stat link {};
  // A link that does not resolve is kept as the path, so the rename then replaces the link itself.
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace

std::variant<PendingFile, std::string> PendingFile::open(const std::string& path) {
  PendingFile file;
  file.target_ = targetOf(path);
  struct stat existing {};
  // When stat fails, usually because nothing is there yet, the temporary is used as for a regular
  // file.
  if (::stat(file.target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    file.fd_ = ::open(file.target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (file.fd_ < 0) return errorText(errno);
    file.seekable_ = ::lseek(file.fd_, 0, SEEK_CUR) >= 0;
    return file;
  }
  // .NAME.zo-say-PID-N beside the file: hidden, and never one that exists.
  const std::size_t slash = file.target_.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : file.target_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? file.target_ : file.target_.substr(slash + 1);
  for (int attempt = 0; file.fd_ < 0; ++attempt) {
    file.temporary_ = directory + "." + name + ".zo-say-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    file.fd_ = ::open(file.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd_ < 0 && (errno != EEXIST || attempt == 100)) {
      // Cleared so that the destructor does not unlink a file that this object did not create.
      file.temporary_.clear();
      return errorText(errno);
    }
  }
  file.seekable_ = true;
  return file;
}

// The moved-from object must end with no descriptor and no temporary name, or its destructor would
// close and remove the file now owned here. A plain move need not leave a string empty, hence the
// exchange.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      seekable_(other.seekable_) {}

PendingFile::~PendingFile() { discard(); }

std::string PendingFile::write(std::string_view bytes) {
  if (fd_ < 0) return errorText(EBADF);
  return writeAll(fd_, bytes) ? std::string() : errorText(errno);
}

std::string PendingFile::writeAt(std::uint64_t offset, std::string_view bytes) {
  if (fd_ < 0 || !seekable_) return errorText(ESPIPE);
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorText(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::string PendingFile::commit() {
  if (fd_ < 0) return errorText(EBADF);
  // Every byte on the disk and the file closed before it takes the name: a
  // file system that is full may report it only at fsync or close.
  const bool inPlace = temporary_.empty();
  // No fsync in place: a FIFO, for one, does not support it.
  bool ok = inPlace || ::fsync(fd_) == 0;
  int error = errno;
  if (::close(std::exchange(fd_, -1)) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (inPlace) return ok ? std::string() : errorText(error);
  if (ok && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (ok) {
    temporary_.clear();
    return {};
  }
  // This may change errno, so the text comes from the saved `error`.
  discard();
  return errorText(error);
}

void PendingFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporary_.empty()) ::unlink(std::exchange(temporary_, {}).c_str());
}

std::string replaceFile(const std::string& path, std::string_view bytes) {
  auto opened = PendingFile::open(path);
  if (auto* problem = std::get_if<std::string>(&opened)) return *problem;
  PendingFile& file = std::get<PendingFile>(opened);
  // An early return destroys `opened`, which removes the temporary.
  if (std::string problem = file.write(bytes); !problem.empty()) return problem;
  return file.commit();
}

}  // namespace zo::say
