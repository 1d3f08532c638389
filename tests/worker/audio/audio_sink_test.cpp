#include "worker/audio/audio_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace zo::worker {
namespace {

using wire::protocol::Mark;

// A sink whose frames go nowhere.
class NullSink {
 public:
  NullSink() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), sink_(fd_) {}
  ~NullSink() { ::close(fd_); }
  AudioSink& operator*() { return sink_; }

 private:
  int fd_;
  AudioSink sink_;
};

// At 8000 Hz a millisecond is 8 samples: 100 of sound, 80 zeros, 100 of
// sound, 4 zeros (a zero crossing, not a silence), 100 of sound.
std::vector<std::int16_t> audio() {
  std::vector<std::int16_t> samples;
  for (int run : {100, -80, 100, -4, 100})
    samples.insert(samples.end(), static_cast<std::size_t>(run < 0 ? -run : run), run < 0 ? 0 : 1000);
  return samples;
}

TEST(AudioSink, KnowsWhereSoundBeginsAfterDigitalSilence) {
  NullSink sink;
  const std::vector<std::int16_t> samples = audio();
  // In two pieces, the silence across them.
  (*sink).append(samples.data(), 150, 8000);
  (*sink).append(samples.data() + 150, samples.size() - 150, 8000);
  static const struct {
    std::uint64_t at, limit, expected;
  } kCases[] = {
      {50, 300, 50},    // in sound
      {100, 300, 180},  // where the silence starts
      {150, 300, 180},  // inside it
      {150, 170, 150},  // its end lies past the word's end
      {180, 300, 180},  // where sound resumes
      {282, 384, 282},  // in a zero crossing
  };
  for (const auto& c : kCases) EXPECT_EQ((*sink).soundFrom(c.at, c.limit), c.expected) << c.at;
}

TEST(AudioSink, WordMarksInSilenceMoveToTheSoundAndTheirSentenceWithThem) {
  NullSink sink;
  const std::vector<std::int16_t> samples = audio();
  (*sink).append(samples.data(), samples.size(), 8000);
  std::vector<wire::protocol::Mark> marks = {
      {wire::protocol::kSentenceMark, 0, 0, 0, 0},   {wire::protocol::kWordMark, 0, 4, 0, 100},
      {wire::protocol::kSentenceMark, 6, 6, 100, 120}, {wire::protocol::kWordMark, 6, 9, 120, 280},
      {wire::protocol::kWordMark, 10, 12, 160, 170},  // a word that ends in the silence stays
  };
  startWordsAtTheirSound(marks, *sink);
  EXPECT_EQ(marks[1].sampleBegin, 0u);
  EXPECT_EQ(marks[2].sampleEnd, 180u);
  EXPECT_EQ(marks[3].sampleBegin, 180u);
  EXPECT_EQ(marks[4].sampleBegin, 160u);
}

}  // namespace
}  // namespace zo::worker
