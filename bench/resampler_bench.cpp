// What the worker's resampler (libsoxr, SOXR_HQ) costs per minute of audio,
// at the rate pairs the voices meet: their own rates to 48000 Hz, and down to
// 8000 Hz. The counter "x_real_time" is audio seconds per CPU second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "worker/audio/resampler.h"

namespace {

// A minute of a tone whose pitch glides like a voice's, with harmonics.
std::vector<std::int16_t> voiceLike(std::uint32_t rate) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(60) * rate);
  double phase = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    phase += 2 * M_PI * (140 + 40 * std::sin(2 * M_PI * 0.7 * t)) / rate;
    out[i] = static_cast<std::int16_t>(6000 * (std::sin(phase) + 0.5 * std::sin(3 * phase) + 0.25 * std::sin(7 * phase)));
  }
  return out;
}

void BM_Resample(benchmark::State& state) {
  const auto from = static_cast<std::uint32_t>(state.range(0));
  const auto to = static_cast<std::uint32_t>(state.range(1));
  const std::vector<std::int16_t> in = voiceLike(from);
  std::vector<std::int16_t> out;
  for (auto _ : state) {
    zo::worker::Resampler resampler(from, to);
    out.clear();
    // In pieces of about 23 ms, as espeak-ng hands its samples over.
    for (std::size_t at = 0; at < in.size(); at += 512)
      resampler.process(in.data() + at, std::min<std::size_t>(512, in.size() - at), out);
    resampler.flush(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_real_time"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)
    ->Args({22050, 48000})
    ->Args({16000, 48000})
    ->Args({32000, 48000})
    ->Args({44100, 48000})
    ->Args({8000, 48000})
    ->Args({22050, 8000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
