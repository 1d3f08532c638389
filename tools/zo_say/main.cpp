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
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio_output.h"
#include "base64_decode.h"
#include "common/text_rules.h"
#include "file_output.h"
#include "protocol.h"
#include "service_client.h"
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

constexpr const char* kHelp = R"(Usage: zo-say [OPTIONS] [TEXT...]
Speaks TEXT (or the text of -f FILE, or standard input) aloud or into a WAV
file, using the zo-tts service beside this program.

  -o, --output FILE  write the WAV to FILE; "-" streams it to standard output,
                     each piece as soon as it is in (the default when
                     standard output is not a terminal)
      --play         play the audio on the audio output, starting with the
                     first piece while the rest render (the default when
                     standard output is a terminal and there is no -o)
  -f, --file FILE    read the text from FILE ("-": standard input)
      --voice ID     speak with this voice (an id from --voices)
      --lang TAG     speak with the best voice for this BCP 47 tag (en-GB, pt-BR);
                     with --voices, list only the voices of this language, as
                     the service matches them (de-DE lists the German voices,
                     zh-TW the Mandarin ones): those --voice may pick for it
      --rate R       speed from 0.0 (half) through 0.5 (normal) to 1.0 (double)
      --pitch P      pitch factor from 0.5 to 2.0 (1.0: the voice's own)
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
sentence boundaries (a sentence that is too long, at words), the pieces are
rendered side by side and joined in order into one WAV file. On a terminal a
progress bar counts the finished pieces.

Exit status:
  0  the WAV file was written or the audio played (or the voices were listed)
  1  usage error: an unknown option, a missing or out-of-range value
  2  unknown voice: the --voice id is not in the catalogue
  3  unusable text: empty after trimming white space, or refused by the service
  4  synthesis failed: the service could not render a piece
  5  the service could not be started, died, or sent something that is not a reply
  6  file or audio error: the text could not be read, the WAV (or subtitles)
     not written, or there is no audio output to play on (no ALSA device opens)

Environment:
  ZO_TTS_BINARY  the service to run instead of the zo-tts beside zo-say
  ZO_SAY_ALSA_DEVICE  the ALSA device to play on instead of "default"
)";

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

int fail(int code, const std::string& message) {
  std::cerr << "zo-say: " << message << '\n';
  return code;
}

int usage(const std::string& message) {
  return fail(kUsage, message + " (zo-say --help shows the options)");
}

std::optional<double> number(const char* text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value)) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// What getopt_long gives for --subtitles: above the values of the long
// options' enum in parseOptions.
constexpr int kSubtitlesOption = 0x400;

// Parses the command line into `options`; a usage error's exit code, or 0.
int parseOptions(int argc, char** argv, Options& options) {
  enum { kVoice = 256, kLang, kRate, kPitch, kVoices, kVersion, kPlay, kJson };
  static const option kLongOptions[] = {
      {"output", required_argument, nullptr, 'o'}, {"file", required_argument, nullptr, 'f'},
      {"subtitles", required_argument, nullptr, kSubtitlesOption},
      {"voice", required_argument, nullptr, kVoice}, {"lang", required_argument, nullptr, kLang},
      {"rate", required_argument, nullptr, kRate},   {"pitch", required_argument, nullptr, kPitch},
      {"voices", no_argument, nullptr, kVoices},     {"play", no_argument, nullptr, kPlay},
      {"json", no_argument, nullptr, kJson},
      {"quiet", no_argument, nullptr, 'q'},          {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},   {nullptr, 0, nullptr, 0},
  };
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
        options.speak.rate = number(optarg, 0.0, 1.0);
        if (!options.speak.rate) return usage(std::string("--rate takes a number from 0.0 to 1.0, not '") + optarg + "'");
        break;
      case kPitch:
        options.speak.pitch = number(optarg, 0.5, 2.0);
        if (!options.speak.pitch) return usage(std::string("--pitch takes a number from 0.5 to 2.0, not '") + optarg + "'");
        break;
      case kVoices: options.listVoices = true; break;
      case kJson: options.json = true; break;
      case kPlay: options.play = true; break;
      case kSubtitlesOption:
        options.subtitles = optarg;
        options.speak.boundaries = true;
        break;
      case 'q': options.quiet = true; break;
      case 'h': std::cout << kHelp; std::exit(kOk);
      case kVersion: std::cout << "zo-say " ZO_VERSION "\n"; std::exit(kOk);
      case ':': return usage(std::string(argv[optind - 1]) + " needs a value");
      default: return usage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  for (int i = optind; i < argc; ++i) options.words.emplace_back(argv[i]);
  if (options.file && !options.words.empty()) return usage("give the text as arguments or with -f, not both");
  if (options.listVoices && (options.file || !options.words.empty() || options.output || options.subtitles || options.play))
    return usage("--voices takes no text and writes no WAV");
  if (options.json && !options.listVoices) return usage("--json goes with --voices");
  if (options.play && options.output) return usage("--play and -o: give one, to play the audio or to write it");
  return kOk;
}

