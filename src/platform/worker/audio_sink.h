// Where an engine's samples go: kAudio frames on the worker's socket.
//
// Engines hand over samples in whatever pieces they produce (espeak-ng a few
// milliseconds at a time). The sink gathers them into frames of at most
// kFrameSamples and sends each frame as soon as it is full, so a long text
// streams to the service while the engine is still speaking. finish() sends
// what is left. Used by the worker's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zo::platform::worker {

class AudioSink {
 public:
  // About 1.5 s of audio at espeak-ng's 22050 Hz: large enough that framing
  // costs nothing, small enough that the first audio leaves early.
  static constexpr std::size_t kFrameSamples = 32768;

  explicit AudioSink(int fd) : fd_(fd) {}

  // Appends `count` samples played at `sampleRate`. Samples of another rate
  // than those still buffered first send the buffered ones. When the
  // service has gone (the socket is closed) the worker exits: there is
  // nobody left to render for.
  void append(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate);

  // Sends the samples still buffered, if any.
  void finish();

  // How many samples have been appended since construction.
  std::size_t samplesAppended() const { return appended_; }

  // The socket the frames go to.
  int descriptor() const { return fd_; }

 private:
  void send();

  int fd_;
  std::uint32_t sampleRate_ = 0;
  std::vector<std::int16_t> buffer_;
  std::size_t appended_ = 0;
};

}  // namespace zo::platform::worker
