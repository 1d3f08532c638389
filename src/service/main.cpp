// zo-tts: reads JSON requests on standard input, one per line, and writes
// one reply line per answer on standard output.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "service/reply/emit.h"
#include "service/main_queue.h"
#include "service/process_state.h"
#include "service/intake/request_loop.h"
#include "service/pool/engine_synthesizer.h"
#include "service/pool/worker_process.h"
#include "service/render/render.h"

namespace {

zo::service::SpeechSynthesizer* synth = nullptr;
zo::service::MainQueue mainQueue;
// A serial queue of the request loop's own replies, served by a thread of its own.
zo::service::MainQueue loopReplies;
// What the requests read and not yet answered hold, which bounds the reading.
zo::service::TextsInFlight inFlight;

constexpr const char* kHelp = R"(Usage: zo-tts [--help | --version]
Headless offline text-to-speech: reads JSON requests on standard input, one
per line, and writes one reply line per answer on standard output, each the
marker __ZO_TTS__ followed by compact JSON. Speech is rendered by espeak-ng,
flite and Festival, in worker processes, into 16-bit mono WAV sent as base64.

  {"id":1,"cmd":"voices"}                  lists the installed voices
  {"id":2,"text":"Hello.","lang":"en-US"}  speaks
  {"cmd":"cancel","id":2}                  stops request 2 (without "id": all)

Request members:
  id          a whole number that every reply to the request carries (0)
  cmd         "voices" or "cancel"; anything else, or none, speaks
  text        the text to speak: 1 to 2000 characters after trimming
              (100,000 with "stream")
  voice       a voice id from the list, e.g. "espeak-ng:gmw/en-US"
  lang        a BCP 47 tag: the best voice of its language speaks
  rate        speed from 0.0 (half) through 0.5 (normal) to 1.0 (double)
  pitch       pitch factor from 0.5 to 2.0 (1.0: the voice's own)
  sampleRate  the WAV's rate in Hz, 8000 to 48000 (default: the voice's)
  volume      a factor on every sample, 0.0 to 1.0 (default 1.0)
  boundaries  true: the reply carries "words" and "sentences", each
              [start, length, ms] (UTF-16 offsets into the text)
  stream      true: the audio comes in parts as it renders ("part": K),
              then a last reply with "done":true and "parts"
  ssml        true: "text" is an SSML document (break, prosody, emphasis,
              say-as, sub, p, s, mark ...); "marks" gives each mark's ms

Errors: "invalid text", "invalid ssml", "synthesis failed", "cancelled".

The first line written is __ZO_TTS__{"ready":true}. End of standard input
ends the service. Nothing is written to standard error unless no engine can
start.

  -h, --help     show this help and exit
      --version  print the version and exit

Exit status:
  0  standard input ended
  1  no engine could start (the worker is missing, cannot run, or lists no voices)
  2  usage error: an argument was given that is neither of the above

See zo-tts(1) for the protocol, the voices and the limits.
)";

// The text an argument asks for, or nullptr when it is not an option of ours.
const char* optionText(std::string_view argument) {
  if (argument == "--help" || argument == "-h") return kHelp;
  if (argument == "--version") return "zo-tts " ZO_VERSION "\n";
  return nullptr;
}

// With arguments the service does not start: --help or --version alone
// prints to standard output and ends the process; anything else is a usage
// error, told in one line on standard error. Returns only without arguments.
void handleArguments(int argc, char** argv) {
  if (argc < 2) return;
  const char* text = optionText(argv[1]);
  if (text == nullptr || argc > 2) {
    const std::string_view wrong = text == nullptr ? argv[1] : argv[2];
    std::fprintf(stderr, "zo-tts: %s '%.*s' (zo-tts --help shows the usage)\n",
                 wrong.starts_with('-') ? "unknown option" : "unexpected argument", static_cast<int>(wrong.size()),
                 wrong.data());
    std::exit(2);
  }
  const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
  std::exit(written ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  handleArguments(argc, argv);
  // Whatever signal mask, dispositions and descriptors the host handed us:
  // a closed output ends us (SIGPIPE), workers can be waited for, and the
  // input blocks until a line or its end comes.
  zo::service::restoreProcessState();
  // Each rendering's buffers are megabytes, made on one pool thread and freed
  // on another; with an arena per thread the freed memory stays scattered and
  // the service grows with every long rendering. Two arenas keep it compact.
  ::mallopt(M_ARENA_MAX, 2);
  // A reply's base64 text grows in pieces of up to 1 MB (wav_data.h), freed
  // once the reply is written. Left to glibc's own thresholds, the pieces
  // were mapped afresh, or trimmed off the heap after a reply, and faulted in
  // again by the next: a burst of 64 paragraphs on one processor cost the
  // service 1.6 times its CPU. The heap keeps them instead; releaseFreedMemory
  // still hands back what the renderings left, once their jobs are done.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  zo::service::prepareStandardOutput();
  std::string problem;
  synth = zo::service::startEngineSynthesizer(zo::service::defaultWorkerPath(), problem);
  if (synth == nullptr) {
    // Nothing could ever speak here (the worker is missing or cannot run, or
    // finds no voices): say which, in the one line this service ever writes
    // to standard error, and end before the ready line.
    std::fprintf(stderr, "zo-tts: %s\n", problem.c_str());
    std::_Exit(1);
  }

  // {"ready":true}
  zo::service::Reply ready;
  ready.set("ready", true);
  zo::service::emit(ready);

  std::thread([] { loopReplies.run(); }).detach();
  std::thread([] {
    zo::service::RequestLoopHooks hooks;
    hooks.inFlight = &inFlight;
    hooks.catalogue = []() -> const zo::wire::VoiceCatalogue& { return synth->catalogue(); };
    hooks.post = [](zo::service::SpeakRequest request) {
      mainQueue.post([request = std::move(request)]() mutable {
        zo::service::render(*synth, std::move(request), zo::service::emit);
      });
    };
    // After the render of every request read before it.
    hooks.cancel = [](std::optional<std::int64_t> id) {
      mainQueue.post([id] { zo::service::cancelRenderings(id); });
    };
    // The loop's own replies are written on a thread of their own: written
    // here, a host that has stopped reading would block the loop on a full
    // pipe, and it would never see the end of its input.
    hooks.reply = [](const zo::service::Reply& reply) {
      loopReplies.post([reply] { zo::service::emit(reply); });
    };
    zo::service::runRequestLoop(STDIN_FILENO, hooks);
    // The replies to lines before the end are still written, for a second at
    // most, unless the host has stopped reading and they cannot be.
    std::promise<void> written;
    loopReplies.post([&written] { written.set_value(); });
    zo::service::endProcess(written.get_future());
  }).detach();

  mainQueue.run();
}