std::string serviceBinary(const char* argv0) {
  if (const char* path = std::getenv("ZO_TTS_BINARY"); path != nullptr && *path != '\0') return path;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string here = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0);
  const std::size_t slash = here.rfind('/');
  return (slash == std::string::npos ? std::string() : here.substr(0, slash + 1)) + "zo-tts";
}

// The whole of `in`, or nullopt when reading fails.
std::optional<std::string> readAll(std::istream& in) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Why `path` cannot be written, or empty when it looks writable; checked
// before rendering so that a wrong path is told at once, without creating
// the file.
std::string outputProblem(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::access(directory.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
}

// Counts finished pieces on standard error, when it is a terminal.
class ProgressBar {
 public:
  ProgressBar(std::size_t total, bool enabled) : total_(total), enabled_(enabled && ::isatty(STDERR_FILENO)) {
    draw();
  }
  void advance() {
    ++done_;
    draw();
  }
  void clear() {
    if (enabled_) std::fputs("\r\033[K", stderr);
    enabled_ = false;
  }

 private:
  void draw() {
    if (!enabled_) return;
    constexpr std::size_t kWidth = 30;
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
  std::size_t cut = kLength;
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  return piece.substr(0, cut) + "...";
}

std::variant<std::vector<VoiceInfo>, ServiceFailure> fetchVoices(ServiceClient& service, std::int64_t id) {
  service.send(voicesRequest(id));
  for (;;) {
    auto line = service.nextReply();
    if (auto* failure = std::get_if<ServiceFailure>(&line)) return std::move(*failure);
    const std::optional<Reply> reply = parseReply(std::get<std::string>(line));
    if (reply && reply->id == id) return reply->voices;
  }
}

int listVoices(ServiceClient& service, const Options& options) {
  auto voices = fetchVoices(service, 1);
  if (auto* failure = std::get_if<ServiceFailure>(&voices)) return fail(kServiceFailed, failure->message);
  const std::vector<VoiceInfo> shown = voicesOfLanguage(std::get<std::vector<VoiceInfo>>(voices), options.speak.lang);
  if (shown.empty()) return fail(kUsage, "no voice speaks '" + options.speak.lang + "'");
  std::cout << (options.json ? voiceListJson(shown) : voiceTable(shown)) << std::flush;
  return std::cout ? kOk : fail(kFileError, options.json ? "cannot write the list" : "cannot write the table");
}

// What the service said of where a piece's words and sentences are spoken.
struct PieceMarks {
  std::vector<Mark> words;
  std::vector<Mark> sentences;
};

// Where the joined audio goes, given in order as the pieces come in. Each
// call gives why the audio could not be put there, or empty.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Once, before any samples: the first piece's rate.
  virtual std::string start(std::uint32_t rate) = 0;
  // The next piece's samples.
  virtual std::string write(std::string_view samples) = 0;
  // Once, after the last piece: all `dataBytes` of samples are in.
  virtual std::string finish(std::uint64_t dataBytes) = 0;
  // What the summary line calls where the audio went.
  virtual std::string name() const = 0;
};

// A WAV file, written whole once every piece is in, so that a failed run
// leaves no file behind.
class FileSink : public AudioSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  std::string start(std::uint32_t rate) override {
    rate_ = rate;
    return {};
  }
  std::string write(std::string_view samples) override {
    samples_.append(samples);
    return {};
  }
  std::string finish(std::uint64_t dataBytes) override {
    const std::string problem = replaceFile(path_, wavHeader(rate_, static_cast<std::uint32_t>(dataBytes)) + samples_);
    return problem.empty() ? problem : "cannot write " + path_ + ": " + problem;
  }
  std::string name() const override { return path_; }

 private:
  std::string path_;
  std::uint32_t rate_ = 0;
  std::string samples_;
};

