/*
 * Turns 16-bit mono samples into a WAV image or its base64 text, either in one call or while the
 * samples arrive. wavHeader checks the bounds for the one-call functions and for finish, and its
 * nullopt becomes theirs. The stream encodes sample bytes as they come and keeps a gap of fixed
 * length for the header's text, because the sizes are known only at the end. Calls to append are
 * followed by finish, which fills the gap, hands over the pieces and resets the stream.
 * Little-endian hosts encode the sample memory directly; others reorder the bytes first.
 */
#include "service/reply/wav_data.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "service/reply/base64.h"

namespace zo::service {

namespace {

// Writes fields at a moving pointer and checks no bounds: the calls in wavHeader must add up to
// exactly kWavHeaderSize bytes.
class HeaderWriter {
 public:
  explicit HeaderWriter(unsigned char* out) : out_(out) {}
  // Takes four letters plus the literal's terminating zero, which is not copied.
  void tag(const char (&text)[5]) {
    std::memcpy(out_, text, 4);
    out_ += 4;
  }
  void u16(std::uint32_t v) {
    *out_++ = static_cast<unsigned char>(v & 0xff);
    *out_++ = static_cast<unsigned char>((v >> 8) & 0xff);
  }
  // The low half goes first, and u16 does the same with bytes, so the order is little-endian on
  // any host.
  void u32(std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }

