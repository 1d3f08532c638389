// Shared by the fuzz targets: check(condition), and the fuzz input as a file
// descriptor for the code that reads with read().
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A failed check names itself on stderr, then aborts so that libFuzzer keeps
// the input.
#define check(condition)                                                          \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
      std::abort();                                                               \
    }                                                                             \
  } while (false)

// A memory file holding the input, positioned at its start; -1 when none can
// be made. The caller closes it.
inline int memoryFile(const char* name, const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}
