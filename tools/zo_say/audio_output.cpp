#include "audio_output.h"

#include <alsa/asoundlib.h>

#include <cerrno>

namespace zo::say {
namespace {

// ALSA prints its errors to standard error unless told otherwise; zo-say
// says what went wrong in one line of its own.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

std::string alsaProblem(const std::string& what, int error) { return what + ": " + snd_strerror(error); }

}  // namespace

std::variant<AudioOutput, std::string> AudioOutput::open(const std::string& device) {
  snd_lib_error_set_handler(quietAlsa);
  AudioOutput output;
  output.device_ = device;
  if (const int error = snd_pcm_open(&output.pcm_, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0); error < 0) {
    output.pcm_ = nullptr;
    return alsaProblem("no audio output: cannot open the ALSA device '" + device + "'", error);
  }
  return output;
}

AudioOutput::AudioOutput(AudioOutput&& other) noexcept : pcm_(other.pcm_), device_(std::move(other.device_)) {
  other.pcm_ = nullptr;
}

AudioOutput::~AudioOutput() {
  if (pcm_ == nullptr) return;
  snd_pcm_close(pcm_);
  snd_config_update_free_global();
}

std::string AudioOutput::start(std::uint32_t rate) {
  // Half a second of buffer: enough to ride over a busy machine, little
  // enough that the end of the audio is not long in coming.
  constexpr unsigned kLatencyUs = 500000;
  const int error = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate,
                                       1, kLatencyUs);
  if (error < 0) return alsaProblem("cannot play " + std::to_string(rate) + " Hz on the ALSA device '" + device_ + "'", error);
  return {};
}

std::string AudioOutput::play(std::string_view samples) {
  const char* at = samples.data();
  snd_pcm_uframes_t left = samples.size() / 2;
  while (left > 0) {
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, at, left);
    if (n < 0) {
      // An underrun (the device ran dry while a piece rendered) or a
      // suspend is recovered from; anything else ends the playing.
      if (const int error = snd_pcm_recover(pcm_, static_cast<int>(n), 1); error < 0)
        return alsaProblem("cannot play on the ALSA device '" + device_ + "'", error);
      continue;
    }
    at += n * 2;
    left -= static_cast<snd_pcm_uframes_t>(n);
  }
  return {};
}

std::string AudioOutput::finish() {
  const int error = snd_pcm_drain(pcm_);
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
  // The configuration ALSA read on opening, which it keeps until told.
  snd_config_update_free_global();
  if (error < 0) return alsaProblem("cannot finish playing on the ALSA device '" + device_ + "'", error);
  return {};
}

}  // namespace zo::say
