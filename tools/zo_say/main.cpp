// zo-say: speaks a text into a WAV file, or aloud, by running zo-tts beside
// it as a child process and talking to it over its standard input and output.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio_output.h"
#include "audio_sink.h"
#include "base64_decode.h"
#include "common/text_rules.h"
#include "file_output.h"
#include "interrupt.h"
#include "protocol.h"
#include "service_client.h"
#include "ssml_split.h"
#include "stream_order.h"
#include "subtitles.h"
#include "text_input.h"
#include "text_split.h"
#include "voice_table.h"
#include "wav_join.h"

namespace {

using namespace zo::say;

// The exit codes, as --help documents them.
enum Exit : int {
  kOk = 0,
  kUsage = 1,
  kUnknownVoice = 2,
  kInvalidText = 3,
  kSynthesisFailed = 4,
  kServiceFailed = 5,
  kFileError = 6,
};

// The ranges, defaults and exit codes in this text are written by hand: change them together with
// parseOptions, the Exit values and the defaults in speak().
constexpr const char* kHelp = R"(Usage: zo-say [OPTIONS] [TEXT...]
Speaks TEXT (or the text of -f FILE, or standard input) aloud or into a WAV
file, using the zo-tts service beside this program.

  -o, --output FILE  write the WAV to FILE as the audio comes (put in place
                     once complete); "-" streams it to standard output
                     (the default when standard output is not a terminal)
      --play         play the audio on the audio output, starting with the
                     first part while the rest render (the default when
                     standard output is a terminal and there is no -o)
  -f, --file FILE    read the text from FILE ("-": standard input)
      --voice ID     speak with this voice (an id from --voices)
      --lang TAG     speak with the best voice for this BCP 47 tag (en-GB, pt-BR);
                     with --voices, list only the voices of this language, as
                     the service matches them (de-DE lists the German voices,
                     zh-TW the Mandarin ones): those --voice may pick for it
      --rate R       speed from 0.0 (half) through 0.5 (normal) to 1.0 (double)
      --pitch P      pitch factor from 0.5 to 2.0 (1.0: the voice's own)
      --sample-rate HZ  the WAV's rate, a whole number from 8000 to 48000
                     (default: the voice's own)
      --volume V     loudness from 0.0 (silence) to 1.0 (the voice's own, the
                     default): every sample multiplied by V
      --ssml         read the text as an SSML document (breaks, prosody,
                     say-as, marks...: see zo-tts(1)); one too long for a
                     request is cut between the root's children
      --subtitles FILE  also write FILE, captions of the WAV: SubRip when FILE
                     ends in .srt, else WebVTT (with a timestamp tag before
                     each word); cues of at most two lines of 42 characters
                     and about 7 seconds, cut at sentences, then clauses,
                     then words, and at every line break of the text
      --voices       list the voices as a table: id, language, quality, gender, name
      --json         with --voices, list them as one line of JSON instead:
                     [{"id":"...","name":"...","lang":"...","quality":1,"gender":2}]
                     (quality 1 basic, 2 enhanced, 3 premium; gender 0
                     unspecified, 1 male, 2 female), as the service lists them
  -q, --quiet        print nothing but errors
  -h, --help         show this help and exit
      --version      print the version and exit

The text is read as UTF-8: a leading byte order mark is dropped, and bytes
that are not UTF-8 are replaced with U+FFFD, with a warning.

A text longer than the service's limit of 2000 characters is split at
sentence boundaries (a sentence that is too long, at words) into pieces, a
few rendered side by side, and their audio goes out in order as it comes:
playing or writing starts with the first sentence. On a terminal a
progress bar counts the finished pieces.

With --ssml, a document whose spoken text is over 2000 characters (or that
is over the service's bound on a document) is cut only between the
children of its <speak> root (its <p> and <s> elements stay whole) and at
sentence ends in text directly inside the root; each piece is a document of
its own with the root's attributes (xml:lang...). A document that cannot be
cut so, or is not well-formed, is refused (exit status 3). Subtitles show
the words' text, the markup left out.

Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the rendering: zo-say cancels it,
ends the service, removes the partial FILE of -o and exits with 128 plus
the signal's number.

Exit status:
  0  the WAV file was written or the audio played (or the voices were listed)
  1  usage error: an unknown option, a missing or out-of-range value
  2  unknown voice: the --voice id is not in the catalogue
  3  unusable text: empty after trimming white space, or refused by the service;
     with --ssml, a document that is not well-formed or cannot be cut
  4  synthesis failed: the service could not render a piece
  5  the service could not be started, died, or sent something that is not a reply
  6  file or audio error: the text could not be read, the WAV (or subtitles)
     not written, or there is no audio output to play on (no ALSA device opens)
  129, 130, 143  stopped by SIGHUP, SIGINT (Ctrl-C) or SIGTERM

Environment:
  ZO_TTS_BINARY  the service to run instead of the zo-tts beside zo-say
  ZO_SAY_ALSA_DEVICE  the ALSA device to play on instead of "default"
)";

// What the command line asked for. An unset `output` differs from "-": unset lets speak() choose
// between playing and standard output. `speak` goes into the request for each piece, and its
// `lang` also filters the table of --voices.
struct Options {
  std::optional<std::string> output;
  std::optional<std::string> file;
  std::optional<std::string> subtitles;
  std::vector<std::string> words;
  SpeakOptions speak;
  bool listVoices = false;
  bool json = false;
  bool play = false;
  bool quiet = false;
};

// Gives `code` back so that a caller can report and leave in one statement, as in return
// fail(...).
int fail(int code, const std::string& message) {
  std::cerr << "zo-say: " << message << '\n';
  return code;
}

int usage(const std::string& message) {
  return fail(kUsage, message + " (zo-say --help shows the options)");
}

// The whole argument must be a number within [low, high], both ends included: "0.5x" stops at 'x'
// and is refused. NaN needs the isfinite test, because both range comparisons are false for it and
// would let it through.
std::optional<double> number(const char* text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value)) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Like number(), for decimal integers: "48000.0" stops at the point and is refused. `low` must not
// be negative, since the result is cast to an unsigned type.
std::optional<std::uint32_t> wholeNumber(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// What getopt_long gives for --subtitles: above the values of the long
// options' enum in parseOptions.
constexpr int kSubtitlesOption = 0x400;

// Parses the command line into `options`; a usage error's exit code, or 0.
int parseOptions(int argc, char** argv, Options& options) {
  // Starts at 256 so that no long option's value can equal a short option's character in the
  // switch below.
  enum { kVoice = 256, kLang, kRate, kPitch, kVoices, kVersion, kPlay, kJson, kSampleRate, kVolume, kSsml };
  static const option kLongOptions[] = {
      {"output", required_argument, nullptr, 'o'}, {"file", required_argument, nullptr, 'f'},
      {"subtitles", required_argument, nullptr, kSubtitlesOption},
      {"voice", required_argument, nullptr, kVoice}, {"lang", required_argument, nullptr, kLang},
      {"rate", required_argument, nullptr, kRate},   {"pitch", required_argument, nullptr, kPitch},
      {"voices", no_argument, nullptr, kVoices},     {"play", no_argument, nullptr, kPlay},
      {"json", no_argument, nullptr, kJson},         {"sample-rate", required_argument, nullptr, kSampleRate},
      {"volume", required_argument, nullptr, kVolume}, {"ssml", no_argument, nullptr, kSsml},
      {"quiet", no_argument, nullptr, 'q'},          {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},   {nullptr, 0, nullptr, 0},
  };
  // getopt_long prints nothing itself; the messages come from usage(). The leading ':' in the
  // option string makes a missing value come back as ':' instead of '?', so the two mistakes get
  // different messages.
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":o:f:qh", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'o': options.output = optarg; break;
      case 'f': options.file = optarg; break;
      case kVoice: options.speak.voice = optarg; break;
      case kLang: options.speak.lang = optarg; break;
      case kRate:
        // An empty optional after parsing can only mean a bad value here; left empty by default,
        // it means that the option was not given.
        options.speak.rate = number(optarg, 0.0, 1.0);
        if (!options.speak.rate) return usage(std::string("--rate takes a number from 0.0 to 1.0, not '") + optarg + "'");
        break;
      case kPitch:
        options.speak.pitch = number(optarg, 0.5, 2.0);
        if (!options.speak.pitch) return usage(std::string("--pitch takes a number from 0.5 to 2.0, not '") + optarg + "'");
        break;
      case kSampleRate:
        options.speak.sampleRate = wholeNumber(optarg, 8000, 48000);
        if (!options.speak.sampleRate)
          return usage(std::string("--sample-rate takes a whole number of Hz from 8000 to 48000, not '") + optarg + "'");
        break;
      case kVolume:
        options.speak.volume = number(optarg, 0.0, 1.0);
        if (!options.speak.volume) return usage(std::string("--volume takes a number from 0.0 to 1.0, not '") + optarg + "'");
        break;
      case kSsml: options.speak.ssml = true; break;
      case kVoices: options.listVoices = true; break;
      case kJson: options.json = true; break;
      case kPlay: options.play = true; break;
      case kSubtitlesOption:
        options.subtitles = optarg;
        // Captions need the time of each word, so the requests must ask for marks; renderPieces
        // then refuses a part that comes without them.
        options.speak.boundaries = true;
        break;
      case 'q': options.quiet = true; break;
      case 'h': std::cout << kHelp; std::exit(kOk);
      case kVersion: std::cout << "zo-say " ZO_VERSION "\n"; std::exit(kOk);
      case ':': return usage(std::string(argv[optind - 1]) + " needs a value");
      default: return usage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // By default getopt_long moves the words behind the options, so what remains from optind on is
  // the text, even when an option was given after it.
  for (int i = optind; i < argc; ++i) options.words.emplace_back(argv[i]);
  if (options.file && !options.words.empty()) return usage("give the text as arguments or with -f, not both");
  // --lang is not in this list because it narrows the table.
  if (options.listVoices && (options.file || !options.words.empty() || options.output || options.subtitles ||
                             options.play || options.speak.sampleRate || options.speak.volume ||
                             options.speak.ssml))
    return usage("--voices takes no text and writes no WAV");
  if (options.json && !options.listVoices) return usage("--json goes with --voices");
  if (options.play && options.output) return usage("--play and -o: give one, to play the audio or to write it");
  return kOk;
}

// The service to run: ZO_TTS_BINARY when set and not empty, else "zo-tts" in the directory of the
// running program, so /usr/bin/zo-say gives /usr/bin/zo-tts. The /proc link names the real
// executable whatever argv[0] says; argv[0] is used only when the link cannot be read.
std::string serviceBinary(const char* argv0) {
  if (const char* path = std::getenv("ZO_TTS_BINARY"); path != nullptr && *path != '\0') return path;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink does not end the text with a zero byte, so the string is built from its length.
  std::string here = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0);
  const std::size_t slash = here.rfind('/');
  return (slash == std::string::npos ? std::string() : here.substr(0, slash + 1)) + "zo-tts";
}

// The whole of `in`, or nullopt when reading fails.
std::optional<std::string> readAll(std::istream& in) {
  std::ostringstream text;
  // With an empty input this sets failbit on `text`, not on `in`, so the result is an empty string
  // and not nullopt.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Why `path` cannot be written, or empty when it looks writable; checked
// before rendering so that a wrong path is told at once, without creating
// the file.
std::string outputProblem(const std::string& path) {
  // An existing path is tested itself; for a new one the directory is tested: "out.wav" asks about
  // ".", "/out.wav" about "/", and "a/out.wav" about "a". This is only a look ahead, and opening
  // the file later can still fail.
  if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::access(directory.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
}

// Counts finished pieces on standard error, when it is a terminal.
class ProgressBar {
 public:
  // Draws at once, so that an empty bar shows before the first piece is finished.
  ProgressBar(std::size_t total, bool enabled) : total_(total), enabled_(enabled && ::isatty(STDERR_FILENO)) {
    draw();
  }
  void advance() {
    ++done_;
    draw();
  }
  // Wipes the line and turns the bar off for good, so that a message printed next starts on an
  // empty line and no later advance() draws over it. A second call does nothing.
  void clear() {
    if (enabled_) std::fputs("\r\033[K", stderr);
    enabled_ = false;
  }

 private:
  void draw() {
    if (!enabled_) return;
    constexpr std::size_t kWidth = 30;
    // Whole-number division: 2 of 7 pieces give 60 / 7 = 8 marks and 22 dots. done_ must not pass
    // total_, or kWidth - filled would wrap round to a huge length.
    const std::size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu pieces", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), done_, total_);
    std::fflush(stderr);
  }
  std::size_t total_;
  std::size_t done_ = 0;
  bool enabled_;
};

// The start of `piece`, for naming it in a message.
std::string excerpt(const std::string& piece) {
  constexpr std::size_t kLength = 40;
  if (piece.size() <= kLength) return piece;
  // The limit counts bytes, so the cut moves back over UTF-8 continuation bytes (10xxxxxx). With a
  // three-byte character in bytes 39 to 41, it goes from 40 to 39 and leaves that character out
  // whole.
  std::size_t cut = kLength;
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  return piece.substr(0, cut) + "...";
}

// Asks for the catalogue and reads until the reply with this `id` comes, passing over lines that
// do not parse and replies to other requests. `id` must therefore differ from that of each other
// request. An interrupt comes back as a ServiceFailure too, so a caller that catches interrupts
// has to check interruptSignal() first.
std::variant<std::vector<VoiceInfo>, ServiceFailure> fetchVoices(ServiceClient& service, std::int64_t id) {
  service.send(voicesRequest(id));
  for (;;) {
    auto line = service.nextReply();
    if (auto* failure = std::get_if<ServiceFailure>(&line)) return std::move(*failure);
    if (std::holds_alternative<NoReply>(line)) return ServiceFailure{"interrupted"};
    const std::optional<Reply> reply = parseReply(std::get<std::string>(line));
    if (reply && reply->id == id) return reply->voices;
  }
}

int listVoices(ServiceClient& service, const Options& options) {
  auto voices = fetchVoices(service, 1);
  if (auto* failure = std::get_if<ServiceFailure>(&voices)) return fail(kServiceFailed, failure->message);
  const std::vector<VoiceInfo> shown = voicesOfLanguage(std::get<std::vector<VoiceInfo>>(voices), options.speak.lang);
  if (shown.empty()) return fail(kUsage, "no voice speaks '" + options.speak.lang + "'");
  // Flushed here so that a failed write, such as one to a full disk, already shows in the stream's
  // state tested next.
  std::cout << (options.json ? voiceListJson(shown) : voiceTable(shown)) << std::flush;
  return std::cout ? kOk : fail(kFileError, options.json ? "cannot write the list" : "cannot write the table");
}

// What the service said of where a piece's words and sentences are spoken.
struct PieceMarks {
  // Both lists grow part by part as the replies come in, and their times count from the start of
  // the piece, not of the whole audio.
  std::vector<Mark> words;
  std::vector<Mark> sentences;
};

// What renderPieces gives besides the audio: the marks when they were asked
// for, where each piece's samples begin in the joined audio, its rate and
// its bytes of samples, and the first piece's voice.
struct Rendered {
  // `marks` and `firstSamples` have one entry per piece, in the order of the pieces. `rate` stays
  // 0 until the first audio has come, which is how renderPieces knows that the sink is not
  // started. `dataBytes` counts two bytes to a sample.
  std::vector<PieceMarks> marks;
  std::vector<std::uint64_t> firstSamples;
  std::uint32_t rate = 0;
  std::uint64_t dataBytes = 0;
  std::string voice;
};

// How long zo-say waits, once interrupted, for the service to answer the
// cancels, and then for it to exit before it is killed.
constexpr std::chrono::milliseconds kCancelGrace{1000};

// Stops on the interrupt caught: cancels every request in flight, waits a
// moment for their last replies, ends the service; the exit status for the
// signal.
int stopInterrupted(ServiceClient& service, const StreamOrder& order, ProgressBar& progress, bool quiet) {
  progress.clear();
  const int signal = interruptSignal();
  // The interrupt descriptor is readable from now on and would end each wait below at once, so it
  // is no longer watched.
  service.watch(-1);
  std::vector<std::size_t> flying = order.inFlight();
  // Request ids are the piece's index plus one, here and in renderPieces: piece 0 is request 1.
  for (const std::size_t i : flying) service.send(cancelRequest(static_cast<std::int64_t>(i + 1)));
  // One deadline for all the cancelled requests together, not one for each.
  const auto deadline = ServiceClient::Clock::now() + kCancelGrace;
  while (!flying.empty()) {
    auto line = service.nextReply(deadline);
    if (!std::holds_alternative<std::string>(line)) break;
    const std::optional<Reply> reply = parseReply(std::get<std::string>(line));
    // Audio parts sent before the cancel took effect may still arrive. Only an error or a `done`
    // reply is a request's last, so the others are passed over.
    if (!reply || (reply->ok && !reply->done)) continue;
    // An id that is not in the list erases nothing.
    std::erase(flying, static_cast<std::size_t>(reply->id - 1));
  }
  service.finish(kCancelGrace);
  if (!quiet) std::fprintf(stderr, "zo-say: stopped by signal %d (%s)\n", signal, strsignal(signal));
  return interruptedStatus(signal);
}

// Renders the pieces, a window of them at a time (requestWindow), each as a
// streamed request, and hands the audio to `sink` in the pieces' order, each
// part as soon as it and everything before it are in.
int renderPieces(ServiceClient& service, const std::vector<std::string>& pieces, const Options& options,
                 AudioSink& sink, Rendered& rendered) {
  // A copy, because the options are const and each request here must be a streamed one.
  SpeakOptions speak = options.speak;
  speak.stream = true;
  StreamOrder order(pieces.size(), requestWindow(::sysconf(_SC_NPROCESSORS_ONLN)));
  const auto sendMore = [&] {
    // Sends for as long as `order` has a piece to give. Called once at the start and again after
    // each reply that was used, since a finished piece can make room for another.
    while (const std::optional<std::size_t> i = order.nextToSend())
      service.send(speakRequest(static_cast<std::int64_t>(*i + 1), pieces[*i], speak));
  };
  sendMore();
  service.watch(interruptFd());
  // Sized before the first reply is read, as replies write into these by index. firstSamples[0]
  // keeps its 0: the first piece begins the audio.
  rendered.marks.assign(pieces.size(), {});
  rendered.firstSamples.assign(pieces.size(), 0);
  ProgressBar progress(pieces.size(), !options.quiet);
  const auto pieceName = [&](std::size_t i) {
    return "piece " + std::to_string(i + 1) + " of " + std::to_string(pieces.size()) + " (\"" + excerpt(pieces[i]) + "\")";
  };
  // Every failure below leaves through here. Once a signal is caught, the sink stops its writes
  // and the service may end too, so the error at hand can be a mere effect of the interrupt; the
  // interrupt is then what gets reported, with its own exit status.
  const auto failed = [&](int code, const std::string& message) {
    if (interruptSignal() != 0) return stopInterrupted(service, order, progress, options.quiet);
    progress.clear();
    return fail(code, message);
  };
  while (!order.done()) {
    auto line = service.nextReply();
    // No deadline was given, so a wait that ends without a line means the interrupt.
    if (std::holds_alternative<NoReply>(line)) return stopInterrupted(service, order, progress, options.quiet);
    if (auto* failure = std::get_if<ServiceFailure>(&line)) {
      return failed(kServiceFailed, failure->message + ", with " + std::to_string(pieces.size() - order.finished()) +
                                        " of " + std::to_string(pieces.size()) + " pieces unanswered");
    }
    std::optional<Reply> reply = parseReply(std::get<std::string>(line));
    // Lines that do not parse and replies for pieces not in flight are passed over. `id` is tested
    // before the subtraction, since an id of 0 would wrap round to a huge index when cast.
    if (!reply || reply->id < 1 || !order.inFlight(static_cast<std::size_t>(reply->id - 1))) continue;
    const auto index = static_cast<std::size_t>(reply->id - 1);
    if (!reply->ok) {
      // The service's error text decides the exit status: text or SSML it refuses gives 3, a
      // failed synthesis 4, and an error not named here counts as a failure of the service, 5.
      if (reply->error == "invalid text") return failed(kInvalidText, "the service refused the text of " + pieceName(index));
      if (reply->error == "invalid ssml")
        return failed(kInvalidText, "the service refused the SSML document of " + pieceName(index));
      if (reply->error == "synthesis failed") return failed(kSynthesisFailed, "synthesis failed for " + pieceName(index));
      return failed(kServiceFailed, "the service answered " + pieceName(index) + " with '" + reply->error + "'");
    }
    if (reply->done) {
      if (!order.finish(index, static_cast<std::size_t>(reply->parts)))
        return failed(kServiceFailed, "the service ended " + pieceName(index) + " after " +
                                          std::to_string(reply->parts) + " parts, not the parts it sent");
      // Taken from the first piece alone, since the summary line has room for one voice.
      if (index == 0) rendered.voice = reply->voice;
      // Counts pieces the service has finished, which can be ahead of the audio: a later piece may
      // be complete while an earlier one is still rendering.
      progress.advance();
    } else {
      // A reply that is neither the last nor numbered as a part has no audio to place.
      if (!reply->part) continue;
      std::optional<std::string> wav = decodeBase64(reply->wav);
      if (!wav) return failed(kServiceFailed, "the service sent audio that is not base64 for " + pieceName(index));
      // Without this check a service that sends no marks would leave the subtitles empty with no
      // word of why.
      if (options.speak.boundaries && !reply->marked)
        return failed(kServiceFailed, "the service sent no word boundaries for " + pieceName(index) +
                                          " (is it older than zo-say?)");
      // The sign is tested before the cast to an unsigned index, and a part that `order` does not
      // accept ends the run, so the marks below are added only for accepted parts.
      if (*reply->part < 0 || !order.addPart(index, static_cast<std::size_t>(*reply->part), std::move(*wav)))
        return failed(kServiceFailed, "the service sent part " + std::to_string(*reply->part) + " of " +
                                          pieceName(index) + " out of order");
      // The parts' marks count from the first sample of the piece's stream.
      PieceMarks& marks = rendered.marks[index];
      // Stored under the piece's index, so it does not matter that pieces rendered side by side
      // have their replies mixed.
      marks.words.insert(marks.words.end(), reply->words.begin(), reply->words.end());
      marks.sentences.insert(marks.sentences.end(), reply->sentences.begin(), reply->sentences.end());
    }
    // One reply can release many parts: when piece 1 ends, what piece 2 has sent in the meantime
    // becomes due at once. So this takes until nothing is ready.
    while (std::optional<StreamOrder::Handed> handed = order.take()) {
      // An entry without audio marks the end of a piece. If 48000 bytes have gone out by then, the
      // next piece begins at sample 24000.
      if (!handed->wav) {
        // The next piece's samples begin where this one's end.
        if (handed->request + 1 < pieces.size()) rendered.firstSamples[handed->request + 1] = rendered.dataBytes / 2;
        continue;
      }
      // Checked against the rate and the bytes so far, because all the pieces end up in one stream
      // under a single header. For the first part both are still 0.
      auto joinable = joinableAudio(*handed->wav, rendered.rate, rendered.dataBytes);
      if (auto* reason = std::get_if<std::string>(&joinable))
        return failed(kServiceFailed, "cannot join piece " + std::to_string(handed->request + 1) + ": " + *reason);
      const WavAudio& audio = std::get<WavAudio>(joinable);
      std::string problem;
      // The sink can start only now, as the rate is not known before the first part is decoded.
      // Setting `rate` here also makes sure that start() is called once.
      if (rendered.rate == 0) {
        rendered.rate = audio.rate;
        problem = sink.start(audio.rate);
      }
      if (problem.empty()) problem = sink.write(audio.samples);
      if (!problem.empty()) return failed(kFileError, problem);
      // Added only after the write succeeded; this sum gives the later pieces their first sample
      // and the sink its final size.
      rendered.dataBytes += audio.samples.size();
    }
    sendMore();
  }
  progress.clear();
  // The audio is complete only when this succeeds: for a file, it is the step that puts it in
  // place.
  if (const std::string problem = sink.finish(rendered.dataBytes); !problem.empty()) return failed(kFileError, problem);
  return kOk;
}

// Runs one request from text to summary: reads and cuts the text, opens the place for the audio,
// starts the service, checks the voice, renders, then writes the subtitles. Empty text, a missing
// audio device or a path that cannot be written is found before the service starts. Each return
// destroys the sink, and one that was not finished removes its partial file.
int speak(const Options& options, const std::string& binary) {
  std::string text;
  std::string source = "the text";
  if (!options.words.empty()) {
    // The words are joined with single spaces, as the shell has already taken the original spacing
    // away.
    for (const std::string& word : options.words) text += (text.empty() ? "" : " ") + word;
  } else if (options.file && *options.file != "-") {
    std::ifstream in(*options.file, std::ios::binary);
    std::optional<std::string> read = in ? readAll(in) : std::nullopt;
    if (!read) return fail(kFileError, "cannot read " + *options.file + ": " + std::strerror(errno));
    text = std::move(*read);
    source = *options.file;
  } else {
    if (::isatty(STDIN_FILENO) && !options.quiet)
      std::cerr << "zo-say: reading the text from the terminal; end it with Ctrl-D\n";
    std::optional<std::string> read = readAll(std::cin);
    if (!read) return fail(kFileError, "cannot read standard input");
    text = std::move(*read);
    source = "standard input";
  }

  // The pieces as places in the text too, where their marks are put back.
  InputText input = inputText(text);
  if (const std::string warning = replacedWarning(input, source); !warning.empty() && !options.quiet)
    std::cerr << "zo-say: warning: " << warning << '\n';
  // From here on `text` is the cleaned text, and the offsets of the spans and marks count in it,
  // not in the bytes that were read. The warning above needs `input` whole, so it has to come
  // before this move.
  text = std::move(input.text);
  // `spans` is filled for plain text and `ssml` for a document; `pieces` is filled either way, and
  // its index is also the index into the one in use.
  std::vector<TextSpan> spans;
  std::vector<std::string> pieces;
  SsmlSplit ssml;
  if (options.speak.ssml) {
    ssml = splitSsml(text, zo::common::kMaxTextCharacters, kMaxSsmlBytes, options.speak.lang);
    if (!ssml.error.empty()) return fail(kInvalidText, ssml.error);
    for (const SsmlPiece& piece : ssml.pieces) pieces.push_back(piece.document);
  } else {
    spans = splitTextSpans(text, zo::common::kMaxTextCharacters, options.speak.lang);
    for (const TextSpan& span : spans) pieces.emplace_back(text, span.offset, span.size);
  }
  if (pieces.empty()) return fail(kInvalidText, "there is no text to speak (it is empty or only white space)");

  // Without --play or -o, a terminal on standard output means playing, and a pipe or a file means
  // that the WAV goes there; "-o -" sends it there even on a terminal.
  const bool play = options.play || (!options.output && ::isatty(STDOUT_FILENO));
  const bool toStdout = !play && (options.output ? *options.output == "-" : true);
  std::unique_ptr<AudioSink> sink;
  if (play) {
    // Opened before anything renders: a machine with no audio output hears
    // of it at once.
    const char* device = std::getenv("ZO_SAY_ALSA_DEVICE");
    auto output = AudioOutput::open(device != nullptr && *device != '\0' ? device : "default");
    if (auto* problem = std::get_if<std::string>(&output)) return fail(kFileError, *problem);
    sink = playSink(std::move(std::get<AudioOutput>(output)));
  } else if (toStdout) {
    sink = stdoutSink();
  } else {
    // `output` is set here: without -o, one of the two branches above was taken.
    sink = fileSink(*options.output);
  }

  if (!play && !toStdout) {
    if (const std::string problem = outputProblem(*options.output); !problem.empty())
      return fail(kFileError, "cannot write " + *options.output + ": " + problem);
  }
  if (options.subtitles) {
    // Tested now although the subtitles are written last, so that a wrong path does not cost a
    // whole rendering.
    if (const std::string problem = outputProblem(*options.subtitles); !problem.empty())
      return fail(kFileError, "cannot write " + *options.subtitles + ": " + problem);
  }

  // Before the service starts, so that a signal during the start is caught as well.
  catchInterrupts();
  auto started = ServiceClient::start(binary);
  // Looked at before the result, since an interrupt can be the very reason why the start failed.
  if (interruptSignal() != 0) return interruptedStatus(interruptSignal());
  if (auto* failure = std::get_if<ServiceFailure>(&started)) return fail(kServiceFailed, failure->message);
  ServiceClient& service = std::get<ServiceClient>(started);
  // Watched already here, so that the wait for the catalogue ends on an interrupt too.
  service.watch(interruptFd());

  if (!options.speak.voice.empty()) {
    // The pieces use the ids from 1 to pieces.size(), so with three pieces this request is number
    // 4 and no reply can be taken for another's.
    auto voices = fetchVoices(service, static_cast<std::int64_t>(pieces.size()) + 1);
    if (interruptSignal() != 0) {
      service.finish(kCancelGrace);
      return interruptedStatus(interruptSignal());
    }
    if (auto* failure = std::get_if<ServiceFailure>(&voices)) return fail(kServiceFailed, failure->message);
    const auto& catalogue = std::get<std::vector<VoiceInfo>>(voices);
    // Checked before any piece is sent, so that an unknown id gets its own exit status and a hint
    // instead of failing in the middle of the rendering.
    if (std::none_of(catalogue.begin(), catalogue.end(),
                     [&](const VoiceInfo& v) { return v.id == options.speak.voice; }))
      return fail(kUnknownVoice, "unknown voice '" + options.speak.voice + "' (zo-say --voices lists them)");
  }

  Rendered rendered;
  if (const int code = renderPieces(service, pieces, options, *sink, rendered); code != kOk) return code;
  service.finish();

  // Stands in for a rate of 0 so that the divisions below cannot divide by zero; the summary still
  // prints the real value.
  const std::uint32_t rate = rendered.rate > 0 ? rendered.rate : 1;
  const std::uint64_t samples = rendered.dataBytes / 2;
  if (options.subtitles) {
    Timeline timeline;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!options.speak.ssml) {
        // The span says where the piece lies in the text and the first sample where it lies in the
        // audio; together they turn marks counted within the piece into places in the whole.
        placeMarks(text, spans[i], rendered.firstSamples[i], rate, rendered.marks[i].words,
                   rendered.marks[i].sentences, timeline);
        continue;
      }
      // The words point into the piece's document; the cues show the
      // whole document's text content.
      Timeline piece;
      // Two steps for a document: the marks are first placed within the piece alone, with times
      // already those of the whole audio, and then moved to the text without its markup.
      placeMarks(pieces[i], TextSpan{0, pieces[i].size()}, rendered.firstSamples[i], rate, rendered.marks[i].words,
                 rendered.marks[i].sentences, piece);
      placePieceSpans(ssml.pieces[i], ssml.text, piece, timeline);
    }
    // The last cue lasts to the end of the last sample.
    const auto endMs = static_cast<std::int64_t>((samples * 1000 + rate - 1) / rate);
    const std::string file = subtitleFile(subtitleFormatFor(*options.subtitles),
                                          options.speak.ssml ? ssml.text.text() : text, timeline, endMs,
                                          options.speak.lang);
    // The audio is finished by now, so a failure here changes the exit status but leaves the WAV
    // in place.
    if (const std::string problem = replaceFile(*options.subtitles, file); !problem.empty())
      return fail(kFileError, "cannot write " + *options.subtitles + ": " + problem);
  }
  if (!options.quiet) {
    // Printed on standard error because standard output may be carrying the WAV.
    std::fprintf(stderr, "zo-say: %s: %.2f s at %u Hz, voice %s, %zu piece%s\n", sink->name().c_str(),
                 static_cast<double>(samples) / rate, rendered.rate,
                 rendered.voice.empty() ? "default" : rendered.voice.c_str(), pieces.size(),
                 pieces.size() == 1 ? "" : "s");
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int code = parseOptions(argc, argv, options); code != kOk) return code;
  const std::string binary = serviceBinary(argv[0]);
  // This path does not call catchInterrupts, so a signal keeps its default action: there is no
  // partial file to remove here.
  if (options.listVoices) {
    auto started = ServiceClient::start(binary);
    if (auto* failure = std::get_if<ServiceFailure>(&started)) return fail(kServiceFailed, failure->message);
    const int code = listVoices(std::get<ServiceClient>(started), options);
    // Ends the service whether or not the listing worked; its exit status was kept first.
    std::get<ServiceClient>(started).finish();
    return code;
  }
  return speak(options, binary);
}
