// Where zo-say's audio goes as it comes: a WAV file, a WAV on standard
// output, or the audio output.
//
// The samples are handed to a sink in text order, part by part, as soon as
// each is in; nothing keeps more than the part it is given. Each call gives
// why the audio could not be put there, or empty. A write stops early, with
// a reason, once an interrupt (interrupt.h) has been caught. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio_output.h"
#include "file_output.h"

namespace zo::say {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Once, before any samples: the audio's rate.
  virtual std::string start(std::uint32_t rate) = 0;
  // The next part's samples.
  virtual std::string write(std::string_view samples) = 0;
  // Once, after the last part: all `dataBytes` of samples are in. A sink
  // destroyed without it leaves nothing behind that it could remove.
  virtual std::string finish(std::uint64_t dataBytes) = 0;
  // What the summary line calls where the audio went.
  virtual std::string name() const = 0;
};

// A WAV file at `path`, written as the audio comes into a PendingFile: the
// header with "unknown length" sizes first (0xFFFFFFFF, wavStreamHeader),
// the samples of each part, then at finish the header's sizes put right
// and the file renamed into place. Destroyed before finish (a failure, an
// interrupt), it removes what it wrote and leaves `path` as it was. A path
// that cannot seek (a FIFO) keeps the "unknown length" header.
std::unique_ptr<AudioSink> fileSink(std::string path);

// A WAV file on standard output, each part written as it comes. Where
// standard output can seek (a regular file not opened for appending) the
// header's sizes are put right at the end, which makes the file the one
// fileSink writes; where it cannot (a pipe, a terminal) they stay "unknown
// length". What was written stays written.
std::unique_ptr<AudioSink> stdoutSink();

// The audio output, each part played as it comes, a tenth of a second at a
// time so that an interrupt stops it at once.
std::unique_ptr<AudioSink> playSink(AudioOutput output);

}  // namespace zo::say
