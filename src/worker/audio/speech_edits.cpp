#include "worker/audio/speech_edits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

extern "C" {
#include <sonic.h>
}

namespace zo::worker {

namespace {

using wire::protocol::Mark;

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// The first sample of the word the engine spoke that starts first at or
// after byte `at`; kNone when none does. Of the marks of one word (a token
// the engine split), the one spoken first counts.
std::uint64_t wordAtOrAfter(const std::vector<Mark>& marks, std::uint32_t at, bool* first = nullptr) {
  std::uint32_t bestText = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t firstText = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t best = kNone;
  for (const Mark& m : marks) {
    if (m.kind != wire::protocol::kWordMark) continue;
    firstText = std::min(firstText, m.textBegin);
    if (m.textBegin < at) continue;
    if (m.textBegin < bestText || (m.textBegin == bestText && m.sampleBegin < best)) {
      bestText = m.textBegin;
      best = m.sampleBegin;
    }
  }
  if (first != nullptr) *first = best != kNone && bestText == firstText;
  return best;
}

// One stretch of the audio a span edits: [from, to) of the samples as they
// came, and the samples that replace it.
struct Stretch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::vector<std::int16_t> replaced;
};

// Where sample `s` of the audio before the stretches lies after them: in
// proportion inside one, moved by what those before it added or took.
std::uint64_t throughStretches(const std::vector<Stretch>& stretches, std::uint64_t s) {
  std::int64_t moved = 0;
  for (const Stretch& st : stretches) {
    if (s < st.from) break;
    const std::uint64_t length = st.to - st.from;
    if (s <= st.to) {
      const double share = static_cast<double>(s - st.from) / static_cast<double>(length);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(st.from) + moved) +
             static_cast<std::uint64_t>(std::llround(share * static_cast<double>(st.replaced.size())));
    }
    moved += static_cast<std::int64_t>(st.replaced.size()) - static_cast<std::int64_t>(length);
  }
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(s) + moved);
}

// `samples` stretched by `rate` and shifted by `pitch` through libsonic;
// false when it could not be set up.
bool stretch(const std::int16_t* samples, std::size_t count, std::uint32_t sampleRate, double rate, double pitch,
             std::vector<std::int16_t>& out) {
  out.clear();
  if (rate == 1.0 && pitch == 1.0) {
    out.assign(samples, samples + count);
    return true;
  }
  sonicStream stream = sonicCreateStream(static_cast<int>(sampleRate), 1);
  if (stream == nullptr) return false;
  sonicSetSpeed(stream, static_cast<float>(rate));
  sonicSetPitch(stream, static_cast<float>(pitch));
  bool ok = sonicWriteShortToStream(stream, const_cast<std::int16_t*>(samples), static_cast<int>(count)) != 0 &&
            sonicFlushStream(stream) != 0;
  for (int available = sonicSamplesAvailable(stream); ok && available > 0; available = sonicSamplesAvailable(stream)) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(available));
    const int n = sonicReadShortFromStream(stream, out.data() + at, available);
    out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    if (n <= 0) break;
  }
  sonicDestroyStream(stream);
  return ok;
}

void scale(std::vector<std::int16_t>& samples, double volume) {
  if (volume == 1.0) return;
  for (std::int16_t& s : samples) {
    const long v = std::lround(static_cast<double>(s) * volume);
    s = static_cast<std::int16_t>(std::clamp<long>(v, std::numeric_limits<std::int16_t>::min(),
                                                   std::numeric_limits<std::int16_t>::max()));
  }
}

// The spans: each stretch from its first word's first sample to where the
// word after the span begins (or the end), replaced in one pass.
bool applySpans(const std::vector<wire::ProsodySpan>& spans, std::uint32_t sampleRate,
                std::vector<std::int16_t>& samples, std::vector<Mark>& marks) {
  std::vector<Stretch> stretches;
  std::uint64_t last = 0;
  for (const wire::ProsodySpan& span : spans) {
    std::uint64_t from = kNone;
    for (const Mark& m : marks)
      if (m.kind == wire::protocol::kWordMark && m.textBegin >= span.begin && m.textBegin < span.end)
        from = std::min(from, m.sampleBegin);
    if (from == kNone) continue;
    from = std::max(from, last);
    std::uint64_t to = samples.size();
    for (const Mark& m : marks)
      if (m.kind == wire::protocol::kWordMark && m.textBegin >= span.end && m.sampleBegin >= from)
        to = std::min(to, m.sampleBegin);
    if (to <= from || from >= samples.size()) continue;
    Stretch& st = stretches.emplace_back();
    st.from = from;
    st.to = to;
    if (!stretch(samples.data() + from, to - from, sampleRate, span.rate, span.pitch, st.replaced)) return false;
    scale(st.replaced, span.volume);
    last = to;
  }
  if (stretches.empty()) return true;
  std::vector<std::int16_t> edited;
  std::uint64_t copied = 0;
  for (const Stretch& st : stretches) {
    edited.insert(edited.end(), samples.begin() + static_cast<std::ptrdiff_t>(copied),
                  samples.begin() + static_cast<std::ptrdiff_t>(st.from));
    edited.insert(edited.end(), st.replaced.begin(), st.replaced.end());
    copied = st.to;
  }
  edited.insert(edited.end(), samples.begin() + static_cast<std::ptrdiff_t>(copied), samples.end());
  samples.swap(edited);
  for (Mark& m : marks) {
    m.sampleBegin = throughStretches(stretches, m.sampleBegin);
    m.sampleEnd = throughStretches(stretches, m.sampleEnd);
  }
  return true;
}

