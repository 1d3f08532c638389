#include "worker/audio/resampler.h"

#include <soxr.h>

namespace zo::worker {

namespace {

// Output is taken in blocks of this many samples (64 KB).
constexpr std::size_t kOutputBlock = 32768;

}  // namespace

Resampler::Resampler(std::uint32_t inputRate, std::uint32_t outputRate)
    : inputRate_(inputRate), outputRate_(outputRate) {
  block_.resize(kOutputBlock);
  if (inputRate == 0 || outputRate == 0) return;
  // 16-bit in and out, without dither: the engines' samples are 16-bit
  // already, and dither would draw random numbers into the audio.
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  // SOXR_HQ: 20-bit precision, linear phase, pass band to 0.913 of the lower
  // Nyquist frequency, stop band from it (over 120 dB of rejection, below
  // what 16-bit samples can hold).
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr && soxr_ != nullptr) {
    soxr_delete(soxr_);
    soxr_ = nullptr;
  }
}

Resampler::~Resampler() {
  if (soxr_ != nullptr) soxr_delete(soxr_);
}

void Resampler::process(const std::int16_t* samples, std::size_t count, std::vector<std::int16_t>& out) {
  while (ok() && count > 0) {
    std::size_t used = 0, made = 0;
    if (soxr_process(soxr_, samples, count, &used, block_.data(), block_.size(), &made) != nullptr) failed_ = true;
    out.insert(out.end(), block_.data(), block_.data() + made);
    samples += used;
    count -= used;
    if (used == 0 && made == 0) failed_ = true;  // neither side moves: libsoxr is stuck
  }
}

void Resampler::flush(std::vector<std::int16_t>& out) {
  while (ok()) {
    std::size_t made = 0;
    if (soxr_process(soxr_, nullptr, 0, nullptr, block_.data(), block_.size(), &made) != nullptr) failed_ = true;
    out.insert(out.end(), block_.data(), block_.data() + made);
    if (made == 0) break;
  }
}

}  // namespace zo::worker
