// Test helper: a synthesizer that records each write and lets the test
// deliver exact buffers to its callback.
#pragma once

#include <memory>
#include <vector>

#include "service/render/speech_synthesizer.h"

namespace zo::testing {

class FakeSynthesizer : public service::SpeechSynthesizer {
 public:
  explicit FakeSynthesizer(std::vector<wire::SpeechVoice> voices = {})
      : catalogue_(std::move(voices)) {}

  const wire::VoiceCatalogue& catalogue() override { return catalogue_; }

  // Returns without calling the callback, so nothing is delivered until the test invokes it
  // through `writes`. That lets a test choose when, and in what order, buffers reach each pending
  // utterance.
  void writeUtterance(std::shared_ptr<const service::SpeechUtterance> utterance,
                      wire::BufferCallback callback) override {
    writes.push_back(Write{std::move(utterance), std::move(callback)});
  }

  struct Write {
    std::shared_ptr<const service::SpeechUtterance> utterance;
    wire::BufferCallback callback;
  };
  // In call order. A later write may reallocate the vector, so don't hold a reference to an
  // element across one.
  std::vector<Write> writes;

 private:
  wire::VoiceCatalogue catalogue_;
};

// Buffers that own their samples; `buffer()` views them.
struct TestBuffer {
  wire::AudioBufferKind kind = wire::AudioBufferKind::kPcm;
  double sampleRate = 22050;
  std::uint32_t frames = 0;
  std::vector<std::vector<float>> floats;
  std::vector<std::vector<std::int16_t>> int16s;
  std::vector<const float*> floatPointers;
  std::vector<const std::int16_t*> int16Pointers;

  // Rebuilds the pointer lists on each call, because a copied TestBuffer would otherwise still
  // point at the samples of its source. The result points into this object: keep it alive and its
  // samples unchanged while the result is in use.
  wire::AudioBuffer buffer() {
    floatPointers.clear();
    int16Pointers.clear();
    for (auto& c : floats) floatPointers.push_back(c.data());
    for (auto& c : int16s) int16Pointers.push_back(c.data());
    wire::AudioBuffer b;
    b.kind = kind;
    b.frameLength = frames;
    b.sampleRate = sampleRate;
    b.floatChannelData = floatPointers;
    b.int16ChannelData = int16Pointers;
    return b;
  }
};

inline TestBuffer floatBuffer(std::vector<std::vector<float>> channels, double rate = 22050) {
  TestBuffer t;
  t.sampleRate = rate;
  // Counted before the move below empties `channels`. Only channel 0 is measured, so the others
  // must be at least as long; an empty list throws std::out_of_range.
  t.frames = static_cast<std::uint32_t>(channels.at(0).size());
  t.floats = std::move(channels);
  return t;
}

inline TestBuffer int16Buffer(std::vector<std::vector<std::int16_t>> channels, double rate = 22050) {
  TestBuffer t;
  t.sampleRate = rate;
  t.frames = static_cast<std::uint32_t>(channels.at(0).size());
  t.int16s = std::move(channels);
  return t;
}

inline TestBuffer endBuffer() { return TestBuffer{}; }

// Adds no channels, so a nonzero `frames` gives a length with no samples behind it.
inline TestBuffer kindBuffer(wire::AudioBufferKind kind, std::uint32_t frames = 0) {
  TestBuffer t;
  t.kind = kind;
  t.frames = frames;
  return t;
}

// The failure a worker answers when its voice cannot render the text
// (AudioBuffer::voiceFailed), which another voice may take over.
struct VoiceFailureBuffer : TestBuffer {
  // Hides the base method rather than overriding it: called through a TestBuffer reference or
  // copy, buffer() leaves `voiceFailed` unset.
  wire::AudioBuffer buffer() {
    wire::AudioBuffer b = TestBuffer::buffer();
    b.voiceFailed = true;
    return b;
  }
};

inline VoiceFailureBuffer voiceFailureBuffer() {
  VoiceFailureBuffer t;
  t.kind = wire::AudioBufferKind::kFailure;
  return t;
}

}  // namespace zo::testing
