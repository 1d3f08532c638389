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

}  // namespace zo::say
