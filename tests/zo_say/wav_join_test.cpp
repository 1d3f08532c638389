/*
 * Checks the reading, writing and joining of 16-bit mono WAV files, with the service's own WAV
 * writer as the reference for what a correct file looks like. Joining is tested in two forms:
 * joinWavs takes all files at once, while InOrderJoin accepts them in any order and gives out
 * their samples in index order. The last step of the InOrderJoin order test ties the two together,
 * by requiring the same bytes from both.
 */
#include "wav_join.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/reply/wav_data.h"

namespace zo::say {
namespace {

std::string serviceWav(const std::vector<std::int16_t>& samples, std::int64_t rate) {
  return *service::wavData(samples, rate);
}

// Lowest byte first, as RIFF stores its sizes: le32(16) is 10 00 00 00 in hex. The braces build
// the string byte by byte, so zero bytes are kept.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}

TEST(WavHeader, MatchesTheServicesHeader) {
  for (std::uint32_t rate : {8000u, 16000u, 22050u}) {
    for (std::uint32_t samples : {0u, 1u, 12345u}) {
      const auto expected = *service::wavHeader(samples, rate);
      EXPECT_EQ(wavHeader(rate, samples * 2), std::string(expected.begin(), expected.end()))
          << rate << " Hz, " << samples << " samples";
    }
  }
}

TEST(ReadWav, ReadsTheServicesWav) {
  const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
  const std::string file = serviceWav(samples, 22050);  // audio views into it
  const std::optional<WavAudio> audio = readWav(file);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->rate, 22050u);
  ASSERT_EQ(audio->sampleCount(), samples.size());
  EXPECT_EQ(audio->samples, file.substr(44));
}

TEST(ReadWav, SkipsOtherChunks) {
  using namespace std::string_literals;
  // The s suffix matters: a plain literal turned into a string would end at its first zero byte.
  const std::string pcm = "\x01\x00\x02\x00"s;
  const std::string fmt = "fmt "s + le32(16) + "\x01\x00\x01\x00"s + le32(8000) + le32(16000) + "\x02\x00\x10\x00"s;
  // The LIST chunk says 3 bytes but takes 4, as RIFF pads odd chunks to an even length. A reader
  // that skipped only 3 would look for "fmt " one byte too early.
  const std::string body = "WAVE"s + "LIST" + le32(3) + "abc\0"s + fmt + "data" + le32(4) + pcm;
  const std::string file = "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
  const std::optional<WavAudio> audio = readWav(file);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->rate, 8000u);
  EXPECT_EQ(audio->samples, pcm);
}

TEST(ReadWav, RefusesWhatIsNotMonoPcm16) {
  using namespace std::string_literals;
  const std::string good = serviceWav({1, 2, 3}, 16000);
  // Overwrites bytes in place, so the file keeps its length of 50 (44 of header, 6 of samples) and
  // only the patched field differs. The true data size is 6, which makes 8 too long and 5 odd.
  auto patched = [&](std::size_t at, std::string bytes) { return good.substr(0, at) + bytes + good.substr(at + bytes.size()); };
  static const struct {
    const char* what;
    std::size_t at;
    std::string bytes;
  } kCases[] = {
      {"not RIFF", 0, "RIFX"},
      {"not WAVE", 8, "AVI "},
      {"float samples", 20, "\x03\x00"s},
      {"two channels", 22, "\x02\x00"s},
      {"8-bit samples", 34, "\x08\x00"s},
      {"data longer than the file", 40, le32(8)},
      {"odd data size", 40, le32(5)},
      {"no fmt chunk", 12, "junk"},
      {"no data chunk", 36, "dada"},
  };
  // The unpatched file must be accepted, or the refusals below would prove nothing about the
  // patches.
  ASSERT_TRUE(readWav(good));
  for (const auto& c : kCases) EXPECT_FALSE(readWav(patched(c.at, c.bytes))) << c.what;
  EXPECT_FALSE(readWav(good.substr(0, 11)));
  // The header still promises 6 data bytes, but only 5 are left.
  EXPECT_FALSE(readWav(good.substr(0, good.size() - 1)));
}

TEST(JoinWavs, PutsTheSamplesOneAfterAnother) {
  const std::vector<std::string> files = {serviceWav({1, 2}, 16000), serviceWav({}, 16000),
                                          serviceWav({3, 4, 5}, 16000)};
  const auto joined = joinWavs(files);
  ASSERT_TRUE(std::holds_alternative<std::string>(joined));
  EXPECT_EQ(std::get<std::string>(joined), serviceWav({1, 2, 3, 4, 5}, 16000));

  // Where each file's samples begin in the joined file: what shifts the
  // times of a piece's words.
  std::vector<std::uint64_t> firstSamples = {99};
  ASSERT_TRUE(std::holds_alternative<std::string>(joinWavs(files, 16000, &firstSamples)));
  // The old 99 is gone, so the list is replaced, not added to. The empty second file starts at
  // sample 2, and so does the third, as nothing lies between them.
  EXPECT_EQ(firstSamples, (std::vector<std::uint64_t>{0, 2, 2}));
}

