#include "audio_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "interrupt.h"
#include "wav_join.h"

namespace zo::say {
namespace {

// What a write gives when an interrupt stopped it.
constexpr std::string_view kInterrupted = "interrupted";

class FileSink : public AudioSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  std::string start(std::uint32_t rate) override {
    rate_ = rate;
    auto opened = PendingFile::open(path_);
    if (auto* problem = std::get_if<std::string>(&opened)) return described(*problem);
    file_.emplace(std::move(std::get<PendingFile>(opened)));
    return described(file_->write(wavStreamHeader(rate)));
  }
  std::string write(std::string_view samples) override {
    if (interruptSignal() != 0) return std::string(kInterrupted);
    return described(file_->write(samples));
  }
  std::string finish(std::uint64_t dataBytes) override {
    // A text with no audio at all never started the file.
    if (!file_) {
      if (const std::string problem = start(rate_ == 0 ? 16000 : rate_); !problem.empty()) return problem;
    }
    if (file_->canSeek()) {
      const std::string problem = file_->writeAt(0, wavHeader(rate_, static_cast<std::uint32_t>(dataBytes)));
      if (!problem.empty()) return described(problem);
    }
    return described(file_->commit());
  }
  std::string name() const override { return path_; }

 private:
  std::string described(const std::string& problem) const {
    return problem.empty() ? problem : "cannot write " + path_ + ": " + problem;
  }
  std::string path_;
  std::uint32_t rate_ = 0;
  std::optional<PendingFile> file_;
};

class StdoutSink : public AudioSink {
 public:
  std::string start(std::uint32_t rate) override {
    rate_ = rate;
    // A file opened for appending writes at its end whatever the offset, so
    // the header could not be put right.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    headerAt_ = flags != -1 && (flags & O_APPEND) == 0 ? ::lseek(STDOUT_FILENO, 0, SEEK_CUR) : -1;
    return write(wavStreamHeader(rate));
  }
  std::string write(std::string_view bytes) override {
    // A pipe's reader (a player) may take the bytes only as fast as it
    // plays them: a pipe's worth at a time, looking for an interrupt between.
    constexpr std::size_t kChunk = 1 << 16;
    while (!bytes.empty()) {
      if (interruptSignal() != 0) return std::string(kInterrupted);
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), std::min(bytes.size(), kChunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return problem();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::string finish(std::uint64_t dataBytes) override {
    if (headerAt_ < 0) return {};
    const std::string header = wavHeader(rate_, static_cast<std::uint32_t>(dataBytes));
    if (::pwrite(STDOUT_FILENO, header.data(), header.size(), headerAt_) != static_cast<ssize_t>(header.size()))
      return problem();
    return {};
  }
  std::string name() const override { return "standard output"; }

 private:
  static std::string problem() { return std::string("cannot write the WAV to standard output: ") + std::strerror(errno); }
  std::uint32_t rate_ = 0;
  off_t headerAt_ = -1;  // where the header is, when standard output can seek
};

class PlaySink : public AudioSink {
 public:
  explicit PlaySink(AudioOutput output) : output_(std::move(output)) {}
  std::string start(std::uint32_t rate) override {
    rate_ = rate;
    return output_.start(rate);
  }
  std::string write(std::string_view samples) override {
    // A tenth of a second of 16-bit samples, rounded to whole samples.
    const std::size_t chunk = std::max<std::size_t>(rate_ / 10, 1) * 2;
    while (!samples.empty()) {
      if (interruptSignal() != 0) return std::string(kInterrupted);
      const std::size_t n = std::min(samples.size(), chunk);
      if (std::string problem = output_.play(samples.substr(0, n)); !problem.empty()) return problem;
      samples.remove_prefix(n);
    }
    return {};
  }
  std::string finish(std::uint64_t) override { return output_.finish(); }
  std::string name() const override { return "played on " + output_.device(); }

 private:
  AudioOutput output_;
  std::uint32_t rate_ = 0;
};

}  // namespace

std::unique_ptr<AudioSink> fileSink(std::string path) { return std::make_unique<FileSink>(std::move(path)); }

std::unique_ptr<AudioSink> stdoutSink() { return std::make_unique<StdoutSink>(); }

std::unique_ptr<AudioSink> playSink(AudioOutput output) { return std::make_unique<PlaySink>(std::move(output)); }

}  // namespace zo::say
