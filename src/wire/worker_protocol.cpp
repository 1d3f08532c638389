/*
 * Turns jobs, marks, voices and audio headers into byte payloads and back, and moves payloads as
 * frames over a socket. Encoders append fields through a PayloadWriter and give its string to the
 * caller, who passes it to writeFrame; what readFrame yields goes to the matching decoder.
 * Decoders pull the fields in the same order from a PayloadReader, whose failure state sticks, so
 * they can read a group of fields and test once afterwards. Counts from the wire are compared with
 * the bytes received before memory is sized by them. Nothing in a payload names its fields, so a
 * writer and its reader must change together.
 */
#include "wire/worker_protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "wire/engine_text.h"

namespace zo::wire::protocol {

namespace {

// Shifting instead of copying memory makes the byte order independent of the host: 0x0102 with
// width 4 gives the bytes 02 01 00 00.
void putLe(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t getLe(const char* p, int width) {
  std::uint64_t v = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended, which would
  // set all the higher bits of v.
  for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

// Sends the header and then the payload, in one system call when the
// socket takes them whole.
bool sendAll(int fd, std::string_view header, std::string_view payload) {
  iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                    {const_cast<char*>(payload.data()), payload.size()}};
  iovec* next = parts;
  std::size_t left = 2;
  while (left > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = left;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
    // Steps over the parts that went out whole. With an 8-byte header, a 100-byte payload and 50
    // bytes sent, the header is passed, 42 bytes remain to account for, and the next call starts
    // at payload byte 42 with 58 to go. An empty payload is passed here too, since 0 >= 0, so no
    // further call is made for it.
    while (left > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
  return true;
}

// Loops because a stream socket may deliver fewer bytes than asked for. End of input counts as
// failure even after some bytes have arrived. A size of 0 succeeds without touching the socket, so
// a frame with an empty payload does not wait for more input.
bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void PayloadWriter::u32(std::uint32_t v) { putLe(payload_, v, 4); }
void PayloadWriter::i64(std::int64_t v) { putLe(payload_, static_cast<std::uint64_t>(v), 8); }
void PayloadWriter::f64(double v) { putLe(payload_, std::bit_cast<std::uint64_t>(v), 8); }
void PayloadWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  payload_.append(s);
}
void PayloadWriter::bytes(const void* data, std::size_t size) {
  payload_.append(static_cast<const char*>(data), size);
}

// On success *out points into the viewed payload, which must outlive its use. On failure *out is
// left unset, so callers test the result before using it. A failed read consumes nothing but
// clears ok_ for good, so a later, smaller field cannot succeed at the wrong offset.
bool PayloadReader::take(std::size_t n, const char** out) {
  if (!ok_ || rest_.size() < n) {
    ok_ = false;
    return false;
  }
  *out = rest_.data();
  rest_.remove_prefix(n);
  return true;
}

std::uint32_t PayloadReader::u32() {
  const char* p;
  return take(4, &p) ? static_cast<std::uint32_t>(getLe(p, 4)) : 0;
}

std::int64_t PayloadReader::i64() {
  const char* p;
  return take(8, &p) ? static_cast<std::int64_t>(getLe(p, 8)) : 0;
}

double PayloadReader::f64() {
  const char* p;
  return take(8, &p) ? std::bit_cast<double>(getLe(p, 8)) : 0.0;
}

std::string PayloadReader::str() {
  // If the length itself cannot be read, n is 0, yet take still fails because ok_ is already
  // false. A length beyond the remaining bytes fails before any string is allocated.
  std::uint32_t n = u32();
  const char* p;
  return take(n, &p) ? std::string(p, n) : std::string();
}

bool writeFrame(int fd, std::uint32_t type, std::string_view payload) {
  // Refused before the first byte is sent, so the stream stays at a frame boundary.
  if (payload.size() > kMaxPayload) return false;
  std::string header;
  putLe(header, type, 4);
  putLe(header, payload.size(), 4);
  return sendAll(fd, header, payload);
}

bool readFrame(int fd, Frame& frame) {
  char header[8];
  if (!readAll(fd, header, sizeof header)) return false;
  frame.type = static_cast<std::uint32_t>(getLe(header, 4));
  std::uint64_t size = getLe(header + 4, 4);
  // Checked before the resize, so a bad length cannot cause a huge allocation. The payload is then
  // still unread, and the stream is no longer at a frame boundary.
  if (size > kMaxPayload) return false;
  frame.payload.resize(size);
  return readAll(fd, frame.payload.data(), size);
}

namespace {

// Shared by kSpeak and kHolderRender, which each append their own fields after these. The flag
// tells the reader whether three range fields follow.
void writeSpeak(PayloadWriter& w, const SpeakJob& job) {
  w.str(job.identifier);
  w.str(job.text);
  w.f64(job.speedFactor);
  w.f64(job.pitchMultiplier);
  w.u32(job.sampleRate);
  w.u32(job.range ? 1 : 0);
  if (job.range) {
    w.u32(job.range->begin);
    w.u32(job.range->end);
    w.u32(job.range->options);
  }
}

// False for a range flag other than 0 or 1; a payload cut short shows in
// the reader's atEnd().
bool readSpeak(PayloadReader& r, SpeakJob& job) {
  job.identifier = r.str();
  job.text = r.str();
  job.speedFactor = r.f64();
  job.pitchMultiplier = r.f64();
  job.sampleRate = r.u32();
  // On a payload cut short this reads as 0, so the function returns true with no range; callers
  // must still ask the reader whether it failed.
  const std::uint32_t ranged = r.u32();
  if (ranged > 1) return false;
  if (ranged == 1) {
    JobRange& range = job.range.emplace();
    range.begin = r.u32();
    range.end = r.u32();
    range.options = r.u32();
  }
  return true;
}

void writeControls(PayloadWriter& w, const SpeechControls& controls) {
  // All four counts come before any entry, so the reader can check the size of the whole block
  // before it allocates.
  w.u32(static_cast<std::uint32_t>(controls.breaks.size()));
  w.u32(static_cast<std::uint32_t>(controls.spans.size()));
  w.u32(static_cast<std::uint32_t>(controls.points.size()));
  w.u32(static_cast<std::uint32_t>(controls.phonemes.size()));
  for (const SpeechBreak& b : controls.breaks) {
    w.u32(b.at);
    w.u32(b.ms);
  }
  for (const ProsodySpan& s : controls.spans) {
    w.u32(s.begin);
    w.u32(s.end);
    w.f64(s.rate);
    w.f64(s.pitch);
    w.f64(s.volume);
  }
  for (const SpeechPoint& p : controls.points) {
    w.u32(p.at);
    w.u32(p.index);
  }
  for (const PhonemeSpan& p : controls.phonemes) {
    w.u32(p.begin);
    w.u32(p.end);
    w.str(p.ipa);
  }
}

// False for counts that the rest of the payload cannot hold (which bounds
// what they make us allocate) or for no entries at all: a job without
// controls sends no block.
bool readControls(PayloadReader& r, SpeechControls& controls) {
  // A phoneme span is 12 bytes and its IPA.
  constexpr std::size_t kBreakBytes = 8, kSpanBytes = 32, kPointBytes = 8, kPhonemeBytes = 12;
  // Declarators in one declaration are initialised from left to right, so the counts are read in
  // the order they were written.
  const std::size_t breaks = r.u32(), spans = r.u32(), points = r.u32(), phonemes = r.u32();
  const std::size_t entries = breaks + spans + points + phonemes;
  // One break and one span need 8 + 32 = 40 bytes. Without phonemes the rest must be exactly this
  // long; with them it is only a lower limit, because the IPA strings vary in length, and the
  // check after the last entry catches a mismatch.
  const std::size_t fixed = breaks * kBreakBytes + spans * kSpanBytes + points * kPointBytes;
  if (!r.ok() || entries == 0 || entries > kMaxControlEntries ||
      (phonemes == 0 ? fixed != r.rest().size() : fixed + phonemes * kPhonemeBytes > r.rest().size()))
    return false;
  controls.breaks.resize(breaks);
  for (SpeechBreak& b : controls.breaks) {
    b.at = r.u32();
    b.ms = r.u32();
  }
  controls.spans.resize(spans);
  for (ProsodySpan& s : controls.spans) {
    s.begin = r.u32();
    s.end = r.u32();
    s.rate = r.f64();
    s.pitch = r.f64();
    s.volume = r.f64();
  }
  controls.points.resize(points);
  for (SpeechPoint& p : controls.points) {
    p.at = r.u32();
    p.index = r.u32();
  }
  controls.phonemes.resize(phonemes);
  for (PhonemeSpan& p : controls.phonemes) {
    p.begin = r.u32();
    p.end = r.u32();
    p.ipa = r.str();
  }
  return r.ok() && r.atEnd();
}

}  // namespace

std::string encodeSpeak(const SpeakJob& job) {
  PayloadWriter w;
  writeSpeak(w, job);
  if (!job.controls.empty()) writeControls(w, job.controls);
  // payload() returns an lvalue reference, so without the move the whole string would be copied.
  return std::move(w.payload());
}

std::optional<SpeakJob> decodeSpeak(std::string_view payload) {
  PayloadReader r(payload);
  SpeakJob job;
  // The ok() test is needed besides the result of readSpeak, which reports only a bad range flag.
  if (!readSpeak(r, job) || !r.ok()) return std::nullopt;
  // Bytes left over after the speak fields can only be a controls block. Its offsets are validated
  // against the size of the text, which has been read by now.
  if (!r.atEnd() && (!readControls(r, job.controls) || !validControls(job.controls, job.text.size())))
    return std::nullopt;
  if (!r.atEnd() || !isEngineText(job.text)) return std::nullopt;
  return job;
}

std::string encodeMarks(const std::vector<Mark>& marks) {
  PayloadWriter w;
  w.u32(static_cast<std::uint32_t>(marks.size()));
  for (const Mark& m : marks) {
    w.u32(m.kind);
    w.u32(m.textBegin);
    w.u32(m.textEnd);
    // The writer has no unsigned 64-bit field; the cast keeps the bit pattern and decodeMarks
    // casts it back.
    w.i64(static_cast<std::int64_t>(m.sampleBegin));
    w.i64(static_cast<std::int64_t>(m.sampleEnd));
    w.u32(m.point);
  }
  return std::move(w.payload());
}

std::optional<std::vector<Mark>> decodeMarks(std::string_view payload) {
  // Each mark takes 32 bytes, which bounds what a broken count can make us
  // allocate.
  constexpr std::size_t kMarkBytes = 32;
  PayloadReader r(payload);
  std::uint32_t count = r.u32();
  // The count must match the length exactly. Two marks leave 64 bytes after the count, and 64 / 32
  // is 2 with no remainder; 66 bytes would also divide to 2 but fail the remainder test.
  if (!r.ok() || count != r.rest().size() / kMarkBytes || r.rest().size() % kMarkBytes != 0)
    return std::nullopt;
  std::vector<Mark> marks(count);
  for (Mark& m : marks) {
    m.kind = r.u32();
    m.textBegin = r.u32();
    m.textEnd = r.u32();
    m.sampleBegin = static_cast<std::uint64_t>(r.i64());
    m.sampleEnd = static_cast<std::uint64_t>(r.i64());
    m.point = r.u32();
  }
  if (!r.atEnd()) return std::nullopt;
  return marks;
}

std::string encodeSpoken(TextRange spoken) {
  PayloadWriter w;
  w.u32(spoken.begin);
  w.u32(spoken.end);
  return std::move(w.payload());
}

std::optional<TextRange> decodeSpoken(std::string_view payload) {
  PayloadReader r(payload);
  TextRange spoken;
  spoken.begin = r.u32();
  spoken.end = r.u32();
  // atEnd() is false both after a short read and when bytes are left over, so this one test covers
  // both. An empty range, with begin equal to end, is accepted.
  if (!r.atEnd() || spoken.end < spoken.begin) return std::nullopt;
  return spoken;
}

std::string encodeHolderJob(const HolderJob& job) {
  PayloadWriter w;
  // Uses writeSpeak rather than encodeSpeak, so that no controls block can come between the range
  // fields and the CPU time.
  writeSpeak(w, job.speak);
  w.f64(job.cpuSeconds);
  return std::move(w.payload());
}

std::optional<HolderJob> decodeHolderJob(std::string_view payload) {
  PayloadReader r(payload);
  HolderJob job;
  if (!readSpeak(r, job.speak)) return std::nullopt;
  job.cpuSeconds = r.f64();
  if (!r.atEnd()) return std::nullopt;
  return job;
}

std::string encodeVoices(const std::vector<SpeechVoice>& voices) {
  PayloadWriter w;
  w.u32(static_cast<std::uint32_t>(voices.size()));
  for (const SpeechVoice& v : voices) {
    w.str(v.identifier);
    w.str(v.name);
    w.str(v.language);
    w.i64(v.quality);
    w.i64(v.gender);
    w.u32(static_cast<std::uint32_t>(v.otherLanguages.size()));
    for (const std::string& tag : v.otherLanguages) w.str(tag);
  }
  return std::move(w.payload());
}

std::optional<std::vector<SpeechVoice>> decodeVoices(std::string_view payload) {
  PayloadReader r(payload);
  std::uint32_t count = r.u32();
  std::vector<SpeechVoice> voices;
  // Each voice takes at least 36 bytes, which bounds what a broken count can
  // make us allocate.
  if (count > payload.size() / 36) return std::nullopt;
  voices.reserve(count);
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    SpeechVoice v;
    v.identifier = r.str();
    v.name = r.str();
    v.language = r.str();
    v.quality = r.i64();
    v.gender = r.i64();
    std::uint32_t others = r.u32();
    // Each tag takes at least its 4-byte length: with 40 bytes left, more than 10 tags cannot be
    // genuine.
    if (others > r.rest().size() / 4) return std::nullopt;
    for (std::uint32_t k = 0; k < others && r.ok(); ++k) v.otherLanguages.push_back(r.str());
    voices.push_back(std::move(v));
  }
  if (!r.atEnd()) return std::nullopt;
  return voices;
}

// Writes only the rate; the sender appends the raw samples to the returned string.
std::string encodeAudioHeader(std::uint32_t sampleRate) {
  PayloadWriter w;
  w.u32(sampleRate);
  return std::move(w.payload());
}

std::optional<AudioChunk> decodeAudio(std::string_view payload) {
  PayloadReader r(payload);
  AudioChunk chunk;
  chunk.sampleRate = r.u32();
  if (!r.ok() || r.rest().size() % 2 != 0) return std::nullopt;
  // A view into `payload`, not a copy: the caller must keep the payload alive while it uses the
  // chunk.
  chunk.sampleBytes = r.rest();
  return chunk;
}

}  // namespace zo::wire::protocol
