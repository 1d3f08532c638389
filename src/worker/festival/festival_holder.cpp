// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "worker/festival/festival_holder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "wire/worker_protocol.h"
#include "worker/festival/festival_rendering.h"
#include "worker/festival/festival_scheme.h"

namespace zo::worker {

namespace {

double cpuSecondsUsed() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU time left before the deadline the worker armed for the rendering
// under way; negative when none is armed.
double cpuSecondsLeft() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_CPU, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1.0;
  return std::max(static_cast<double>(limit.rlim_cur) - cpuSecondsUsed(), 0.0);
}

// In the holder: arms its own CPU deadline `seconds` from now (none when
// negative). The holder's CPU time adds up over all its renderings, so each
// one's deadline counts from what the holder has used before it.
void armHolderDeadline(double seconds) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  rlim_t value = RLIM_INFINITY;
  if (seconds >= 0) {
    const double used = cpuSecondsUsed();
    value = static_cast<rlim_t>(std::ceil(used + std::max(seconds, 1.0)));
  }
  if (limit.rlim_max != RLIM_INFINITY && (value == RLIM_INFINITY || value > limit.rlim_max)) value = limit.rlim_max;
  limit.rlim_cur = value;
  ::setrlimit(RLIMIT_CPU, &limit);
}

void collectGarbage(void*) { user_gc(cons(NIL, NIL)); }

// How long after an answer the holder waits for the next request before it
// collects Festival's garbage, and how many answers in a row may pass
// without a collection.
constexpr int kCollectAfterIdleMs = 2;
constexpr unsigned kMostAnswersUncollected = 8;

// Whether a request is waiting on `socket`, or comes within `ms`.
bool requestWaiting(int socket, int ms) {
  struct pollfd ready = {socket, POLLIN, 0};
  int n;
  do n = ::poll(&ready, 1, ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

// The holder's life: renders each request of the worker with voice `key`
// until the worker closes the socket or goes (the parent-death signal), and
// ends after a rendering that failed. Between answers, with the deadline
// lifted, it collects Festival's garbage (a full collection: some 5 to 9 ms
// over the whole heap), once no request has come for kCollectAfterIdleMs:
// a host that sends its next request the moment it has an answer would
// otherwise wait for the collection each time. After
// kMostAnswersUncollected answers in a row it collects anyway, so that the
// utterances and waves that the garbage holds stay few; Festival also
// collects by itself whenever its heap runs out of cells.
int hold(const std::string& key, int socket) {
  FestivalVoice voice;
  voice.key = key;
  bool selected = false;
  unsigned uncollected = 0;
  wire::protocol::Frame frame;
  while (wire::protocol::readFrame(socket, frame)) {
    if (frame.type != wire::protocol::kHolderRender) return 1;
    std::optional<wire::protocol::HolderJob> job = wire::protocol::decodeHolderJob(frame.payload);
    if (!job) return 1;
    armHolderDeadline(job->cpuSeconds);
    const wire::protocol::SpeakJob& speak = job->speak;
    const wire::protocol::JobRange whole{0, wire::protocol::kToTheEnd, 0};
    const wire::protocol::JobRange& part = speak.range ? *speak.range : whole;
    std::vector<wire::protocol::Mark> marks;
    SpeakRange range;
    range.begin = part.begin;
    range.end = part.end;
    const bool wantMarks = (part.options & wire::protocol::kWantMarks) != 0;
    range.marks = wantMarks ? &marks : nullptr;
    if (!selected) selected = selectFestivalVoice(voice);
    // kAudio..., [kMarks], kSpoken, kEnd; or kAudio..., kFailed.
    AudioSink sink(socket, speak.sampleRate);
    bool ok = selected && renderFestival(voice, speak.text, {speak.speedFactor, speak.pitchMultiplier, {}}, sink, range);
    sink.finish();
    ok = ok && sink.ok();
    armHolderDeadline(-1.0);
    if (!ok) {
      wire::protocol::writeFrame(socket, wire::protocol::kFailed, {});
      return 1;
    }
    startWordsAtTheirSound(marks, sink);
    sink.scaleMarks(marks);
    if ((wantMarks && !wire::protocol::writeFrame(socket, wire::protocol::kMarks, wire::protocol::encodeMarks(marks))) ||
        !wire::protocol::writeFrame(socket, wire::protocol::kSpoken,
                                    wire::protocol::encodeSpoken({static_cast<std::uint32_t>(range.spokenBegin),
                                                                  static_cast<std::uint32_t>(range.spokenEnd)})) ||
        !wire::protocol::writeFrame(socket, wire::protocol::kEnd, {}))
      return 1;
    if (++uncollected < kMostAnswersUncollected && requestWaiting(socket, kCollectAfterIdleMs)) continue;
    uncollected = 0;
    SignalDispositions keep;
    guardedCall(collectGarbage, nullptr);
  }
  return 0;
}

}  // namespace

bool FestivalHolder::start(const std::string& key) {
  key_ = key;
  process_ = ChildProcess::start([&key](int socket) { return hold(key, socket); });
  return process_.running();
}

void FestivalHolder::end() {
  process_.end();
  key_.clear();
}

bool FestivalHolder::render(const std::string& key, const std::string& text, const SpeakSettings& settings,
                            AudioSink& sink, SpeakRange& range) {
  if (!process_.running() || key_ != key) {
    end();
    if (!start(key)) return false;
  }
  wire::protocol::HolderJob job;
  job.speak.text = text;
  job.speak.speedFactor = settings.speedFactor;
  job.speak.pitchMultiplier = settings.pitchMultiplier;
  job.speak.sampleRate = sink.outputRate();
  job.speak.range = wire::protocol::JobRange{
      static_cast<std::uint32_t>(std::min<std::size_t>(range.begin, std::numeric_limits<std::uint32_t>::max())),
      static_cast<std::uint32_t>(std::min<std::size_t>(range.end, std::numeric_limits<std::uint32_t>::max())),
      range.marks != nullptr ? wire::protocol::kWantMarks : 0u};
  job.cpuSeconds = cpuSecondsLeft();
  if (!wire::protocol::writeFrame(process_.socket(), wire::protocol::kHolderRender,
                                  wire::protocol::encodeHolderJob(job))) {
    end();
    return false;
  }
  // Passed on frame by frame: only whole frames reach the service.
  wire::protocol::Frame frame;
  bool spoken = false;
  while (process_.receive(frame, kHolderStallLimit)) {
    switch (frame.type) {
      case wire::protocol::kAudio:
        // To the service, or kept for the edit stage.
        sink.passFrame(frame.payload);
        continue;
      case wire::protocol::kMarks: {
        std::optional<std::vector<wire::protocol::Mark>> marks = wire::protocol::decodeMarks(frame.payload);
        if (!marks || range.marks == nullptr) break;
        range.marks->insert(range.marks->end(), marks->begin(), marks->end());
        continue;
      }
      case wire::protocol::kSpoken: {
        std::optional<wire::TextRange> part = wire::protocol::decodeSpoken(frame.payload);
        if (!part) break;
        range.spokenBegin = part->begin;
        range.spokenEnd = part->end;
        spoken = true;
        continue;
      }
      case wire::protocol::kEnd:
        if (!spoken) break;
        return true;
      default:
        break;
    }
    break;
  }
  end();
  return false;
}

}  // namespace zo::worker