// A WAV file on standard output, each piece written as it comes. Where
// standard output can seek (a regular file) the header's sizes are put right
// at the end, which makes the file the one -o FILE writes; where it cannot
// (a pipe, a terminal) they stay "unknown length".
class StdoutSink : public AudioSink {
 public:
  std::string start(std::uint32_t rate) override {
    rate_ = rate;
    // A file opened for appending writes at its end whatever the offset, so
    // the header could not be put right.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    headerAt_ = flags != -1 && (flags & O_APPEND) == 0 ? ::lseek(STDOUT_FILENO, 0, SEEK_CUR) : -1;
    return write(wavStreamHeader(rate));
  }
  std::string write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return problem();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::string finish(std::uint64_t dataBytes) override {
    if (headerAt_ < 0) return {};
    const std::string header = wavHeader(rate_, static_cast<std::uint32_t>(dataBytes));
    if (::pwrite(STDOUT_FILENO, header.data(), header.size(), headerAt_) != static_cast<ssize_t>(header.size()))
      return problem();
    return {};
  }
  std::string name() const override { return "standard output"; }

 private:
  static std::string problem() { return std::string("cannot write the WAV to standard output: ") + std::strerror(errno); }
  std::uint32_t rate_ = 0;
  off_t headerAt_ = -1;  // where the header is, when standard output can seek
};

// The audio output, each piece played as it comes.
class PlaySink : public AudioSink {
 public:
  explicit PlaySink(AudioOutput output) : output_(std::move(output)) {}
  std::string start(std::uint32_t rate) override { return output_.start(rate); }
  std::string write(std::string_view samples) override { return output_.play(samples); }
  std::string finish(std::uint64_t) override { return output_.finish(); }
  std::string name() const override { return "played on " + output_.device(); }

 private:
  AudioOutput output_;
};

// What renderPieces gives besides the audio: the marks when they were asked
// for, where each piece's samples begin in the joined audio, its rate and
// its bytes of samples, and the first piece's voice.
struct Rendered {
  std::vector<PieceMarks> marks;
  std::vector<std::uint64_t> firstSamples;
  std::uint32_t rate = 0;
  std::uint64_t dataBytes = 0;
  std::string voice;
};

// Renders every piece at once and hands the audio to `sink` in the pieces'
// order, each piece as soon as it and every piece before it are in.
int renderPieces(ServiceClient& service, const std::vector<std::string>& pieces, const Options& options,
                 AudioSink& sink, Rendered& rendered) {
  std::map<std::int64_t, std::size_t> pending;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    service.send(speakRequest(id, pieces[i], options.speak));
    pending[id] = i;
  }
  InOrderJoin join(pieces.size());
  rendered.marks.assign(pieces.size(), {});
  rendered.firstSamples.clear();
  ProgressBar progress(pieces.size(), !options.quiet);
  const auto pieceName = [&](std::size_t i) {
    return "piece " + std::to_string(i + 1) + " of " + std::to_string(pieces.size()) + " (\"" + excerpt(pieces[i]) + "\")";
  };
  while (!pending.empty()) {
    auto line = service.nextReply();
    if (auto* failure = std::get_if<ServiceFailure>(&line)) {
      progress.clear();
      return fail(kServiceFailed, failure->message + ", with " + std::to_string(pending.size()) + " of " +
                                      std::to_string(pieces.size()) + " pieces unanswered");
    }
    const std::optional<Reply> reply = parseReply(std::get<std::string>(line));
    if (!reply) continue;
    const auto found = pending.find(reply->id);
    if (found == pending.end()) continue;
    const std::size_t index = found->second;
    pending.erase(found);
    if (!reply->ok) {
      progress.clear();
      if (reply->error == "invalid text") return fail(kInvalidText, "the service refused the text of " + pieceName(index));
      if (reply->error == "synthesis failed") return fail(kSynthesisFailed, "synthesis failed for " + pieceName(index));
      return fail(kServiceFailed, "the service answered " + pieceName(index) + " with '" + reply->error + "'");
    }
    std::optional<std::string> wav = decodeBase64(reply->wav);
    if (!wav) {
      progress.clear();
      return fail(kServiceFailed, "the service sent audio that is not base64 for " + pieceName(index));
    }
    if (options.speak.boundaries && !reply->marked) {
      progress.clear();
      return fail(kServiceFailed, "the service sent no word boundaries for " + pieceName(index) +
                                      " (is it older than zo-say?)");
    }
    join.add(index, std::move(*wav));
    rendered.marks[index] = {std::move(reply->words), std::move(reply->sentences)};
    if (index == 0) rendered.voice = reply->voice;
    progress.advance();
    while (join.ready()) {
      const std::uint64_t firstByte = join.dataBytes();
      auto taken = join.take();
      if (auto* error = std::get_if<JoinError>(&taken)) {
        progress.clear();
        return fail(kServiceFailed, "cannot join piece " + std::to_string(error->index + 1) + ": " + error->reason);
      }
      std::string problem = join.taken() == 1 ? sink.start(join.rate()) : std::string();
      if (problem.empty()) problem = sink.write(std::get<std::string_view>(taken));
      if (!problem.empty()) {
        progress.clear();
        return fail(kFileError, problem);
      }
      rendered.firstSamples.push_back(firstByte / 2);
    }
  }
  progress.clear();
  rendered.rate = join.rate();
  rendered.dataBytes = join.dataBytes();
  if (const std::string problem = sink.finish(rendered.dataBytes); !problem.empty()) return fail(kFileError, problem);
  return kOk;
}

