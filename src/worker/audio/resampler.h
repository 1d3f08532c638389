// A stream of 16-bit mono samples at one rate turned into the same sound at
// another, through libsoxr at its high-quality setting.
//
// Samples go in as an engine produces them and come out as soon as the
// filter has what it needs, so a long rendering is resampled as it goes;
// flush() gives the rest at the end. libsoxr takes its own filter delay out:
// the output starts at the input's first instant, and n samples in give
// round(n * out / in) samples out. No dither is added, so the same samples
// in give the same samples out. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct soxr;

namespace zo::worker {

class Resampler {
 public:
  Resampler(std::uint32_t inputRate, std::uint32_t outputRate);
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // False when libsoxr could not be set up (no memory, or a rate of 0); then
  // process and flush give nothing.
  bool ok() const { return soxr_ != nullptr && !failed_; }

  std::uint32_t inputRate() const { return inputRate_; }
  std::uint32_t outputRate() const { return outputRate_; }

  // Feeds `count` samples and appends to `out` what is ready.
  void process(const std::int16_t* samples, std::size_t count, std::vector<std::int16_t>& out);

  // Ends the input and appends the samples still held to `out`.
  void flush(std::vector<std::int16_t>& out);

 private:
  std::uint32_t inputRate_;
  std::uint32_t outputRate_;
  soxr* soxr_ = nullptr;
  std::vector<std::int16_t> block_;  // what one call of libsoxr may give
  bool failed_ = false;
};

}  // namespace zo::worker
