// zo-tts-worker <parent pid>: renders speech for the service that started it.
//
// The service starts the worker with its socket on fd 3 and /dev/null on
// the standard streams, and talks to it in the frames of
// wire/worker_protocol.h. The worker answers one request at a time and
// exits at end of input, or with its parent (the parent-death signal). An
// engine that aborts takes the worker down with it, and so does a rendering
// that outgrows the worker's memory or its CPU deadline (resource_limits.h);
// the service notices the closed socket and starts another. The children it
// forks (Festival's holder and lister) start through child_process.h. A job
// with speech controls is rendered whole into memory with its word marks,
// edited (audio/speech_edits.h), then sent.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/freed_memory.h"
#include "worker/audio/audio_sink.h"
#include "worker/audio/speech_edits.h"
#include "worker/espeak/espeak_engine.h"
#include "worker/festival/festival_engine.h"
#include "worker/flite/flite_engine.h"
#include "worker/resource_limits.h"
#include "worker/text/token_marks.h"
#include "wire/worker_protocol.h"

namespace zo::worker {
namespace {

constexpr int kSocket = wire::protocol::kWorkerSocketFd;

// The seed of the C library's rand() at the start of every rendering: the one
// a process starts with. flite's statistical voices draw their excitation
// noise from rand(), which would otherwise run on from one rendering to the
// next.
constexpr unsigned kRandomSeed = 1;

// Freed heap a worker keeps between renderings: what short ones use, so that
// they do not fault their pages in anew, but not what a long one used.
constexpr std::size_t kKeptFreeBytes = 8u << 20;

// Memory lost to renderings (SpeechEngine::lostBytes) past which a worker
// ends after its answer, for a fresh one.
constexpr std::size_t kLostHeapBytes = 16u << 20;

// The service keeps speed and pitch within 0.5 to 2; a value outside that
// (or not a number) still gets something an engine can render.
double withinRange(double value) {
  if (std::isnan(value)) return 1.0;
  if (value > 2.0) return 2.0;
  if (value < 0.5) return 0.5;
  return value;
}

// The rate a job asks for, as a sink takes it: the service asks for 8000 to
// 48000 Hz or for none (0); anything else gets the voice's own.
std::uint32_t outputRate(std::uint32_t requested) {
  return requested >= 8000 && requested <= 48000 ? requested : 0;
}

void send(std::uint32_t type, std::string_view payload = {}) {
  if (!wire::protocol::writeFrame(kSocket, type, payload)) ::_exit(0);
}

class Worker {
 public:
  Worker() {
    engines_[0] = makeFliteEngine();
    engines_[1] = makeFestivalEngine();
    engines_[2] = makeEspeakEngine();
  }

  void listVoices() {
    std::vector<wire::SpeechVoice> all;
    for (auto& engine : engines_) engine->prepareVoices();
    for (auto& engine : engines_) {
      const std::vector<wire::SpeechVoice>& voices = engine->voices();
      all.insert(all.end(), voices.begin(), voices.end());
    }
    send(wire::protocol::kVoices, wire::protocol::encodeVoices(all));
  }

  // Answers a kSpeak request in full on the socket, with the C library's
  // random numbers seeded first: the request renders as it would in a
  // fresh worker (espeak-ng puts its own state back itself).
  void answer(std::string_view payload) {
    std::srand(kRandomSeed);
    speak(payload);
  }

  // What the engines' renderings have lost of the worker's memory.
  std::size_t lostBytes() const {
    std::size_t lost = 0;
    for (const auto& engine : engines_) lost += engine->lostBytes();
    return lost;
  }

