// Times the encoding of one long rendering (2.9 million samples, about
// 5.7 MB of WAV) against a plain copy of the same bytes, the floor for any
// encoder that produces a new buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "speech/base64.h"
#include "speech/wav_data.h"

namespace {

constexpr std::size_t kSamples = 2'900'000;

const std::vector<std::int16_t>& samples() {
  static const std::vector<std::int16_t> s = [] {
    std::vector<std::int16_t> v(kSamples);
    std::uint32_t x = 12345;
    for (auto& sample : v) {
      x = x * 1664525u + 1013904223u;
      sample = static_cast<std::int16_t>(x >> 16);
    }
    return v;
  }();
  return s;
}

void BM_MemcpySampleBytes(benchmark::State& state) {
  const auto& s = samples();
  const std::size_t bytes = s.size() * sizeof(std::int16_t);
  for (auto _ : state) {
    std::string copy;
    copy.reserve(bytes);
    copy.append(reinterpret_cast<const char*>(s.data()), bytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpySampleBytes)->Unit(benchmark::kMillisecond);

void BM_WavData(benchmark::State& state) {
  const auto& s = samples();
  for (auto _ : state) {
    auto wav = zo::speech::wavData(s, 22050);
    benchmark::DoNotOptimize(wav->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size() * 2));
}
BENCHMARK(BM_WavData)->Unit(benchmark::kMillisecond);

void BM_Base64OfWav(benchmark::State& state) {
  const std::string wav = *zo::speech::wavData(samples(), 22050);
  for (auto _ : state) {
    std::string text = zo::speech::base64(wav);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
}
BENCHMARK(BM_Base64OfWav)->Unit(benchmark::kMillisecond);

void BM_MemcpyBase64SizedBytes(benchmark::State& state) {
  const std::string source(zo::speech::base64Size(kSamples * 2 + 44), 'A');
  for (auto _ : state) {
    std::string copy;
    copy.reserve(source.size());
    copy.append(source);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_MemcpyBase64SizedBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
