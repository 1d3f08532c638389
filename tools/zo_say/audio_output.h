// AudioOutput: plays 16-bit mono samples on an ALSA playback device (the
// default one reaches PipeWire or PulseAudio too, where they run).
//
// The device is opened first, so that a machine with no audio output is told
// before anything is rendered, and set to the audio's rate once it is known:
// ALSA's plug layer converts when the hardware runs at another. ALSA's own
// messages are kept off standard error; what went wrong comes back as text.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

struct _snd_pcm;

namespace zo::say {

class AudioOutput {
 public:
  // Opens the playback device `device` ("default", or any ALSA PCM name).
  static std::variant<AudioOutput, std::string> open(const std::string& device);

  AudioOutput(AudioOutput&& other) noexcept;
  AudioOutput& operator=(AudioOutput&&) = delete;
  AudioOutput(const AudioOutput&) = delete;
  // Closes the device without waiting for what is still queued.
  ~AudioOutput();

  // Sets the device to one channel of 16-bit samples at `rate`; once, before
  // play. Why it could not be, or empty.
  std::string start(std::uint32_t rate);
  // Plays `samples` (16-bit signed little-endian), returning once the device
  // has taken them all; a gap in the stream (an underrun while the next
  // piece renders) is recovered from. Why they could not be played, or empty.
  std::string play(std::string_view samples);
  // Waits until everything taken has been played, and closes the device.
  std::string finish();

  const std::string& device() const { return device_; }

 private:
  AudioOutput() = default;
  _snd_pcm* pcm_ = nullptr;
  std::string device_;
};

}  // namespace zo::say