// The breaks that fall to this rendering: zeros inserted in one pass.
void applyBreaks(const std::vector<wire::SpeechBreak>& breaks, std::string_view text, wire::TextRange spoken,
                 std::uint32_t sampleRate, std::vector<std::int16_t>& samples, std::vector<Mark>& marks) {
  struct Insertion {
    std::uint64_t at;
    std::uint64_t count;
  };
  std::vector<Insertion> insertions;
  for (const wire::SpeechBreak& b : breaks) {
    if (!wire::appliesAt(text, spoken, b.at)) continue;
    bool first = false;
    std::uint64_t at = wordAtOrAfter(marks, b.at, &first);
    if (at == kNone) at = samples.size();
    // At a rendering's start (a piece's first word), before all its audio.
    if (first) at = 0;
    at = std::min<std::uint64_t>(at, samples.size());
    const std::uint64_t count = breakSamples(b.ms, sampleRate);
    if (count > 0) insertions.push_back({at, count});
  }
  if (insertions.empty()) return;
  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const Insertion& a, const Insertion& b) { return a.at < b.at; });
  std::uint64_t added = 0;
  for (const Insertion& i : insertions) added += i.count;
  std::vector<std::int16_t> edited;
  edited.reserve(samples.size() + added);
  std::uint64_t copied = 0;
  for (const Insertion& i : insertions) {
    edited.insert(edited.end(), samples.begin() + static_cast<std::ptrdiff_t>(copied),
                  samples.begin() + static_cast<std::ptrdiff_t>(i.at));
    edited.insert(edited.end(), i.count, 0);
    copied = i.at;
  }
  edited.insert(edited.end(), samples.begin() + static_cast<std::ptrdiff_t>(copied), samples.end());
  samples.swap(edited);
  // What begins at an insertion begins after its zeros; what ends there
  // ends before them.
  auto moved = [&insertions](std::uint64_t s, bool begins) {
    std::uint64_t by = 0;
    for (const Insertion& i : insertions)
      if (i.at < s || (begins && i.at == s)) by += i.count;
    return s + by;
  };
  for (Mark& m : marks) {
    const bool sentence = m.kind == wire::protocol::kSentenceMark;
    m.sampleBegin = moved(m.sampleBegin, true);
    // A sentence's samples end where its first word begins.
    m.sampleEnd = moved(m.sampleEnd, sentence);
  }
}

}  // namespace

std::uint64_t breakSamples(std::uint32_t ms, std::uint32_t sampleRate) {
  return (std::uint64_t{ms} * sampleRate + 500) / 1000;
}

bool applyControls(const wire::SpeechControls& controls, std::string_view text, wire::TextRange spoken,
                   std::uint32_t sampleRate, std::vector<std::int16_t>& samples, std::vector<Mark>& marks,
                   std::vector<Mark>& points) {
  if (!applySpans(controls.spans, sampleRate, samples, marks)) return false;
  applyBreaks(controls.breaks, text, spoken, sampleRate, samples, marks);
  for (const wire::SpeechPoint& p : controls.points) {
    if (!wire::appliesAt(text, spoken, p.at)) continue;
    std::uint64_t at = wordAtOrAfter(marks, p.at);
    if (at == kNone) at = samples.size();
    Mark& point = points.emplace_back();
    point.kind = wire::protocol::kPointMark;
    point.textBegin = point.textEnd = p.at;
    point.sampleBegin = point.sampleEnd = std::min<std::uint64_t>(at, samples.size());
    point.point = p.index;
  }
  return true;
}

}  // namespace zo::worker
