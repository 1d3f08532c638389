/*
 * Passes samples straight to the sink unless pitch or speed differs from 1; then one libsonic
 * stream, made at the first samples, takes them and is drained after each write. finish() must
 * follow the last append, since the destructor frees the stream without draining it.
 */
#include "worker/audio/sample_output.h"

namespace zo::worker {

SampleOutput::~SampleOutput() {
  if (shifter_ != nullptr) sonicDestroyStream(shifter_);
}

void SampleOutput::append(std::vector<std::int16_t>& samples, std::uint32_t rate) {
  if (samples.empty()) return;
  rate_ = rate;
  if ((pitchShift_ != 1.0f || speed_ != 1.0f) && shifter_ == nullptr) {
    shifter_ = sonicCreateStream(static_cast<int>(rate), 1);
    if (shifter_ != nullptr) {
      sonicSetPitch(shifter_, pitchShift_);
      sonicSetSpeed(shifter_, speed_);
    }
  }
  if (shifter_ == nullptr) {
    sink_.append(samples.data(), samples.size(), rate);
    return;
  }
  sonicWriteShortToStream(shifter_, samples.data(), static_cast<int>(samples.size()));
  drain();
}

void SampleOutput::finish() {
  if (shifter_ == nullptr) return;
  sonicFlushStream(shifter_);
  drain();
}

void SampleOutput::drain() {
  int available = sonicSamplesAvailable(shifter_);
  while (available > 0) {
    shifted_.resize(static_cast<std::size_t>(available));
    int n = sonicReadShortFromStream(shifter_, shifted_.data(), available);
    if (n <= 0) break;
    // The rate stays the input's: at speed 2, 1000 samples become about 500.
    sink_.append(shifted_.data(), static_cast<std::size_t>(n), rate_);
    available = sonicSamplesAvailable(shifter_);
  }
}

}  // namespace zo::worker