 private:
  unsigned char* out_;
};

}  // namespace

std::optional<std::array<unsigned char, kWavHeaderSize>> wavHeader(std::uint64_t sampleCount,
                                                                   std::int64_t rate) {
  // At the largest count 2n is 2^32 - 38, so 36 + 2n is 2^32 - 2 and still fits. A negative rate
  // must be refused here, before the cast below would turn it into a large unsigned one.
  if (sampleCount > kMaxWavSamples || rate < 0 || rate > kMaxWavRate) return std::nullopt;
  // Within the bounds every value below fits its 32-bit field exactly.
  const auto dataSize = static_cast<std::uint32_t>(2 * sampleCount);
  const auto sampleRate = static_cast<std::uint32_t>(rate);
  std::array<unsigned char, kWavHeaderSize> header;
  HeaderWriter w(header.data());
  w.tag("RIFF");
  w.u32(36 + dataSize);  // the header bytes after this field, plus the data
  w.tag("WAVE");
  w.tag("fmt ");
  w.u32(16);  // format chunk size
  w.u16(1);   // integer PCM
  w.u16(1);   // one channel
  w.u32(sampleRate);
  // Rate times the two bytes of a mono sample: 24000 gives 48000.
  w.u32(2 * sampleRate);  // byte rate
  w.u16(2);               // block alignment
  w.u16(16);              // bits per sample
  w.tag("data");
  w.u32(dataSize);
  return header;
}

std::optional<std::string> wavData(std::span<const std::int16_t> samples, std::int64_t rate) {
  std::optional<std::array<unsigned char, kWavHeaderSize>> header = wavHeader(samples.size(), rate);
  if (!header) return std::nullopt;
  const std::size_t dataSize = 2 * samples.size();
  std::string wav;
  if constexpr (std::endian::native == std::endian::little) {
    // The memory image already is the little-endian sample block; reserve
    // and append keep it to one allocation and one copy, with no zero fill.
    wav.reserve(kWavHeaderSize + dataSize);
    wav.append(reinterpret_cast<const char*>(header->data()), kWavHeaderSize);
    wav.append(reinterpret_cast<const char*>(samples.data()), dataSize);
  } else {
    wav.resize(kWavHeaderSize + dataSize);
    std::memcpy(wav.data(), header->data(), kWavHeaderSize);
    char* out = wav.data() + kWavHeaderSize;
    for (std::int16_t s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      *out++ = static_cast<char>(u & 0xff);
      *out++ = static_cast<char>(u >> 8);
    }
  }
  return wav;
}

namespace {

// The header and the first data byte: 45 bytes, 15 whole base64 groups.
constexpr std::size_t kLeadBytes = kWavHeaderSize + 1;
// 45 bytes make 15 groups of four characters, so 60 characters of text.
constexpr std::size_t kLeadText = kLeadBytes / 3 * 4;
// With a partial group at the end, the lead's text would depend on later bytes and could not be
// filled in separately.
static_assert(kLeadBytes % 3 == 0);

// Samples as little-endian bytes go through this much room at a time on
// hosts whose memory holds them otherwise.
constexpr std::size_t kSwapSamples = 2048;

}  // namespace

void WavBase64Stream::append(std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  if constexpr (std::endian::native == std::endian::little) {
    appendBytes(reinterpret_cast<const unsigned char*>(samples.data()), samples.size_bytes());
  } else {
    unsigned char bytes[2 * kSwapSamples];
    while (!samples.empty()) {
      const std::size_t n = std::min(samples.size(), kSwapSamples);
      for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<unsigned char>(u & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
      }
      appendBytes(bytes, 2 * n);
      samples = samples.subspan(n);
    }
  }
}

// Leaves the last piece alone while it has room for four characters; otherwise starts another with
// twice the capacity, up to the maximum. Full pieces are never enlarged, so text already written
// stays where it is.
void WavBase64Stream::makeRoom() {
  if (!pieces_.empty() && pieces_.back().capacity() - pieces_.back().size() >= 4) return;
  const std::size_t size =
      pieces_.empty() ? kFirstPieceText : std::min(kMaxPieceText, 2 * pieces_.back().capacity());
  std::string piece;
  // Rounded down to a multiple of four, so that whole groups can fill the requested room.
  piece.reserve(size / 4 * 4);
  // Placeholder characters for the header and first data byte; finish overwrites them.
  if (pieces_.empty()) piece.assign(kLeadText, 'A');
  pieces_.push_back(std::move(piece));
}

void WavBase64Stream::appendBytes(const unsigned char* bytes, std::size_t count) {
  if (broken_ || count == 0) return;
  // An allocation below may throw halfway through; the flag then stays set and finish gives
  // nullopt instead of a text with a hole.
  broken_ = true;  // until this append is through
  const bool first = bytes_ == 0;
  bytes_ += count;
  // The first data byte belongs to the header's last group, so it is set aside and grouping starts
  // with the next one. A first append of one sample thus leaves one byte in first_ and one in
  // held_.
  if (first) {
    makeRoom();
    first_ = bytes[0];
    ++bytes;
    --count;
  }
  // Completes the group left open by the previous append. Afterwards either the group was written
  // and nothing is held, or the input is used up.
  if (heldCount_ > 0) {
    const std::size_t take = std::min(3 - heldCount_, count);
    unsigned char group[3] = {held_[0], held_[1], 0};
    std::memcpy(group + heldCount_, bytes, take);
    bytes += take;
    count -= take;
    heldCount_ += take;
    // The group may still be short, so its bytes go back to be held; when it is full, the reset of
    // heldCount_ makes them irrelevant.
    held_[0] = group[0];
    held_[1] = group[1];
    if (heldCount_ == 3) {
      makeRoom();
      std::string& piece = pieces_.back();
      const std::size_t at = piece.size();
      piece.resize(at + 4);
      encodeBase64Into(piece.data() + at, std::string_view(reinterpret_cast<const char*>(group), 3));
      heldCount_ = 0;
    }
  }
  while (count >= 3) {
    makeRoom();
    std::string& piece = pieces_.back();
    // makeRoom guarantees space for one group, so this is at least 1 and the loop advances.
    // Staying within the capacity also keeps resize from reallocating.
    const std::size_t groups = std::min(count / 3, (piece.capacity() - piece.size()) / 4);
    const std::size_t at = piece.size();
    piece.resize(at + 4 * groups);
    encodeBase64Into(piece.data() + at, std::string_view(reinterpret_cast<const char*>(bytes), 3 * groups));
    bytes += 3 * groups;
    count -= 3 * groups;
  }
  // At most two bytes are left, and if any are, heldCount_ is 0 here, so held_ cannot overflow.
  for (std::size_t i = 0; i < count; ++i) held_[heldCount_++] = bytes[i];
  broken_ = false;
}

std::optional<std::vector<std::string>> WavBase64Stream::finish(std::int64_t rate) {
  // append passes whole samples only, so bytes_ is even and the division exact.
  std::optional<std::array<unsigned char, kWavHeaderSize>> header = wavHeader(bytes_ / 2, rate);
  std::optional<std::vector<std::string>> text;
  if (header && !broken_) {
    // Without data no piece exists and there is no first byte to share a group, so the 44 header
    // bytes are encoded alone.
    if (bytes_ == 0) {
      text.emplace().push_back(base64(std::string_view(reinterpret_cast<const char*>(header->data()), header->size())));
    } else {
      unsigned char lead[kLeadBytes];
      std::memcpy(lead, header->data(), kWavHeaderSize);
      lead[kWavHeaderSize] = first_;
      encodeBase64Into(pieces_.front().data(), std::string_view(reinterpret_cast<const char*>(lead), kLeadBytes));
      // The one or two bytes left over form the final group, which is the only place where padding
      // may stand.
      if (heldCount_ > 0) {
        makeRoom();
        std::string& piece = pieces_.back();
        const std::size_t at = piece.size();
        piece.resize(at + 4);
        encodeBase64Into(piece.data() + at, std::string_view(reinterpret_cast<const char*>(held_), heldCount_));
      }
      text = std::move(pieces_);
    }
  }
  clear();
  return text;
}

void WavBase64Stream::clear() {
  // Swapping with an empty vector also releases the vector's own storage, which its clear() would
  // keep.
  std::vector<std::string>().swap(pieces_);
  bytes_ = 0;
  heldCount_ = 0;
  broken_ = false;
}

std::optional<std::string> wavBase64(std::span<const std::int16_t> samples, std::int64_t rate) {
  std::optional<std::array<unsigned char, kWavHeaderSize>> header = wavHeader(samples.size(), rate);
  if (!header) return std::nullopt;
  if constexpr (std::endian::native == std::endian::little) {
    // Both parts go into one call because 44 is not a multiple of three: the header's last group
    // takes in the first sample byte.
    const std::string_view parts[] = {
        std::string_view(reinterpret_cast<const char*>(header->data()), header->size()),
        std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size_bytes())};
    return base64(parts);
  } else {
    // The bounds were checked above for the same arguments, so wavData has a value here.
    return base64(*wavData(samples, rate));
  }
}

}  // namespace zo::service