int speak(const Options& options, const std::string& binary) {
  std::string text;
  std::string source = "the text";
  if (!options.words.empty()) {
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
  text = std::move(input.text);
  const std::vector<TextSpan> spans = splitTextSpans(text, zo::common::kMaxTextCharacters, options.speak.lang);
  std::vector<std::string> pieces;
  for (const TextSpan& span : spans) pieces.emplace_back(text, span.offset, span.size);
  if (pieces.empty()) return fail(kInvalidText, "there is no text to speak (it is empty or only white space)");

  const bool play = options.play || (!options.output && ::isatty(STDOUT_FILENO));
  const bool toStdout = !play && (options.output ? *options.output == "-" : true);
  std::unique_ptr<AudioSink> sink;
  if (play) {
    // Opened before anything renders: a machine with no audio output hears
    // of it at once.
    const char* device = std::getenv("ZO_SAY_ALSA_DEVICE");
    auto output = AudioOutput::open(device != nullptr && *device != '\0' ? device : "default");
    if (auto* problem = std::get_if<std::string>(&output)) return fail(kFileError, *problem);
    sink = std::make_unique<PlaySink>(std::move(std::get<AudioOutput>(output)));
  } else if (toStdout) {
    sink = std::make_unique<StdoutSink>();
  } else {
    sink = std::make_unique<FileSink>(*options.output);
  }

  if (!play && !toStdout) {
    if (const std::string problem = outputProblem(*options.output); !problem.empty())
      return fail(kFileError, "cannot write " + *options.output + ": " + problem);
  }
  if (options.subtitles) {
    if (const std::string problem = outputProblem(*options.subtitles); !problem.empty())
      return fail(kFileError, "cannot write " + *options.subtitles + ": " + problem);
  }

  auto started = ServiceClient::start(binary);
  if (auto* failure = std::get_if<ServiceFailure>(&started)) return fail(kServiceFailed, failure->message);
  ServiceClient& service = std::get<ServiceClient>(started);

  if (!options.speak.voice.empty()) {
    auto voices = fetchVoices(service, static_cast<std::int64_t>(pieces.size()) + 1);
    if (auto* failure = std::get_if<ServiceFailure>(&voices)) return fail(kServiceFailed, failure->message);
    const auto& catalogue = std::get<std::vector<VoiceInfo>>(voices);
    if (std::none_of(catalogue.begin(), catalogue.end(),
                     [&](const VoiceInfo& v) { return v.id == options.speak.voice; }))
      return fail(kUnknownVoice, "unknown voice '" + options.speak.voice + "' (zo-say --voices lists them)");
  }

  Rendered rendered;
  if (const int code = renderPieces(service, pieces, options, *sink, rendered); code != kOk) return code;
  service.finish();

  const std::uint32_t rate = rendered.rate > 0 ? rendered.rate : 1;
  const std::uint64_t samples = rendered.dataBytes / 2;
  if (options.subtitles) {
    Timeline timeline;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      placeMarks(text, spans[i], rendered.firstSamples[i], rate, rendered.marks[i].words, rendered.marks[i].sentences,
                 timeline);
    // The last cue lasts to the end of the last sample.
    const auto endMs = static_cast<std::int64_t>((samples * 1000 + rate - 1) / rate);
    const std::string file =
        subtitleFile(subtitleFormatFor(*options.subtitles), text, timeline, endMs, options.speak.lang);
    if (const std::string problem = replaceFile(*options.subtitles, file); !problem.empty())
      return fail(kFileError, "cannot write " + *options.subtitles + ": " + problem);
  }
  if (!options.quiet) {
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
  if (options.listVoices) {
    auto started = ServiceClient::start(binary);
    if (auto* failure = std::get_if<ServiceFailure>(&started)) return fail(kServiceFailed, failure->message);
    const int code = listVoices(std::get<ServiceClient>(started), options);
    std::get<ServiceClient>(started).finish();
    return code;
  }
  return speak(options, binary);
}