TEST(JoinWavs, NoFilesIsAnEmptyWav) {
  // With no file to take a rate from, the argument decides it.
  const auto joined = joinWavs({}, 22050);
  ASSERT_TRUE(std::holds_alternative<std::string>(joined));
  EXPECT_EQ(std::get<std::string>(joined), serviceWav({}, 22050));
}

TEST(JoinWavs, RefusesMixedRatesAndBrokenFiles) {
  // The index is that of the first file that does not fit, counted from 0. In the first row that
  // is the third file, as the first one sets the rate.
  static const struct {
    std::vector<std::string> files;
    std::size_t index;
    std::string_view reason;
  } kCases[] = {
      {{serviceWav({1}, 16000), serviceWav({2}, 16000), serviceWav({3}, 22050)}, 2, "22050 Hz differs"},
      {{serviceWav({1}, 8000), "not a wav"}, 1, "not a 16-bit mono PCM WAV"},
      {{"RIFF"}, 0, "not a 16-bit mono PCM WAV"},
  };
  for (const auto& c : kCases) {
    const auto joined = joinWavs(c.files);
    ASSERT_TRUE(std::holds_alternative<JoinError>(joined)) << c.reason;
    EXPECT_EQ(std::get<JoinError>(joined).index, c.index) << c.reason;
    EXPECT_NE(std::get<JoinError>(joined).reason.find(c.reason), std::string::npos) << std::get<JoinError>(joined).reason;
  }
}

TEST(WavStreamHeader, SaysUnknownLengthWhereTheSizesGo) {
  using namespace std::string_literals;
  const std::string header = wavStreamHeader(22050);
  const std::string exact = wavHeader(22050, 1234);
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(header.substr(4, 4), "\xFF\xFF\xFF\xFF"s);
  EXPECT_EQ(header.substr(40, 4), "\xFF\xFF\xFF\xFF"s);
  // Everything else as the exact header: the format a player opens with.
  EXPECT_EQ(header.substr(0, 4) + header.substr(8, 32), exact.substr(0, 4) + exact.substr(8, 32));
}

TEST(InOrderJoin, GivesEachFileOnceTheFilesBeforeItAreIn) {
  const std::vector<std::string> files = {serviceWav({1, 2}, 16000), serviceWav({}, 16000),
                                          serviceWav({3, 4, 5}, 16000), serviceWav({6}, 16000)};
  // 8000 is the rate reported until the files give one; by the end it is their 16000.
  InOrderJoin join(files.size(), 8000);
  EXPECT_EQ(join.rate(), 8000u);
  // Handed over as replies come: 2, 0, 3, 1.
  std::string samples;
  std::vector<std::size_t> takenAfter;  // how many files had been taken after each hand-over
  std::vector<std::uint64_t> firstBytes;
  for (const std::size_t index : {2u, 0u, 3u, 1u}) {
    join.add(index, files[index]);
    while (join.ready()) {
      // Read before take, this is the byte where the next file's samples begin in the joined data.
      firstBytes.push_back(join.dataBytes());
      auto taken = join.take();
      ASSERT_TRUE(std::holds_alternative<std::string_view>(taken)) << std::get<JoinError>(taken).reason;
      samples.append(std::get<std::string_view>(taken));
    }
    takenAfter.push_back(join.taken());
  }
  // File 2 has to wait for file 0, and file 3 for file 1. When file 1 arrives last, it frees 1, 2
  // and 3 together, so the count jumps from 1 to 4.
  EXPECT_EQ(takenAfter, (std::vector<std::size_t>{0, 1, 1, 4}));
  // File 0 holds 2 samples, so file 1 begins at byte 4. File 1 is empty, so file 2 begins there
  // too, and its 3 samples put file 3 at byte 10.
  EXPECT_EQ(firstBytes, (std::vector<std::uint64_t>{0, 4, 4, 10}));
  EXPECT_TRUE(join.done());
  EXPECT_EQ(join.rate(), 16000u);
  EXPECT_EQ(wavHeader(join.rate(), static_cast<std::uint32_t>(join.dataBytes())) + samples,
            std::get<std::string>(joinWavs(files)));
}

TEST(InOrderJoin, StopsAtTheFirstFileThatCannotBeJoined) {
  InOrderJoin join(3);
  join.add(0, serviceWav({1}, 16000));
  join.add(1, serviceWav({2}, 22050));
  join.add(2, serviceWav({3}, 16000));
  ASSERT_TRUE(std::holds_alternative<std::string_view>(join.take()));
  auto second = join.take();
  ASSERT_TRUE(std::holds_alternative<JoinError>(second));
  EXPECT_EQ(std::get<JoinError>(second).index, 1u);
  // The refused file is not counted as taken. The join stays failed, so file 2 is held back
  // although its rate matches the first.
  EXPECT_EQ(join.taken(), 1u);
  EXPECT_TRUE(std::holds_alternative<JoinError>(join.take())) << "nothing after a file that failed";
}

}  // namespace
}  // namespace zo::say