 private:
  // The whole text, or a part of it: its audio, then for a part its marks
  // when asked and what it spoke.
  void speak(std::string_view payload) {
    std::optional<wire::protocol::SpeakJob> job = wire::protocol::decodeSpeak(payload);
    SpeechEngine* engine = nullptr;
    std::string key;
    if (job) engine = engineFor(job->identifier, key);
    if (engine == nullptr) {
      send(wire::protocol::kFailed);
      return;
    }
    SpeakSettings settings{withinRange(job->speedFactor), withinRange(job->pitchMultiplier), job->controls.phonemes};
    std::vector<wire::protocol::Mark> marks;
    SpeakRange range;
    const bool wantMarks = job->range && (job->range->options & wire::protocol::kWantMarks) != 0;
    if (job->range) {
      range.begin = job->range->begin;
      range.end = job->range->end;
    }
    // Controls edit the audio at its words: the rendering is kept whole,
    // with its marks, until they have.
    const bool controlled = !job->controls.empty();
    if (wantMarks || controlled) range.marks = &marks;
    AudioSink sink = controlled ? AudioSink(kSocket, outputRate(job->sampleRate), AudioSink::Keep{})
                                : AudioSink(kSocket, outputRate(job->sampleRate));
    const std::string& text = job->text;
    // The deadline of the whole text: the engine may speak past a range's
    // end to the next sentence it starts, and pieces are never longer.
    armCpuDeadline(cpuDeadlineSeconds(engine->cpuSecondsPerCodePoint(), text.data(), text.size()));
    const bool ok = job->range || controlled ? engine->speakRange(key, text, settings, sink, range)
                                             : engine->speak(key, text, settings, sink);
    disarmCpuDeadline();
    sink.finish();
    if (!ok || !sink.ok()) {
      // Audio already sent is followed by kFailed: the service drops the
      // rendering whole rather than report truncated audio.
      send(wire::protocol::kFailed);
      return;
    }
    if (range.marks != nullptr) {
      // Festival's samples reach the socket from its holder, which moves
      // its marks itself; here this sink saw none of them, and moves none.
      startWordsAtTheirSound(marks, sink);
      joinTokenWords(text, marks);
      // Marks count samples at the engine's rate; the audio went out at the
      // sink's. (Festival's holder sends its audio and scales its marks itself.)
      sink.scaleMarks(marks);
    }
    std::vector<wire::protocol::Mark> points;
    if (controlled) {
      const wire::TextRange spoken{static_cast<std::uint32_t>(range.spokenBegin),
                                   static_cast<std::uint32_t>(range.spokenEnd)};
      std::vector<std::int16_t>& samples = sink.kept();
      // A rendering without a sample still takes its breaks at the rate asked.
      const std::uint32_t rate = sink.keptRate() != 0 ? sink.keptRate() : sink.outputRate();
      if (!applyControls(job->controls, text, spoken, rate, samples, marks, points)) {
        send(wire::protocol::kFailed);
        return;
      }
      sink.sendFrames(samples, rate);
    }
    if (wantMarks) {
      marks.insert(marks.end(), points.begin(), points.end());
      send(wire::protocol::kMarks, wire::protocol::encodeMarks(marks));
    } else if (!points.empty()) {
      send(wire::protocol::kMarks, wire::protocol::encodeMarks(points));
    }
    if (job->range) {
      const wire::TextRange spoken{static_cast<std::uint32_t>(range.spokenBegin),
                                   static_cast<std::uint32_t>(range.spokenEnd)};
      send(wire::protocol::kSpoken, wire::protocol::encodeSpoken(spoken));
    }
    send(wire::protocol::kEnd);
  }

  // The engine whose identifiers start like `identifier`, and the voice key
  // after its prefix; null when none does.
  SpeechEngine* engineFor(const std::string& identifier, std::string& key) {
    for (auto& e : engines_) {
      std::string prefix = std::string(e->name()) + ":";
      if (identifier.compare(0, prefix.size(), prefix) == 0) {
        key = identifier.substr(prefix.size());
        return e.get();
      }
    }
    return nullptr;
  }

  std::unique_ptr<SpeechEngine> engines_[3];  // catalogue order: flite, Festival, espeak-ng
};

}  // namespace
}  // namespace zo::worker

int main(int argc, char** argv) {
  using namespace zo::worker;
  // Die with the service; and if it died before we could ask, go now.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 2 || ::getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) {
    ::_exit(0);
  }

  limitWorkerResources();
  Worker worker;
  zo::wire::protocol::Frame frame;
  while (zo::wire::protocol::readFrame(zo::wire::protocol::kWorkerSocketFd, frame)) {
    switch (frame.type) {
      case zo::wire::protocol::kListVoices:
        worker.listVoices();
        break;
      case zo::wire::protocol::kSpeak:
        worker.answer(frame.payload);
        // The engines free what a rendering used, but the C library keeps it;
        // after a long rendering, give it back once the answer has gone.
        zo::common::releaseFreedMemory(kKeptFreeBytes);
        // The service sends the next request to a fresh worker when this
        // one leaves it unread.
        if (worker.lostBytes() > kLostHeapBytes) ::_exit(0);
        break;
      default:
        // Not a request of this protocol: the peer is broken.
        ::_exit(1);
    }
  }
  ::_exit(0);
}
