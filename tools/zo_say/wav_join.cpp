/*
 * Parses 16-bit mono PCM WAV images and rebuilds several of them as one. InOrderJoin keeps files
 * in slots by index and releases them strictly in order, passing each through joinableAudio, which
 * parses it with readWav and checks it against the rate and byte total so far. joinWavs drives
 * that class over a complete list, collects the samples and writes the header last, when the total
 * is known. Samples travel as views into the file images, so an image must outlive the use of its
 * view.
 */
#include "wav_join.h"

#include <cstring>
#include <limits>
#include <vector>

namespace zo::say {
namespace {

// Reads through unsigned char because a plain char may be signed, and a byte of 0x80 or more would
// then spread its sign into the higher bits. Bytes 80 3E 00 00 give 0x3E80, or 16000. The caller
// makes sure four bytes are present.
std::uint32_t readU32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint16_t readU16(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void appendU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void appendU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// The largest data chunk whose RIFF size (36 + data) still fits 32 bits.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - 36;

}  // namespace

std::optional<WavAudio> readWav(std::string_view file) {
  if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE")
    return std::nullopt;
  std::optional<WavAudio> audio;
  bool haveFormat = false;
  bool haveData = false;
  WavAudio found;
  // Chunks: a four-letter id, a 32-bit size, the body, a pad byte after an
  // odd size.
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::string_view id = file.substr(at, 4);
    const std::uint64_t size = readU32(file, at + 4);
    const std::size_t body = at + 8;
    // The loop condition keeps body within the file, so the subtraction cannot wrap.
    if (size > file.size() - body) return std::nullopt;
    if (id == "fmt ") {
      if (size < 16) return std::nullopt;
      const std::uint16_t format = readU16(file, body);
      const std::uint16_t channels = readU16(file, body + 2);
      const std::uint16_t bits = readU16(file, body + 14);
      if (format != 1 || channels != 1 || bits != 16) return std::nullopt;
      found.rate = readU32(file, body + 4);
      haveFormat = true;
    } else if (id == "data") {
      // An odd size would end in half a sample.
      if (size % 2 != 0) return std::nullopt;
      found.samples = file.substr(body, size);
      haveData = true;
    }
    // A 5-byte body moves the position on by 6. Fewer than 8 bytes left over end the loop and are
    // ignored.
    at = body + size + (size % 2);
  }
  if (haveFormat && haveData) audio = found;
  return audio;
}

std::string wavHeader(std::uint32_t rate, std::uint32_t dataBytes) {
  // RIFF <36 + data> WAVE, fmt  <16> PCM mono rate byteRate 2 16, data <data>.
  std::string header;
  header.reserve(44);
  header += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 on top of the data.
  appendU32(header, 36 + dataBytes);
  header += "WAVEfmt ";
  appendU32(header, 16);
  appendU16(header, 1);
  appendU16(header, 1);
  appendU32(header, rate);
  appendU32(header, rate * 2);
  appendU16(header, 2);
  appendU16(header, 16);
  header += "data";
  appendU32(header, dataBytes);
  return header;
}

std::string wavStreamHeader(std::uint32_t rate) {
  std::string header = wavHeader(rate, 0);
  // Offsets 4 and 40 are where wavHeader puts the RIFF and data sizes.
  for (const std::size_t at : {std::size_t{4}, std::size_t{40}}) header.replace(at, 4, 4, '\xFF');
  return header;
}

InOrderJoin::InOrderJoin(std::size_t files, std::uint32_t fallbackRate) : files_(files), rate_(fallbackRate) {}

// An index past the last slot throws std::out_of_range.
void InOrderJoin::add(std::size_t index, std::string file) { files_.at(index) = std::move(file); }

std::variant<WavAudio, std::string> joinableAudio(std::string_view file, std::uint32_t rate, std::uint64_t dataBytes) {
  const std::optional<WavAudio> audio = readWav(file);
  if (!audio) return std::string("not a 16-bit mono PCM WAV file");
  if (rate != 0 && audio->rate != rate) {
    return "sample rate " + std::to_string(audio->rate) + " Hz differs from the first piece's " + std::to_string(rate) +
           " Hz";
  }
  // The sum is 64-bit, so it cannot wrap before the comparison.
  if (dataBytes + audio->samples.size() > kMaxDataBytes) return std::string("more audio than a WAV file can hold");
  return *audio;
}

std::variant<std::string_view, JoinError> InOrderJoin::take() {
  const std::size_t i = taken_;
  if (failed_ || !ready()) return JoinError{i, "not yet received"};
  // The image moves into current_ so that the returned view outlives the emptied slot.
  current_ = std::move(*files_[i]);
  files_[i].reset();
  // Rate 0 for the first file lets it set the rate instead of being held to the fallback.
  auto joinable = joinableAudio(current_, i == 0 ? 0 : rate_, dataBytes_);
  if (auto* reason = std::get_if<std::string>(&joinable)) {
    failed_ = true;
    return JoinError{i, std::move(*reason)};
  }
  const WavAudio& audio = std::get<WavAudio>(joinable);
  if (i == 0) rate_ = audio.rate;
  dataBytes_ += audio.samples.size();
  // Reached only on success; after an error taken_ still points at the emptied slot, so ready()
  // turns false.
  ++taken_;
  return audio.samples;
}

std::variant<std::string, JoinError> joinWavs(std::span<const std::string> files,
                                              std::uint32_t fallbackRate,
                                              std::vector<std::uint64_t>* firstSamples) {
  InOrderJoin join(files.size(), fallbackRate);
  for (std::size_t i = 0; i < files.size(); ++i) join.add(i, files[i]);
  std::string samples;
  if (firstSamples) firstSamples->clear();
  while (join.ready()) {
    // Recorded before take() adds this file's bytes, in samples: files of 3200 and 1600 bytes give
    // 0 and 1600.
    if (firstSamples) firstSamples->push_back(join.dataBytes() / 2);
    auto taken = join.take();
    if (auto* error = std::get_if<JoinError>(&taken)) return std::move(*error);
    // Copied at once, as the next take() replaces the image behind the view.
    samples.append(std::get<std::string_view>(taken));
  }
  // The cast loses nothing, since joinableAudio has capped the total.
  return wavHeader(join.rate(), static_cast<std::uint32_t>(join.dataBytes())) + samples;
}

}  // namespace zo::say
