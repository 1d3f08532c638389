// Where an engine's samples go: kAudio frames on the worker's socket.
//
// Engines hand over samples in whatever pieces they produce (espeak-ng a few
// milliseconds at a time). The sink gathers them into frames of at most
// kFrameSamples and sends each frame as soon as it is full, so a long text
// streams to the service while the engine is still speaking. finish() sends
// what is left. A sink made with an output rate resamples audio of any
// other rate to it (resampler.h) on the way, as it comes. A sink that keeps
// its audio (for the edit stage, speech_edits.h) sends no frame: it holds
// the rendering whole, at the rate it would have sent, until sendFrames.
// Used by the worker's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "worker/audio/resampler.h"
#include "wire/worker_protocol.h"

namespace zo::worker {

class AudioSink {
 public:
  // About 1.5 s of audio at espeak-ng's 22050 Hz: large enough that framing
  // costs nothing, small enough that the first audio leaves early.
  static constexpr std::size_t kFrameSamples = 32768;

  // `outputRate` 0 sends the samples at the rate they come at.
  explicit AudioSink(int fd, std::uint32_t outputRate = 0) : fd_(fd), outputRate_(outputRate) {}

  // Keeps the audio instead of sending it (see kept()).
  struct Keep {};
  AudioSink(int fd, std::uint32_t outputRate, Keep) : fd_(fd), outputRate_(outputRate), keep_(true) {}

  // Appends `count` samples played at `sampleRate`. Samples of another rate
  // than those still buffered first send the buffered ones. When the
  // service has gone (the socket is closed) the worker exits: there is
  // nobody left to render for.
  void append(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate);

  // Sends the samples still buffered, if any (with what the resampler
  // still holds).
  void finish();

  // False once the resampler could not be set up or failed: the audio sent
  // is not the whole rendering, which must then fail.
  bool ok() const { return !failed_; }

  // The rate the frames are sent at, 0 when it is the engine's.
  std::uint32_t outputRate() const { return outputRate_; }

  // Moves the sample positions of `marks`, counted at the rate of the
  // samples appended, to the rate the frames carry, so that each keeps its
  // time; unchanged when nothing was resampled.
  void scaleMarks(std::vector<wire::protocol::Mark>& marks) const;

  // How many samples have been appended since construction.
  std::size_t samplesAppended() const { return appended_; }

  // Where sound begins from sample `at` on: the end of the stretch of
  // digital silence (a run of zero samples of a millisecond or more) that
  // `at` lies in, when that stretch ends by `limit`; else `at`. Both count
  // the samples as they were appended (before any resampling). No engine
  // speaks a word in zeros: a word's mark inside such a stretch (Festival's
  // diphone voices leave some before a word's first recorded unit) belongs
  // where the stretch ends.
  std::uint64_t soundFrom(std::uint64_t at, std::uint64_t limit) const;

  // The socket the frames go to.
  int descriptor() const { return fd_; }

  // Passes on a kAudio frame's payload that another process rendered (a
  // Festival holder): sent as it is, or, when the sink keeps its audio,
  // kept (a payload that is no audio frame fails the sink then).
  void passFrame(const std::string& payload);

  // A keeping sink's audio so far (after finish(): all of it), and the rate
  // it is at (0 while there is none). Audio of a second rate fails the sink.
  std::vector<std::int16_t>& kept() { return kept_; }
  std::uint32_t keptRate() const { return keptRate_; }

  // Sends `samples` at `sampleRate` as kAudio frames of at most
  // kFrameSamples, whether or not the sink keeps its audio.
  void sendFrames(const std::vector<std::int16_t>& samples, std::uint32_t sampleRate);

 private:
  // Gathers samples into frames at `sampleRate`.
  void gather(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate);
  void send();
  void keep(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate);
  // Sends what the resampler holds and drops it.
  void endResampling();

  int fd_;
  std::uint32_t outputRate_;
  std::uint32_t appendedRate_ = 0;  // of the samples appended last
  std::unique_ptr<Resampler> resampler_;
  std::vector<std::int16_t> resampled_;
  bool failed_ = false;
  std::uint32_t sampleRate_ = 0;
  std::vector<std::int16_t> buffer_;
  std::size_t appended_ = 0;
  // The stretches of digital silence so far, [first, end) in order, and
  // where the run of zeros still open began.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> silences_;
  std::optional<std::uint64_t> zeroFrom_;
  bool keep_ = false;
  std::vector<std::int16_t> kept_;
  std::uint32_t keptRate_ = 0;
};

// Moves each word mark of `marks` (samples counted as `sink` counts them)
// that lies in digital silence to where that silence ends (soundFrom), and
// the sentence mark before it, if it ended where the word began, along with
// it.
void startWordsAtTheirSound(std::vector<wire::protocol::Mark>& marks, const AudioSink& sink);

}  // namespace zo::worker
