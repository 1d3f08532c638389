// Times the encoding of one long rendering (2.9 million samples, about
// 5.7 MB of WAV) against a plain copy of the same bytes, the floor for any
// encoder that produces a new buffer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/reply/emit.h"
#include "service/reply/base64.h"
#include "service/render/render.h"
#include "service/reply/wav_data.h"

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
    auto wav = zo::service::wavData(s, 22050);
    benchmark::DoNotOptimize(wav->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size() * 2));
}
BENCHMARK(BM_WavData)->Unit(benchmark::kMillisecond);

void BM_Base64OfWav(benchmark::State& state) {
  const std::string wav = *zo::service::wavData(samples(), 22050);
  for (auto _ : state) {
    std::string text = zo::service::base64(wav);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
}
BENCHMARK(BM_Base64OfWav)->Unit(benchmark::kMillisecond);

void BM_MemcpyBase64SizedBytes(benchmark::State& state) {
  const std::string source(zo::service::base64Size(kSamples * 2 + 44), 'A');
  for (auto _ : state) {
    std::string copy;
    copy.reserve(source.size());
    copy.append(source);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_MemcpyBase64SizedBytes)->Unit(benchmark::kMillisecond);

void BM_WavBase64(benchmark::State& state) {
  const auto& s = samples();
  for (auto _ : state) {
    auto text = zo::service::wavBase64(s, 22050);
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size() * 2));
}
BENCHMARK(BM_WavBase64)->Unit(benchmark::kMillisecond);

// A pipe whose far end a thread drains, as a host reads the service's output;
// widened as the service widens its standard output, and written through a
// file description of the writer's own, as the service's is.
class DrainedPipe {
 public:
  DrainedPipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    zo::service::widenPipe(fds[1]);
    fd_ = fds[1];
    out_ = std::make_unique<zo::service::ReplyOutput>(fd_, zo::service::kEndGrace, true);
    reader_ = std::thread([fd = fds[0]] {
      std::vector<char> buffer(1 << 20);
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    });
  }
  ~DrainedPipe() {
    out_.reset();
    ::close(fd_);
    reader_.join();
  }
  zo::service::ReplyOutput& out() { return *out_; }

 private:
  int fd_;
  std::unique_ptr<zo::service::ReplyOutput> out_;
  std::thread reader_;
};

// The reply line of a long rendering, written by emit into a drained pipe.
void BM_EmitResultReply(benchmark::State& state) {
  DrainedPipe pipe;
  zo::service::Reply reply;
  reply.set("id", std::int64_t{7}).set("ok", true).set("voice", std::string("espeak-ng:gmw/en-US"));
  reply.set("ms", std::int64_t{250})
      .set("wav", zo::service::Base64Text{*zo::service::wavBase64(samples(), 22050)});
  for (auto _ : state) pipe.out().emit(reply);
}
BENCHMARK(BM_EmitResultReply)->Unit(benchmark::kMillisecond);

// Everything the capture of a long rendering costs: its buffers encoded as
// they come (as a worker's frames bring them), then on the end buffer the
// header, the reply line and its write into a drained pipe.
void BM_WholeResultReply(benchmark::State& state) {
  constexpr std::size_t kBufferSamples = 4096;
  DrainedPipe pipe;
  zo::service::SpeechUtterance utterance;
  zo::wire::AudioBuffer end;
  std::size_t written = 0;
  zo::service::ReplySink sink = [&](const zo::service::Reply& r) {
    ++written;
    return pipe.out().emit(r);
  };
  const std::vector<std::int16_t>& all = samples();
  for (auto _ : state) {
    zo::service::RenderCapture capture;
    for (std::size_t at = 0; at < all.size(); at += kBufferSamples) {
      const std::int16_t* channel = all.data() + at;
      zo::wire::AudioBuffer buffer;
      buffer.frameLength = static_cast<std::uint32_t>(std::min(kBufferSamples, all.size() - at));
      buffer.sampleRate = 22050;
      buffer.int16ChannelData = std::span<const std::int16_t* const>(&channel, 1);
      zo::service::captureBuffer(capture, 7, utterance, buffer, sink);
    }
    zo::service::captureBuffer(capture, 7, utterance, end, sink);
  }
  if (written != static_cast<std::size_t>(state.iterations())) state.SkipWithError("no reply was written");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 2));
}
BENCHMARK(BM_WholeResultReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
