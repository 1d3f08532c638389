#include "service/pool/footprint_gauge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zo::service {

namespace {

// The value of the line "<field>: <n> kB" in a /proc file's text, 0 if none.
std::size_t fieldKb(const char* text, const char* field) {
  const std::size_t length = std::strlen(field);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') return std::strtoull(line + length + 1, nullptr, 10);
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return 0;
}

// The path of a process's file under the proc root: `process` is a pid or
// "self". Built in place: a reading allocates nothing.
struct ProcPath {
  ProcPath(const std::string& root, const char* process, const char* file) {
    std::snprintf(text, sizeof text, "%s/%s/%s", root.c_str(), process, file);
  }
  char text[256];
};

struct ProcessName {
  explicit ProcessName(pid_t pid) { std::snprintf(text, sizeof text, "%d", static_cast<int>(pid)); }
  char text[16];
};

// The start of a small /proc file, NUL-terminated; false when unreadable.
bool readProc(const ProcPath& path, char* buffer, std::size_t size) {
  const int fd = ::open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t used = 0;
  while (used + 1 < size) {
    const ssize_t n = ::read(fd, buffer + used, size - 1 - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[used] = '\0';
  return used > 0;
}

// VmRSS and VmHWM from the process's status: no page walk.
bool readSizes(const std::string& root, const char* process, ProcessSizes& sizes) {
  char text[4096];
  if (!readProc(ProcPath(root, process, "status"), text, sizeof text)) return false;
  sizes.peakKb = fieldKb(text, "VmHWM");
  sizes.residentKb = fieldKb(text, "VmRSS");
  // A process that has exited but is not reaped yet has no sizes left.
  return sizes.residentKb != 0;
}

// Pss from the process's smaps_rollup, which walks its page tables; 0 when
// unreadable.
std::size_t readPssKb(const std::string& root, const char* process) {
  char text[4096];
  if (!readProc(ProcPath(root, process, "smaps_rollup"), text, sizeof text)) return 0;
  return fieldKb(text, "Pss");
}

// Writing 5 to clear_refs resets the process's peak (VmHWM) to its resident
// size.
void resetPeak(const std::string& root, const char* process) {
  const int fd = ::open(ProcPath(root, process, "clear_refs").text, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
}

std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

std::size_t footprintOf(std::size_t pssKb, const ProcessSizes& sizes) {
  return pssKb + (sizes.peakKb > sizes.residentKb ? sizes.peakKb - sizes.residentKb : 0);
}

}  // namespace

bool WorkerGauge::glance(pid_t worker) {
  glanced_.clear();
  if (!last_.empty() && last_.front().sizes.pid != worker) {
    last_.clear();
    voices_.clear();
  }
  try {
    ProcessSizes sizes;
    sizes.pid = worker;
    const ProcessName name(worker);
    if (!readSizes(root_, name.text, sizes)) return false;
    glanced_.push_back(sizes);
    // The worker forks from its main thread, whose task id is its pid.
    char file[64];
    std::snprintf(file, sizeof file, "task/%s/children", name.text);
    char text[4096];
    if (!readProc(ProcPath(root_, name.text, file), text, sizeof text)) return true;
    for (char* at = text; *at != '\0';) {
      char* end = nullptr;
      const long child = std::strtol(at, &end, 10);
      if (end == at) break;
      at = end;
      sizes.pid = static_cast<pid_t>(child);
      if (child > 0 && readSizes(root_, ProcessName(sizes.pid).text, sizes)) glanced_.push_back(sizes);
    }
    return true;
  } catch (const std::bad_alloc&) {
    // No reading rather than a failed rendering.
    glanced_.clear();
    return false;
  }
}

std::size_t WorkerGauge::footprintKb(const std::string& voice) {
  if (glanced_.empty()) return 0;
  try {
    if (voices_.count(voice) == 0 || moved()) {
      const std::size_t kb = fullReading();
      if (!last_.empty()) voices_.insert(voice);
      return kb;
    }
  } catch (const std::bad_alloc&) {
    last_.clear();
    return 0;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < glanced_.size(); ++i) {
    const std::size_t then = last_[i].sizes.peakKb, now = glanced_[i].peakKb;
    total += last_[i].footprintKb + (now > then ? now - then : 0);
  }
  return total;
}

bool WorkerGauge::moved() const {
  if (last_.size() != glanced_.size()) return true;
  for (std::size_t i = 0; i < glanced_.size(); ++i) {
    const ProcessSizes &then = last_[i].sizes, &now = glanced_[i];
    if (now.pid != then.pid || distance(now.residentKb, then.residentKb) > kGaugeMarginKb ||
        now.peakKb < then.peakKb || now.peakKb - then.peakKb > kGaugeMarginKb)
      return true;
  }
  return false;
}

std::size_t WorkerGauge::fullReading() {
  last_.clear();
  std::size_t total = 0;
  bool whole = true;
  for (std::size_t i = 0; i < glanced_.size(); ++i) {
    const ProcessName name(glanced_[i].pid);
    // Status again after the walk: the process may have moved since the
    // glance (the worker renders its next job meanwhile).
    ProcessSizes sizes = glanced_[i];
    const std::size_t pss = readPssKb(root_, name.text);
    if (pss == 0 || !readSizes(root_, name.text, sizes)) {
      // Gone since the glance: its peak bounds what it held.
      total += glanced_[i].peakKb;
      whole = false;
      continue;
    }
    const std::size_t kb = footprintOf(pss, sizes);
    total += kb;
    if (i == 0) {
      resetPeak(root_, name.text);
      if (!readSizes(root_, name.text, sizes)) whole = false;
    }
    last_.push_back(Reading{sizes, kb});
  }
  // A reading with a process missing is no base for the next ones.
  if (!whole) last_.clear();
  return total;
}

std::size_t OwnMemoryGauge::pssKb() {
  std::lock_guard lock(mutex_);
  ProcessSizes now;
  if (!readSizes(root_, "self", now)) return 0;
  if (pssKb_ != 0 && distance(now.residentKb, residentKb_) <= kGaugeMarginKb)
    return pssKb_ + (now.residentKb > residentKb_ ? now.residentKb - residentKb_ : 0);
  const std::size_t pss = readPssKb(root_, "self");
  if (pss == 0) return 0;
  pssKb_ = pss;
  residentKb_ = now.residentKb;
  return pss;
}

}  // namespace zo::service
