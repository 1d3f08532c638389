// The WAV files the service sends, read and joined into one.
//
// The service's WAV is a RIFF/WAVE file of 16-bit mono PCM: a "fmt " chunk
// and a "data" chunk. readWav accepts any chunk order and skips other
// chunks; joinWavs puts the samples of several such files one after another
// under a single 44-byte header. Pure; may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zo::say {

struct WavAudio {
  std::uint32_t rate = 0;
  // The PCM samples: 16-bit signed little-endian, one channel; a view into
  // the file given to readWav.
  std::string_view samples;
  std::size_t sampleCount() const { return samples.size() / 2; }
  double seconds() const { return rate == 0 ? 0.0 : static_cast<double>(sampleCount()) / rate; }
};

// The audio of the WAV file image `file`, or nullopt when it is not a
// RIFF/WAVE file of 16-bit mono PCM (chunk sizes are checked against the
// bytes present; a data chunk cut short by the end of the file is not
// accepted).
std::optional<WavAudio> readWav(std::string_view file);

// The 44-byte header of a 16-bit mono PCM file with `dataBytes` bytes of
// samples at `rate`.
std::string wavHeader(std::uint32_t rate, std::uint32_t dataBytes);

// The header of a WAV file whose length is not known when it is written
// (one written to a pipe): as wavHeader, with the RIFF and data sizes both
// 0xFFFFFFFF, which players read as "until the end of the stream".
std::string wavStreamHeader(std::uint32_t rate);

// The audio of the WAV file image `file` when its samples can follow
// `dataBytes` bytes of samples at `rate` in one WAV file (`rate` 0: it is
// the first file, at any rate); else why not: it is not a file readWav
// accepts, its rate differs, or the total would pass the 4 GiB a RIFF size
// can hold.
std::variant<WavAudio, std::string> joinableAudio(std::string_view file, std::uint32_t rate, std::uint64_t dataBytes);

struct JoinError {
  std::size_t index;  // the first file that could not be joined
  std::string reason;
};

// One WAV file image holding the samples of `files` in order. Fails on the
// first file that readWav does not accept, whose rate differs from the first
// file's, or that would take the total past the 4 GiB a RIFF size can hold.
// No files gives a header with no samples at `fallbackRate`. When
// `firstSamples` is given, it receives where each file's samples begin in
// the joined file (the samples are joined as they are: nothing is cut or
// put between them).
std::variant<std::string, JoinError> joinWavs(std::span<const std::string> files,
                                              std::uint32_t fallbackRate = 16000,
                                              std::vector<std::uint64_t>* firstSamples = nullptr);

// Joins `files` WAV files that are handed over in any order: take() gives
// the samples of each in order, checked as joinWavs checks them, once the
// file and every one before it are in.
class InOrderJoin {
 public:
  explicit InOrderJoin(std::size_t files, std::uint32_t fallbackRate = 16000);

  // Hands over file `index` (below `files`, each once).
  void add(std::size_t index, std::string file);
  // Whether the next file in order is in, for take().
  bool ready() const { return taken_ < files_.size() && files_[taken_].has_value(); }
  // The samples of the next file in order (call only when ready()), a view
  // that holds until the next call of add or take; or why it cannot be
  // joined. After an error nothing more is ready.
  std::variant<std::string_view, JoinError> take();

  // The first file's rate once it is taken, `fallbackRate` before.
  std::uint32_t rate() const { return rate_; }
  // The bytes of samples taken so far: where the next file's begin.
  std::uint64_t dataBytes() const { return dataBytes_; }
  // How many files have been taken, and whether all of them.
  std::size_t taken() const { return taken_; }
  bool done() const { return taken_ == files_.size(); }

 private:
  std::vector<std::optional<std::string>> files_;
  std::string current_;  // the file whose samples take() gave last
  std::size_t taken_ = 0;
  std::uint32_t rate_;
  std::uint64_t dataBytes_ = 0;
  bool failed_ = false;
};

}  // namespace zo::say
