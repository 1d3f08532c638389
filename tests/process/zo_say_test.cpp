// Runs the built zo-say as a person would, against the real service and
// against a stand-in that fails on purpose (fake_services/zo-tts).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base64_decode.h"
#include "common/text_rules.h"
#include "protocol.h"
#include "service_process.h"
#include "ssml_split.h"
#include "text_split.h"
#include "voice_table.h"
#include "wav_join.h"

extern char** environ;

namespace zo::say {
namespace {

namespace fs = std::filesystem;

const std::string kFakeService = std::string(ZO_SAY_FAKES) + "/zo-tts";
// flite's 8 kHz kal voice renders fastest, which keeps long texts quick.
const std::string kFastVoice = "flite:cmu_us_kal";

struct SayRun {
  int status = -1;  // the exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zo-say-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs zo-say with `args`, `input` on standard input and `env` added to the
// environment (NAME=value, replacing any NAME already there). Standard output
// goes to `stdoutPath` when one is given, else to a pipe when `throughPipe`,
// else to a file.
SayRun runSay(const std::vector<std::string>& args, std::string_view input = "",
           const std::vector<std::string>& env = {}, const std::string& binary = ZO_SAY_BINARY,
           const std::optional<std::string>& stdoutPath = std::nullopt, bool throughPipe = false) {
  TempDir dir;
  writeFile(dir / "in", input);
  const std::string outPath = stdoutPath.value_or((dir / "out").string());
  const std::string errPath = (dir / "err").string();
  const std::string inPath = (dir / "in").string();

  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const std::string& s) { return s.starts_with(name + "="); }))
      environment.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  int pipeEnds[2] = {-1, -1};
  throughPipe = throughPipe && !stdoutPath && ::pipe2(pipeEnds, O_CLOEXEC) == 0;
  if (throughPipe)
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  SayRun run;
  const bool spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  if (throughPipe) {
    ::close(pipeEnds[1]);
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0) run.out.append(chunk, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
  }
  if (spawned) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!stdoutPath && !throughPipe) run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

// The voice catalogue, asked of the service directly.
std::vector<VoiceInfo> catalogue() {
  testing::ServiceProcess service;
  service.readLine();
  service.sendLine(voicesRequest(1));
  const std::optional<std::string> line = service.readLine();
  if (!line) return {};
  const std::optional<Reply> reply = parseReply(std::string_view(*line).substr(kReplyMarker.size()));
  return reply ? reply->voices : std::vector<VoiceInfo>{};
}

// Each of `pieces` rendered by the service directly, one request each, as WAV files.
std::vector<std::string> renderDirectly(const std::vector<std::string>& pieces, const SpeakOptions& options) {
  testing::ServiceProcess service;
  service.readLine();
  for (std::size_t i = 0; i < pieces.size(); ++i) service.sendLine(speakRequest(static_cast<std::int64_t>(i + 1), pieces[i], options));
  std::vector<std::string> wavs(pieces.size());
  for (std::size_t answered = 0; answered < pieces.size(); ++answered) {
    const std::optional<std::string> line = service.readLine();
    if (!line) break;
    const std::optional<Reply> reply = parseReply(std::string_view(*line).substr(kReplyMarker.size(), line->size() - kReplyMarker.size() - 1));
    if (!reply || !reply->ok || reply->id < 1 || static_cast<std::size_t>(reply->id) > pieces.size()) break;
    wavs[static_cast<std::size_t>(reply->id - 1)] = decodeBase64(reply->wav).value_or("");
  }
  return wavs;
}

// Ordinary sentences around one sentence far over the service's limit.
std::string longText(std::string& longSentence) {
  std::string text;
  for (int i = 0; i < 45; ++i) text += "Sentence " + std::to_string(i) + " is short. ";
  longSentence = "This one";
  for (int i = 0; i < 450; ++i) longSentence += " runs on";
  longSentence += " and stops.";
  text += longSentence + "\n";
  for (int i = 45; i < 90; ++i) text += "Sentence " + std::to_string(i) + " comes after. ";
  return text;
}

TEST(ZoSay, LongTextIsSplitRenderedAndJoinedInOrder) {
  std::string longSentence;
  const std::string text = longText(longSentence);
  const std::vector<std::string> pieces = splitText(text, common::kMaxTextCharacters);
  ASSERT_GE(pieces.size(), 3u);
  ASSERT_GT(common::characterCount(longSentence, SIZE_MAX), common::kMaxTextCharacters);
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(common::isUsableText(piece)) << piece.substr(0, 60);
    EXPECT_EQ(piece.find(longSentence), std::string::npos) << "the long sentence was not cut";
  }

  TempDir dir;
  writeFile(dir / "text.txt", text);
  const SayRun run = runSay({"-f", (dir / "text.txt").string(), "-o", (dir / "out.wav").string(), "--voice", kFastVoice});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string joined = readFile(dir / "out.wav");
  const std::optional<WavAudio> audio = readWav(joined);
  ASSERT_TRUE(audio);

  SpeakOptions options;
  options.voice = kFastVoice;
  const std::vector<std::string> wavs = renderDirectly(pieces, options);
  std::size_t sampleSum = 0;
  std::string samples;
  for (std::size_t i = 0; i < wavs.size(); ++i) {
    const std::optional<WavAudio> piece = readWav(wavs[i]);
    ASSERT_TRUE(piece) << "piece " << i;
    EXPECT_EQ(piece->rate, audio->rate) << "piece " << i;
    sampleSum += piece->sampleCount();
    samples.append(piece->samples);
  }
  EXPECT_EQ(audio->sampleCount(), sampleSum);
  EXPECT_TRUE(audio->samples == samples) << "the pieces' samples, joined in order";
  EXPECT_EQ(joined.size(), 44 + audio->samples.size());
  // Byte for byte the file of the pieces' unstreamed replies joined, as
  // zo-say wrote it when it held the whole audio before writing.
  const auto whole = joinWavs(wavs);
  ASSERT_TRUE(std::holds_alternative<std::string>(whole));
  EXPECT_TRUE(joined == std::get<std::string>(whole)) << "the WAV differs from the joined replies";
  EXPECT_NE(run.err.find(std::to_string(pieces.size()) + " pieces"), std::string::npos) << run.err;
}

TEST(ZoSay, StandardOutputStreamsTheWavOfALongText) {
  using namespace std::string_literals;
  std::string longSentence;
  const std::string text = longText(longSentence);
  ASSERT_GE(splitText(text, common::kMaxTextCharacters).size(), 3u);
  TempDir dir;
  writeFile(dir / "text.txt", text);
  // flite's diphone voice renders the same samples every time.
  const std::vector<std::string> say = {"-f", (dir / "text.txt").string(), "--voice", kFastVoice};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), say.begin(), say.end());
    return more;
  };
  const SayRun toFile = runSay(with({"-o", (dir / "file.wav").string(), "--subtitles", (dir / "file.vtt").string()}));
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  const std::string wav = readFile(dir / "file.wav");
  const std::optional<WavAudio> audio = readWav(wav);
  ASSERT_TRUE(audio);

  // Standard output a file that can seek: the header is put right at the
  // end, and the bytes are those of -o FILE.
  const SayRun seekable = runSay(with({"-o", "-"}), "", {}, ZO_SAY_BINARY, (dir / "stdout.wav").string());
  ASSERT_EQ(seekable.status, 0) << seekable.err;
  EXPECT_TRUE(readFile(dir / "stdout.wav") == wav) << "-o - into a file differs from -o FILE";

  // A pipe: the sizes say "unknown length", the rest is the same, and the
  // subtitles still go to their own file.
  const SayRun piped = runSay(with({"-o", "-", "--subtitles", (dir / "piped.vtt").string()}), "", {}, ZO_SAY_BINARY,
                              std::nullopt, true);
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(piped.out.size(), wav.size());
  EXPECT_EQ(piped.out.substr(4, 4), "\xFF\xFF\xFF\xFF"s);
  EXPECT_EQ(piped.out.substr(40, 4), "\xFF\xFF\xFF\xFF"s);
  EXPECT_EQ(piped.out.substr(8, 32), wav.substr(8, 32)) << "the format";
  EXPECT_TRUE(piped.out.substr(44) == audio->samples) << "the streamed samples differ from -o FILE's";
  EXPECT_EQ(readFile(dir / "piped.vtt"), readFile(dir / "file.vtt"));
  EXPECT_NE(piped.err.find("zo-say: standard output: "), std::string::npos) << piped.err;
}

TEST(ZoSay, EachPieceReachesStandardOutputAsItComes) {
  // A service that answers the first of several pieces and then dies: what
  // zo-say streamed of it is out before the failure, header and samples.
  using namespace std::string_literals;
  std::string longSentence;
  const std::string text = longText(longSentence);
  for (const bool pipe : {true, false}) {
    TempDir dir;
    const std::optional<std::string> file =
        pipe ? std::nullopt : std::optional<std::string>((dir / "stdout.wav").string());
    const SayRun run = runSay({"-o", "-"}, text, {"ZO_TTS_BINARY=" + kFakeService, "FAKE_MODE=first"}, ZO_SAY_BINARY,
                              file, pipe);
    EXPECT_EQ(run.status, 5) << run.err;
    const std::string out = pipe ? run.out : readFile(*file);
    EXPECT_EQ(out, wavStreamHeader(16000) + "\x64\x00\x38\xFF\x2C\x01\x70\xFE"s) << (pipe ? "pipe" : "file");
  }
}

// A cue of a WebVTT file as zo-say writes it: its times, its text with the
// tags taken out and the entities read back, and where in that text each
// tag stood, with its time.
struct VttCue {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string text;                 // the lines joined by spaces
  std::vector<std::string> lines;   // without tags, entities read back
  std::vector<std::pair<std::size_t, std::int64_t>> tags;
};

// hh:mm:ss.mmm as milliseconds, or -1.
std::int64_t vttTime(std::string_view stamp) {
  unsigned hours = 0, minutes = 0, seconds = 0, ms = 0;
  int used = 0;
  const std::string copy(stamp);
  if (std::sscanf(copy.c_str(), "%u:%2u:%2u.%3u%n", &hours, &minutes, &seconds, &ms, &used) != 4 ||
      static_cast<std::size_t>(used) != copy.size() || copy.size() < 12)
    return -1;
  return ((hours * 60LL + minutes) * 60 + seconds) * 1000 + ms;
}

std::vector<VttCue> parseVtt(const std::string& vtt) {
  std::vector<VttCue> cues;
  std::istringstream in(vtt);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "WEBVTT");
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    VttCue cue;
    const std::size_t arrow = line.find(" --> ");
    EXPECT_NE(arrow, std::string::npos) << line;
    if (arrow == std::string::npos) break;
    cue.start = vttTime(std::string_view(line).substr(0, arrow));
    cue.end = vttTime(std::string_view(line).substr(arrow + 5));
    // The cue's lines, up to the blank line that ends it.
    for (std::string text; std::getline(in, text) && !text.empty();) {
      if (!cue.lines.empty()) cue.text += ' ';
      const std::size_t lineStart = cue.text.size();
      for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
          const std::size_t close = text.find('>', i);
          EXPECT_NE(close, std::string::npos) << text;
          if (close == std::string::npos) break;
          cue.tags.emplace_back(cue.text.size(), vttTime(std::string_view(text).substr(i + 1, close - i - 1)));
          i = close + 1;
        } else if (text[i] == '&') {
          static const std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
          bool known = false;
          for (const auto& [entity, c] : kEntities) {
            if (std::string_view(text).substr(i, entity.size()) != entity) continue;
            cue.text += c;
            i += entity.size();
            known = true;
          }
          EXPECT_TRUE(known) << text;
          if (!known) ++i;
        } else {
          cue.text += text[i++];
        }
      }
      cue.lines.push_back(cue.text.substr(lineStart));
    }
    EXPECT_FALSE(cue.lines.empty()) << "a cue has text";
    cues.push_back(std::move(cue));
  }
  return cues;
}

// `text` with its runs of white space as single spaces, trimmed.
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(ZoSay, SubtitlesFollowTheTextAndTheAudioOfALongText) {
  // Sentences with two-byte letters (one UTF-16 unit each), an emoji (four
  // bytes, two units) and what WebVTT escapes, far more than one piece.
  static const char* const kWords[] = {"caf\xC3\xA9", "na\xC3\xAFve", "gar\xC3\xA7on", "\u00FCber", "r\xC3\xB4le"};
  std::string text;
  std::size_t sentences = 0;
  for (int i = 0; i < 110; ++i, ++sentences) {
    text += std::string("The ") + kWords[i % 5] + " waiter brings " + kWords[(i + 2) % 5] + " bread";
    text += i % 7 == 0 ? " \xF0\x9F\x98\x80 & <butter> again.\n" : " to the table. ";
  }
  const std::vector<std::string> pieces = splitText(text, common::kMaxTextCharacters);
  ASSERT_GE(pieces.size(), 3u);

  // espeak-ng renders fast, and reads each of these letters as a letter of
  // the word it is in.
  TempDir dir;
  writeFile(dir / "text.txt", text);
  const SayRun run = runSay({"-f", (dir / "text.txt").string(), "-o", (dir / "out.wav").string(), "--voice",
                             "espeak-ng:gmw/en-US", "--subtitles", (dir / "out.vtt").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::optional<WavAudio> audio = readWav(readFile(dir / "out.wav"));
  ASSERT_TRUE(audio);
  const auto audioMs = static_cast<std::int64_t>((audio->sampleCount() * 1000 + audio->rate - 1) / audio->rate);
  const std::vector<VttCue> cues = parseVtt(readFile(dir / "out.vtt"));

  // A cue per sentence, one after another, the last to the end of the audio:
  // a piece whose times were not moved by the audio before it would start
  // its cues back at the beginning.
  ASSERT_EQ(cues.size(), sentences);
  const std::string spoken = folded(text);
  std::size_t at = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const VttCue& cue = cues[i];
    EXPECT_LT(cue.start, cue.end) << "cue " << i;
    EXPECT_EQ(cue.end, i + 1 < cues.size() ? cues[i + 1].start : audioMs) << "cue " << i;
    // The cues hold the text in order: a piece whose offsets were not moved
    // to its place in the text would repeat the first piece's sentences.
    const std::size_t found = spoken.find(cue.text, at);
    ASSERT_EQ(found, at + (i == 0 ? 0 : 1)) << "cue " << i << ": " << cue.text;
    at = found + cue.text.size();
    EXPECT_GE(cue.tags.size(), 4u) << "cue " << i << ": " << cue.text;
    std::int64_t last = cue.start;
    for (const auto& [place, ms] : cue.tags) {
      // Each tag strictly inside the cue, after the one before it, and at
      // the start of a word: never inside a run of letters and digits, nor
      // inside a character's bytes, nor on white space.
      EXPECT_GT(ms, last) << "cue " << i << ": " << cue.text;
      EXPECT_LT(ms, cue.end) << "cue " << i << ": " << cue.text;
      last = ms;
      ASSERT_GT(place, 0u);
      ASSERT_LT(place, cue.text.size());
      const auto before = static_cast<unsigned char>(cue.text[place - 1]);
      const auto first = static_cast<unsigned char>(cue.text[place]);
      const auto inWord = [](unsigned char c) { return c >= 0x80 || std::isalnum(c); };
      EXPECT_FALSE(inWord(before) && inWord(first)) << "cue " << i << ": " << cue.text.substr(0, place) << "|";
      EXPECT_FALSE(first == ' ' || (first >= 0x80 && first < 0xC0)) << "cue " << i << ": " << cue.text.substr(0, place) << "|";
    }
  }
  EXPECT_EQ(at, spoken.size());
}

// SubRip's cues: times and lines.
std::vector<VttCue> parseSrt(const std::string& srt) {
  std::vector<VttCue> cues;
  std::istringstream in(srt);
  for (std::string number; std::getline(in, number);) {
    EXPECT_EQ(number, std::to_string(cues.size() + 1));
    std::string timing;
    std::getline(in, timing);
    VttCue cue;
    const std::size_t arrow = timing.find(" --> ");
    EXPECT_NE(arrow, std::string::npos) << timing;
    if (arrow == std::string::npos) break;
    std::string start = timing.substr(0, arrow), end = timing.substr(arrow + 5);
    EXPECT_EQ(start.find('.'), std::string::npos) << timing;
    std::replace(start.begin(), start.end(), ',', '.');
    std::replace(end.begin(), end.end(), ',', '.');
    cue.start = vttTime(start);
    cue.end = vttTime(end);
    for (std::string line; std::getline(in, line) && !line.empty();) {
      cue.text += (cue.lines.empty() ? "" : " ") + line;
      cue.lines.push_back(line);
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

std::size_t codePointCount(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(ZoSay, SubtitlesOfAChapterFollowSubtitlePractice) {
  // A chapter as a file from an editor may come: a byte order mark, a title
  // on a line of its own, dialogue, and sentences far longer than a cue.
  const std::string title = "Chapter Three: The Lighthouse";
  const std::string body =
      "The morning came grey and slow over the harbour, and by the time the first boats had slipped their "
      "moorings the fog had settled so thickly along the sea wall that the fishermen could hear one another's "
      "voices long before they could see one another's faces.\n\n"
      "\"You'll catch your death standing there,\" her mother said. \"Come and sit by the stove.\"\n\n"
      "\"I'm going to the lighthouse,\" Margaret said. She did not turn around. \"Father has been out there "
      "three nights now, and nobody has heard a word from him since Tuesday.\"\n";
  const std::string text = title + "\n\n" + body;
  TempDir dir;
  writeFile(dir / "chapter.txt", "\xEF\xBB\xBF" + text);
  const SayRun run = runSay({"-f", (dir / "chapter.txt").string(), "-o", (dir / "out.wav").string(), "--voice",
                             "espeak-ng:gmw/en-US", "--subtitles", (dir / "out.vtt").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  const std::optional<WavAudio> audio = readWav(readFile(dir / "out.wav"));
  ASSERT_TRUE(audio);
  const auto audioMs = static_cast<std::int64_t>((audio->sampleCount() * 1000 + audio->rate - 1) / audio->rate);
  const std::vector<VttCue> cues = parseVtt(readFile(dir / "out.vtt"));
  ASSERT_GE(cues.size(), 8u);

  // The title is a cue of its own, without the byte order mark.
  EXPECT_EQ(cues[0].text, title);
  std::string all;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const VttCue& cue = cues[i];
    all += (all.empty() ? "" : " ") + cue.text;
    EXPECT_EQ(cue.text.find("\xEF\xBB\xBF"), std::string::npos) << cue.text;
    EXPECT_LE(cue.lines.size(), 2u) << cue.text;
    for (const std::string& line : cue.lines) EXPECT_LE(codePointCount(line), 42u) << line;
    EXPECT_LT(cue.start, cue.end) << cue.text;
    EXPECT_LE(cue.end - cue.start, 7000) << cue.text;
    EXPECT_EQ(cue.end, i + 1 < cues.size() ? cues[i + 1].start : audioMs) << cue.text;
  }
  // Every character of the text is in a cue, in order, its quotation marks
  // too; a quotation that fits a cue opens and closes in it.
  EXPECT_EQ(all, folded(text));
  const auto isCue = [&](std::string_view wanted) {
    return std::any_of(cues.begin(), cues.end(), [&](const VttCue& c) { return c.text == wanted; });
  };
  EXPECT_TRUE(isCue("\"I'm going to the lighthouse,\" Margaret said.")) << all;
  EXPECT_TRUE(isCue("\"Come and sit by the stove.\"")) << all;

  // The same cues as SubRip, chosen by the file's name.
  const SayRun srt = runSay({"-f", (dir / "chapter.txt").string(), "-o", (dir / "out2.wav").string(), "--voice",
                             "espeak-ng:gmw/en-US", "--subtitles", (dir / "out.SRT").string()});
  ASSERT_EQ(srt.status, 0) << srt.err;
  const std::vector<VttCue> srtCues = parseSrt(readFile(dir / "out.SRT"));
  ASSERT_EQ(srtCues.size(), cues.size());
  for (std::size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(srtCues[i].start, cues[i].start);
    EXPECT_EQ(srtCues[i].end, cues[i].end);
    EXPECT_EQ(srtCues[i].lines, cues[i].lines);
  }
}

TEST(ZoSay, TextThatIsNotUtf8IsSpokenWithAWarning) {
  TempDir dir;
  writeFile(dir / "latin1.txt", "Un caf\xE9 na\xEFve.");
  const SayRun run = runSay({"-f", (dir / "latin1.txt").string(), "-o", (dir / "out.wav").string(), "--voice",
                             kFastVoice});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with("zo-say: warning: " + (dir / "latin1.txt").string() +
                                  " is not UTF-8: replaced 2 ill-formed byte sequences with U+FFFD, the first at byte 6"))
      << run.err;
  const SayRun quiet = runSay({"-q", "-f", (dir / "latin1.txt").string(), "-o", (dir / "out.wav").string(),
                               "--voice", kFastVoice});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(ZoSay, EveryWayInGivesTheSameWav) {
  const std::string text = "Reading the same words. Twice over.";
  TempDir dir;
  writeFile(dir / "text.txt", text);
  const SayRun fromArguments = runSay({"--voice", kFastVoice, "Reading the same", "words.", "Twice over.", "-o", "-"});
  ASSERT_EQ(fromArguments.status, 0) << fromArguments.err;
  ASSERT_TRUE(readWav(fromArguments.out));
  static const struct {
    const char* what;
    std::vector<std::string> args;
    bool input;
  } kCases[] = {
      {"standard input, -o -", {"-o", "-"}, true},
      {"standard input, no -o", {}, true},
      {"-f -", {"-f", "-", "-o", "-"}, true},
      {"-f FILE", {"-f", (dir / "text.txt").string(), "-o", "-"}, false},
      {"-o FILE", {text, "-o", (dir / "out.wav").string()}, false},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--voice", kFastVoice});
    fs::remove(dir / "out.wav");
    const SayRun run = runSay(args, c.input ? text : "");
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
    const std::string wav = fs::exists(dir / "out.wav") ? readFile(dir / "out.wav") : run.out;
    EXPECT_TRUE(wav == fromArguments.out) << c.what;
  }
  // Messages never go to standard output.
  const SayRun quietless = runSay({"--voice", kFastVoice, "Hi.", "-o", "-"});
  EXPECT_EQ(quietless.out.substr(0, 4), "RIFF");
  EXPECT_NE(quietless.err.find("zo-say: standard output:"), std::string::npos) << quietless.err;
  const SayRun quiet = runSay({"-q", "--voice", kFastVoice, "Hi.", "-o", "-"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(quiet.out == quietless.out);
}

TEST(ZoSay, OptionsReachTheService) {
  // Each option changes the WAV as the service would for that request.
  const std::string text = "Options change the voice.";
  static const struct {
    std::vector<std::string> args;
    SpeakOptions options;
  } kCases[] = {
      {{"--rate", "0.9"}, {kFastVoice, "", 0.9, std::nullopt}},
      {{"--pitch", "1.5"}, {kFastVoice, "", std::nullopt, 1.5}},
      {{"--lang", "de-DE"}, {"", "de-DE", std::nullopt, std::nullopt}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = c.args;
    if (!c.options.voice.empty()) args.insert(args.end(), {"--voice", c.options.voice});
    args.insert(args.end(), {text, "-o", "-"});
    const SayRun run = runSay(args);
    ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
    const std::vector<std::string> direct = renderDirectly({text}, c.options);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_TRUE(run.out == direct[0]) << args[0];
  }
}

// The table's cells, cut at the header's column starts (counted in code points).
std::vector<std::vector<std::string>> tableCells(const std::string& table) {
  std::vector<std::u32string> lines;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    std::u32string wide;
    for (std::size_t i = 0; i < line.size();) {
      const auto lead = static_cast<unsigned char>(line[i]);
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      wide.push_back(lead);  // only positions matter; keep the lead byte
      for (std::size_t k = 1; k < length; ++k) wide.push_back(0x80000000u | static_cast<unsigned char>(line[i + k]));
      i += length;
    }
    lines.push_back(wide);
  }
  std::vector<std::vector<std::string>> rows;
  if (lines.empty()) return rows;
  std::vector<std::size_t> starts = {0};
  for (std::size_t i = 1; i < lines[0].size(); ++i)
    if (lines[0][i - 1] == U' ' && lines[0][i] != U' ') starts.push_back(i);
  for (const std::u32string& line : lines) {
    // Positions in code points: continuation bytes do not count.
    std::vector<std::size_t> byteAt;
    std::string bytes;
    for (char32_t c : line) {
      if (!(c & 0x80000000u)) byteAt.push_back(bytes.size());
      bytes.push_back(static_cast<char>(c & 0xFF));
    }
    byteAt.push_back(bytes.size());
    std::vector<std::string> cells;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t from = byteAt[std::min(starts[k], byteAt.size() - 1)];
      const std::size_t to = k + 1 < starts.size() ? byteAt[std::min(starts[k + 1], byteAt.size() - 1)] : bytes.size();
      std::string cell = bytes.substr(from, to - from);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      // A cell that starts with a space did not start at the column.
      if (!cell.empty() && cell.front() == ' ') cell = "<misaligned>" + cell;
      cells.push_back(cell);
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(ZoSay, VolumeAndSsmlReachTheService) {
  const std::string text = "Options change the voice.";
  const std::string document = R"(<speak>Markup <break time="400ms"/> changes <prosody rate="slow">it</prosody> too.</speak>)";
  static const struct {
    std::vector<std::string> args;
    std::optional<double> volume;
    bool ssml;
  } kCases[] = {
      {{"--volume", "0.5"}, 0.5, false},
      {{"--volume", "0"}, 0.0, false},
      {{"--volume", "1.0"}, 1.0, false},
      {{"--ssml"}, std::nullopt, true},
      {{"--ssml", "--volume", "0.25"}, 0.25, true},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--voice", kFastVoice, c.ssml ? document : text, "-o", "-"});
    const SayRun run = runSay(args);
    ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
    SpeakOptions options;
    options.voice = kFastVoice;
    options.volume = c.volume;
    options.ssml = c.ssml;
    const std::vector<std::string> direct = renderDirectly({c.ssml ? document : text}, options);
    ASSERT_EQ(direct.size(), 1u);
    ASSERT_FALSE(direct[0].empty()) << args[0];
    EXPECT_TRUE(run.out == direct[0]) << args[0] << " " << args[1];
  }
  // Without --ssml the markup is text, spoken as written: another WAV.
  const SayRun plain = runSay({"--voice", kFastVoice, document, "-o", "-"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  SpeakOptions ssml;
  ssml.voice = kFastVoice;
  ssml.ssml = true;
  EXPECT_FALSE(plain.out == renderDirectly({document}, ssml)[0]);
}

TEST(ZoSay, AVolumeOutsideItsRangeIsAUsageError) {
  for (const char* value : {"1.5", "-0.1", "loud", "", "nan", "inf"}) {
    const SayRun run = runSay({"--voice", kFastVoice, "--volume", value, "Hello.", "-o", "-"});
    EXPECT_EQ(run.status, 1) << value;
    EXPECT_NE(run.err.find(std::string("--volume takes a number from 0.0 to 1.0, not '") + value + "'"),
              std::string::npos)
        << value << ": " << run.err;
    EXPECT_EQ(run.out, "") << value;
  }
  for (const char* option : {"--ssml", "--volume"}) {
    std::vector<std::string> args = {"--voices", option};
    if (std::string_view(option) == "--volume") args.push_back("0.5");
    EXPECT_EQ(runSay(args).status, 1) << option;
  }
}

// A document far over the service's limit: paragraphs with marks, an
// entity reference, the root's language.
std::string longDocument(std::size_t paragraphs) {
  std::string document = "<speak version=\"1.1\" xml:lang=\"en-US\">\n";
  for (std::size_t i = 0; i < paragraphs; ++i) {
    document += "<p><mark name=\"p" + std::to_string(i) + "\"/>Paragraph " + std::to_string(i) +
                " is about fish &amp; chips. <break time=\"100ms\"/>It has a second sentence, as most do.</p>\n";
  }
  return document + "</speak>\n";
}

TEST(ZoSay, ALongSsmlDocumentIsCutBetweenParagraphsAndJoinedInOrder) {
  // Some 2,200 spoken characters: more than one request takes, so two pieces.
  constexpr std::size_t kParagraphs = 30;
  const std::string document = longDocument(kParagraphs);
  const SsmlSplit split = splitSsml(document, common::kMaxTextCharacters, kMaxSsmlBytes);
  ASSERT_EQ(split.error, "");
  ASSERT_GE(split.pieces.size(), 2u);
  std::vector<std::string> pieces;
  for (const SsmlPiece& piece : split.pieces) {
    EXPECT_TRUE(piece.document.starts_with("<speak version=\"1.1\" xml:lang=\"en-US\">")) << piece.document;
    pieces.push_back(piece.document);
  }

  TempDir dir;
  writeFile(dir / "doc.xml", document);
  const SayRun run = runSay({"--ssml", "-f", (dir / "doc.xml").string(), "-o", (dir / "out.wav").string(), "--voice",
                             kFastVoice, "--subtitles", (dir / "out.srt").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(std::to_string(pieces.size()) + " pieces"), std::string::npos) << run.err;
  SpeakOptions options;
  options.voice = kFastVoice;
  options.ssml = true;
  const std::vector<std::string> wavs = renderDirectly(pieces, options);
  const auto whole = joinWavs(wavs);
  ASSERT_TRUE(std::holds_alternative<std::string>(whole));
  const std::string joined = readFile(dir / "out.wav");
  EXPECT_TRUE(joined == std::get<std::string>(whole)) << "the WAV differs from the pieces' replies joined";

  // The subtitles show the text content in order, never markup, "&amp;"
  // as "&", and their times go on across the pieces.
  const std::optional<WavAudio> audio = readWav(joined);
  ASSERT_TRUE(audio);
  const auto audioMs = static_cast<std::int64_t>((audio->sampleCount() * 1000 + audio->rate - 1) / audio->rate);
  const std::vector<VttCue> cues = parseSrt(readFile(dir / "out.srt"));
  ASSERT_FALSE(cues.empty());
  std::string shown;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(cues[i].text.find('<'), std::string::npos) << cues[i].text;
    EXPECT_EQ(cues[i].text.find("&amp;"), std::string::npos) << cues[i].text;
    EXPECT_LT(cues[i].start, cues[i].end) << cues[i].text;
    if (i > 0) {
      EXPECT_EQ(cues[i].start, cues[i - 1].end) << cues[i].text;
    }
    shown += cues[i].text + " ";
  }
  EXPECT_EQ(cues.back().end, audioMs);
  std::size_t at = 0;
  for (std::size_t i = 0; i < kParagraphs; ++i) {
    const std::string paragraph = "Paragraph " + std::to_string(i) + " is about fish & chips.";
    const std::size_t found = shown.find(paragraph, at);
    ASSERT_NE(found, std::string::npos) << paragraph << " after byte " << at << " of: " << shown.substr(at, 200);
    at = found + paragraph.size();
  }
}

TEST(ZoSay, AnSsmlDocumentThatCannotBeReadOrCutIsRefused) {
  std::string longParagraph = "<speak><p>";
  for (int i = 0; i < 120; ++i) longParagraph += "This paragraph never ends. ";
  longParagraph += "</p></speak>";
  static const struct {
    std::string document;
    std::string_view says;
  } kCases[] = {
      {"<speak>Hello", "not well-formed"},
      {R"(<!DOCTYPE speak [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]><speak>&b;</speak>)", "DOCTYPE"},
      {R"(<!DOCTYPE speak [<!ENTITY x SYSTEM "file:///etc/passwd">]><speak>&x;</speak>)", "DOCTYPE"},
      {longParagraph, "cannot be cut safely"},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    writeFile(dir / "doc.xml", c.document);
    const SayRun run = runSay({"--ssml", "-f", (dir / "doc.xml").string(), "-o", (dir / "out.wav").string()});
    EXPECT_EQ(run.status, 3) << c.says << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out.wav")) << c.says;
  }
}

TEST(ZoSay, VoicesPrintsTheCatalogueAsAnAlignedTable) {
  const std::vector<VoiceInfo> voices = catalogue();
  ASSERT_FALSE(voices.empty());
  // de-DE and zh-Hant-TW name no voice's language as the catalogue writes
  // it ("de", "zh-CN"), yet --lang reaches those voices with them.
  for (const std::string filter : {"", "en", "pt-BR", "ZH", "de-DE", "zh-Hant-TW"}) {
    std::vector<std::string> args = {"--voices"};
    if (!filter.empty()) args.insert(args.end(), {"--lang", filter});
    const SayRun run = runSay(args);
    ASSERT_EQ(run.status, 0) << filter << ": " << run.err;
    EXPECT_EQ(run.err, "");
    const auto rows = tableCells(run.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ID", "LANGUAGE", "QUALITY", "GENDER", "NAME"}));
    std::vector<std::vector<std::string>> expected;
    for (const VoiceInfo& v : voicesOfLanguage(voices, filter))
      expected.push_back({v.id, v.lang, qualityName(v.quality), genderName(v.gender), v.name});
    EXPECT_FALSE(expected.empty()) << filter;
    EXPECT_EQ(std::vector(rows.begin() + 1, rows.end()), expected) << filter;
  }
}

// Every voice --voices --lang lists speaks for that tag when named, and the
// voice --lang picks alone is among them.
TEST(ZoSay, VoicesOfALanguageAreTheOnesItsLangReaches) {
  const std::vector<VoiceInfo> voices = catalogue();
  static const char* const kTags[] = {"de-DE", "zh-Hant-TW", "yue", "no-NO"};
  testing::ServiceProcess service;
  service.readLine();
  std::int64_t id = 0;
  for (const char* tag : kTags) {
    const std::vector<VoiceInfo> listed = voicesOfLanguage(voices, tag);
    ASSERT_FALSE(listed.empty()) << tag;
    std::vector<std::string> ids;
    for (const VoiceInfo& v : listed) ids.push_back(v.id);
    std::vector<std::string> asked = {""};
    asked.insert(asked.end(), ids.begin(), ids.end());
    for (const std::string& voice : asked) {
      SpeakOptions options;
      options.voice = voice;
      options.lang = tag;
      service.sendLine(speakRequest(++id, "1.", options));
      const std::optional<std::string> line = service.readLine();
      ASSERT_TRUE(line) << tag;
      const std::optional<Reply> reply = parseReply(std::string_view(*line).substr(kReplyMarker.size()));
      ASSERT_TRUE(reply && reply->ok) << tag << " " << voice << ": " << *line;
      if (voice.empty()) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), reply->voice), ids.end()) << tag << ": " << reply->voice;
      } else {
        EXPECT_EQ(reply->voice, voice) << tag;
      }
    }
  }
}

TEST(ZoSay, VoicesAsJsonAreTheServicesList) {
  const std::vector<VoiceInfo> voices = catalogue();
  for (const std::string filter : {"", "de-DE"}) {
    std::vector<std::string> args = {"--voices", "--json"};
    if (!filter.empty()) args.insert(args.end(), {"--lang", filter});
    const SayRun run = runSay(args);
    ASSERT_EQ(run.status, 0) << filter << ": " << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.out.ends_with("]\n")) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    // The list reads back as the voices reply's own list would.
    const std::optional<Reply> reply = parseReply("{\"voices\":" + run.out.substr(0, run.out.size() - 1) + "}");
    ASSERT_TRUE(reply) << run.out;
    const std::vector<VoiceInfo> expected = voicesOfLanguage(voices, filter);
    ASSERT_EQ(reply->voices.size(), expected.size()) << filter;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(reply->voices[i].id, expected[i].id);
      EXPECT_EQ(reply->voices[i].name, expected[i].name);
      EXPECT_EQ(reply->voices[i].lang, expected[i].lang);
      EXPECT_EQ(reply->voices[i].quality, expected[i].quality);
      EXPECT_EQ(reply->voices[i].gender, expected[i].gender);
    }
  }
}

TEST(ZoSay, FailuresNameTheCauseAndTheExitCode) {
  TempDir dir;
  static const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string_view message;
  } kCases[] = {
      {"unknown option", {"--loud", "Hi."}, {}, 1, "unknown option --loud"},
      {"missing value", {"Hi.", "--voice"}, {}, 1, "--voice needs a value"},
      {"rate out of range", {"--rate", "1.5", "Hi."}, {}, 1, "--rate takes a number from 0.0 to 1.0"},
      {"pitch not a number", {"--pitch", "high", "Hi."}, {}, 1, "--pitch takes a number from 0.5 to 2.0"},
      {"text twice", {"-f", "x.txt", "Hi."}, {}, 1, "not both"},
      {"no voice for the language", {"--voices", "--lang", "qqq"}, {}, 1, "no voice speaks 'qqq'"},
      {"unknown voice", {"--voice", "flite:nobody", "Hi.", "-o", "-"}, {}, 2, "unknown voice 'flite:nobody'"},
      {"empty text", {" \t\n ", "-o", "-"}, {}, 3, "no text to speak"},
      {"text refused by the service", {"Hi.", "-o", "-"}, {"ZO_TTS_BINARY=" + kFakeService, "FAKE_MODE=refuse"}, 3,
       "the service refused the text of piece 1 of 1"},
      {"synthesis failed", {"Hi.", "-o", "-"}, {"ZO_TTS_BINARY=" + kFakeService, "FAKE_MODE=fail"}, 4,
       "synthesis failed for piece 1 of 1 (\"Hi.\")"},
      {"no service", {"Hi.", "-o", "-"}, {"ZO_TTS_BINARY=/nonexistent/zo-tts"}, 5,
       "cannot start /nonexistent/zo-tts: No such file or directory"},
      {"no ready line", {"Hi.", "-o", "-"}, {"ZO_TTS_BINARY=" + kFakeService, "FAKE_MODE=no-ready"}, 5,
       "printed a line that is not a reply: \"starting up\""},
      {"service exits", {"Hi.", "-o", "-"}, {"ZO_TTS_BINARY=" + kFakeService, "FAKE_MODE=exit"}, 5,
       "exited with status 3, with 1 of 1 pieces unanswered"},
      {"service killed", {"Hi.", "-o", "-"}, {"ZO_TTS_BINARY=" + kFakeService, "FAKE_MODE=kill"}, 5,
       "was killed by signal 9"},
      {"stray line", {"Hi.", "-o", "-"}, {"ZO_TTS_BINARY=" + kFakeService, "FAKE_MODE=stray"}, 5,
       "printed a line that is not a reply: \"debug: got request 1\""},
      {"text file missing", {"-f", "/nonexistent/text.txt", "-o", "-"}, {}, 6,
       "cannot read /nonexistent/text.txt: No such file or directory"},
      {"output directory missing", {"Hi.", "-o", "/nonexistent/out.wav"}, {}, 6,
       "cannot write /nonexistent/out.wav: No such file or directory"},
      {"subtitles with the voices", {"--voices", "--subtitles", "x.vtt"}, {}, 1, "--voices takes no text"},
      {"json without the voices", {"--json", "Hi."}, {}, 1, "--json goes with --voices"},
      {"subtitles' directory missing", {"Hi.", "-o", "-", "--subtitles", "/nonexistent/x.vtt"}, {}, 6,
       "cannot write /nonexistent/x.vtt: No such file or directory"},
      {"play and -o", {"--play", "Hi.", "-o", "-"}, {}, 1, "--play and -o: give one"},
      // The device is tried before the service is started.
      {"no audio output", {"--play", "Hi."}, {"ZO_SAY_ALSA_DEVICE=zo-no-such-device", "ZO_TTS_BINARY=/nonexistent/zo-tts"},
       6, "no audio output: cannot open the ALSA device 'zo-no-such-device'"},
      {"a service without boundaries", {"Hi.", "-o", "-", "--subtitles", (dir / "x.vtt").string()},
       {"ZO_TTS_BINARY=" + kFakeService, "FAKE_MODE=plain"}, 5, "the service sent no word boundaries for piece 1 of 1"},
  };
  for (const auto& c : kCases) {
    const SayRun run = runSay(c.args, "", c.env);
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    EXPECT_TRUE(run.err.starts_with("zo-say: ")) << c.what << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": one line, not " << run.err;
    EXPECT_EQ(run.out, "") << c.what;
  }
}

TEST(ZoSay, AFullOutputIsAFileError) {
  const SayRun run = runSay({"--voice", kFastVoice, "Hi.", "-o", "-"}, "", {}, ZO_SAY_BINARY, "/dev/full");
  EXPECT_EQ(run.status, 6) << run.err;
  EXPECT_NE(run.err.find("cannot write the WAV to standard output: No space left on device"), std::string::npos)
      << run.err;
}

TEST(ZoSay, AWriteThatFailsPartWayLeavesTheFileAsItWas) {
  // A file size limit makes the WAV's write fail after its first 4 KiB, as a
  // disk that fills up would; with SIGXFSZ ignored (inherited through exec)
  // the write fails with EFBIG instead of ending zo-say. The service, whose
  // workers need files of their own, is started without the limit.
  TempDir dir;
  TempDir bin;
  const std::string service = (bin / "zo-tts").string();
  writeFile(service, "#!/bin/sh\nexec /usr/bin/prlimit --fsize=unlimited -- " + std::string(ZO_TTS_BINARY) +
                         " \"$@\"\n");
  fs::permissions(service, fs::perms::owner_all);
  const std::string previous = "the previous content";
  writeFile(dir / "old.wav", previous);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  for (const std::string name : {"old.wav", "new.wav"}) {
    const std::string path = (dir / name).string();
    const SayRun run = runSay({"--fsize=4096:unlimited", "--", ZO_SAY_BINARY, "--voice", kFastVoice,
                               "Hello there, this takes more than four kilobytes.", "-o", path},
                              "", {"ZO_TTS_BINARY=" + service}, "/usr/bin/prlimit");
    EXPECT_EQ(run.status, 6) << name << ": " << run.err;
    EXPECT_NE(run.err.find("cannot write " + path + ": File too large"), std::string::npos) << run.err;
  }
  ::sigaction(SIGXFSZ, &before, nullptr);
  auto names = [&dir] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) found.push_back(entry.path().filename());
    return found;
  };
  const std::string kept = readFile(dir / "old.wav");
  EXPECT_TRUE(kept == previous) << "the file now holds " << kept.size() << " bytes";
  EXPECT_EQ(names(), std::vector<std::string>{"old.wav"}) << "no partial file, no temporary";

  // Without the limit the file is replaced whole, with a new file's mode.
  const SayRun run = runSay({"--voice", kFastVoice, "Hi.", "-o", (dir / "old.wav").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(readFile(dir / "old.wav").starts_with("RIFF"));
  EXPECT_EQ(names(), std::vector<std::string>{"old.wav"});
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat written {};
  ASSERT_EQ(::stat((dir / "old.wav").c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 0777, 0666 & ~mask);
}

TEST(ZoSay, AFailureMidwayRemovesThePartialFile) {
  // Stand-ins that send the first piece's audio and then fail: zo-say has
  // begun writing, and what it wrote goes; a file that was there stays.
  std::string longSentence;
  const std::string text = longText(longSentence);
  ASSERT_GE(splitText(text, common::kMaxTextCharacters).size(), 3u);
  static const struct {
    const char* mode;
    int status;
    std::string_view message;
  } kCases[] = {
      {"midway", 4, "synthesis failed for piece 1 of "},
      {"first", 5, "exited with status 3, with "},
  };
  for (const auto& c : kCases) {
    for (const bool existing : {false, true}) {
      TempDir dir;
      if (existing) writeFile(dir / "out.wav", "the previous content");
      const SayRun run = runSay({"-o", (dir / "out.wav").string()}, text,
                                {"ZO_TTS_BINARY=" + kFakeService, std::string("FAKE_MODE=") + c.mode});
      EXPECT_EQ(run.status, c.status) << c.mode << ": " << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << c.mode << ": " << run.err;
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
      EXPECT_EQ(names, existing ? std::vector<std::string>{"out.wav"} : std::vector<std::string>{}) << c.mode;
      if (existing) {
        EXPECT_EQ(readFile(dir / "out.wav"), "the previous content") << c.mode;
      }
    }
  }
}

// The names of the processes of process group `group` that still run (not
// zombies), from /proc.
std::vector<std::string> runningInGroup(pid_t group) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); })) continue;
    // pid (comm) state ppid pgrp ...: comm may hold spaces and brackets.
    const std::string stat = readFile(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (!(rest >> state >> parent >> pgrp) || pgrp != group || state == 'Z') continue;
    const std::size_t open = stat.find('(');
    found.push_back(stat.substr(open + 1, close - open - 1));
  }
  return found;
}

TEST(ZoSay, AnInterruptCancelsTheRenderingAndRemovesThePartialFile) {
  // zo-say runs in a process group of its own, which its service and the
  // workers share: once it has exited, nothing of the group may run on. The
  // signal comes once the first audio is in the file, while the rest
  // renders in the default voice (Festival's, the slowest); the stand-in
  // "hang" answers no cancel and does not exit when its input ends.
  std::string longSentence;
  const std::string text = longText(longSentence);
  ASSERT_GE(splitText(text, common::kMaxTextCharacters).size(), 3u);
  static const struct {
    const char* what;
    int signal;
    bool toGroup;  // as a terminal's Ctrl-C, which reaches the service too
    const char* fakeMode;  // nullptr: the real service
    int status;
  } kCases[] = {
      {"SIGINT", SIGINT, false, nullptr, 130},
      {"SIGTERM", SIGTERM, false, nullptr, 143},
      {"Ctrl-C to the group", SIGINT, true, nullptr, 130},
      {"a service that answers no cancel", SIGINT, false, "hang", 130},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    writeFile(dir / "text.txt", text);
    std::vector<std::string> strings = {ZO_SAY_BINARY, "-q", "-f", (dir / "text.txt").string(), "-o",
                                        (dir / "out.wav").string()};
    std::vector<char*> argv;
    for (std::string& arg : strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("ZO_TTS_BINARY=") && !std::string_view(*e).starts_with("FAKE_MODE="))
        environment.emplace_back(*e);
    if (c.fakeMode) environment.insert(environment.end(), {"ZO_TTS_BINARY=" + kFakeService, std::string("FAKE_MODE=") + c.fakeMode});
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, ZO_SAY_BINARY, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0) << c.what;

    // The first audio written: the file beside out.wav holds samples.
    const auto partial = [&] {
      for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with(".out.wav.zo-say-") && entry.file_size() > 44) return true;
      return false;
    };
    const auto waitUntil = [](auto done, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < end) ::usleep(10'000);
      return done();
    };
    int status = 0;
    bool reaped = false;
    const auto exited = [&] { return reaped = reaped || ::waitpid(pid, &status, WNOHANG) == pid; };
    const bool writing = waitUntil(partial, std::chrono::seconds(120));
    const std::vector<std::string> before = runningInGroup(pid);
    EXPECT_TRUE(writing) << c.what << ": no audio was written: " << readFile(dir / "err");
    EXPECT_GE(before.size(), 2u) << c.what << ": zo-say and its service run";
    if (!c.fakeMode) {
      EXPECT_NE(std::find(before.begin(), before.end(), "zo-tts-worker"), before.end()) << c.what;
    }

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(c.toGroup ? -pid : pid, c.signal), 0) << c.what;
    if (!waitUntil(exited, std::chrono::seconds(30))) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << c.what << ": zo-say did not exit after the signal";
      continue;
    }
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
        << c.what << ": status " << status << ", " << readFile(dir / "err");
    // A second for the cancels' replies and one for the service to exit,
    // with room for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.what;
    // The workers end on their parent's death: a moment after it.
    waitUntil([&] { return runningInGroup(pid).empty(); }, std::chrono::seconds(5));
    const std::vector<std::string> after = runningInGroup(pid);
    std::string left;
    for (const std::string& name : after) left += name + " ";
    EXPECT_TRUE(after.empty()) << c.what << ": still running: " << left;
    if (!after.empty()) ::kill(-pid, SIGKILL);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"err", "text.txt"})) << c.what << ": no WAV, no partial file";
  }
}

TEST(ZoSay, AnInterruptStopsAWriteThatWaitsOnAPipeNobodyReads) {
  // -o - into a pipe that is never read, as into a player that was paused:
  // once the pipe is full zo-say waits in its write, and Ctrl-C must still
  // stop it.
  std::string longSentence;
  const std::string text = longText(longSentence);
  TempDir dir;
  writeFile(dir / "text.txt", text);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::vector<std::string> strings = {ZO_SAY_BINARY, "-q", "--voice", kFastVoice, "-f", (dir / "text.txt").string(),
                                      "-o", "-"};
  std::vector<char*> argv;
  for (std::string& arg : strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, ZO_SAY_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  ASSERT_EQ(spawned, 0);
  // Full: nothing more comes for half a second (a write waits for room
  // for the whole of its chunk, so the pipe may stop short of its size).
  int queued = 0;
  int steady = 0;
  int status = 0;
  bool reaped = false;
  for (int i = 0; i < 12000 && steady < 50 && !reaped; ++i) {
    ::usleep(10'000);
    int now = 0;
    ::ioctl(ends[0], FIONREAD, &now);
    steady = now > 0 && now == queued ? steady + 1 : 0;
    queued = now;
    reaped = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  EXPECT_FALSE(reaped) << "zo-say ended with the pipe unread";
  EXPECT_EQ(steady, 50) << "the pipe never filled";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  for (int i = 0; i < 3000 && !reaped; ++i) {
    ::usleep(10'000);
    reaped = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(ends[0]);
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "zo-say went on waiting to write after SIGINT";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
}

TEST(ZoSay, SampleRateIsAskedOfTheServiceOrRefused) {
  const std::string text = "At another rate.";
  static const struct {
    const char* value;
    std::optional<std::uint32_t> rate;  // nullopt: a usage error
  } kCases[] = {
      {"8000", 8000},   {"22050", 22050}, {"48000", 48000}, {"7999", std::nullopt}, {"48001", std::nullopt},
      {"16000.5", std::nullopt}, {"1.6e4", std::nullopt}, {"fast", std::nullopt}, {"", std::nullopt},
      {"-16000", std::nullopt},
  };
  for (const auto& c : kCases) {
    const SayRun run = runSay({"--voice", kFastVoice, "--sample-rate", c.value, text, "-o", "-"});
    if (!c.rate) {
      EXPECT_EQ(run.status, 1) << c.value;
      EXPECT_NE(run.err.find(std::string("--sample-rate takes a whole number of Hz from 8000 to 48000, not '") +
                             c.value + "'"),
                std::string::npos)
          << c.value << ": " << run.err;
      EXPECT_EQ(run.out, "") << c.value;
      continue;
    }
    ASSERT_EQ(run.status, 0) << c.value << ": " << run.err;
    const std::optional<WavAudio> audio = readWav(run.out);
    ASSERT_TRUE(audio) << c.value;
    EXPECT_EQ(audio->rate, *c.rate) << c.value;
    SpeakOptions options;
    options.voice = kFastVoice;
    options.sampleRate = c.rate;
    const std::vector<std::string> direct = renderDirectly({text}, options);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_TRUE(run.out == direct[0]) << c.value << ": differs from the service's own WAV at that rate";
  }
  const SayRun voices = runSay({"--voices", "--sample-rate", "8000"});
  EXPECT_EQ(voices.status, 1) << voices.err;
}

TEST(ZoSay, RunsTheServiceBesideItself) {
  TempDir dir;
  fs::copy_file(ZO_SAY_BINARY, dir / "zo-say");
  fs::permissions(dir / "zo-say", fs::perms::owner_all);
  const SayRun alone = runSay({"Hi.", "-o", "-"}, "", {"ZO_TTS_BINARY="}, (dir / "zo-say").string());
  EXPECT_EQ(alone.status, 5) << alone.err;
  EXPECT_NE(alone.err.find("cannot start " + (dir / "zo-tts").string()), std::string::npos) << alone.err;

  fs::copy_file(kFakeService, dir / "zo-tts");
  fs::permissions(dir / "zo-tts", fs::perms::owner_all);
  const SayRun beside = runSay({"Hi.", "-o", "-"}, "", {"ZO_TTS_BINARY=", "FAKE_MODE=fail"}, (dir / "zo-say").string());
  EXPECT_EQ(beside.status, 4) << beside.err;
}

// Runs zo-say with a terminal as its standard input, output and error, and
// `env` added to the environment; what the terminal showed, and the exit
// status in `status` when given (-1 when killed by a signal).
std::string runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                          int* status = nullptr) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    for (const std::string& entry : env) {
      const std::size_t equals = entry.find('=');
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    std::vector<std::string> strings = {ZO_SAY_BINARY};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown;
  if (pid < 0) return shown;
  char chunk[4096];
  ssize_t n;
  // The terminal reads EIO once the child has closed its side.
  while ((n = ::read(master, chunk, sizeof chunk)) > 0) shown.append(chunk, static_cast<std::size_t>(n));
  ::close(master);
  int waited = 0;
  ::waitpid(pid, &waited, 0);
  if (status) *status = WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
  return shown;
}

TEST(ZoSay, PlaysAloudWhatOFileWrites) {
  // ALSA's file plugin stands for the audio output: it writes the samples
  // played to a file (and sends them on to the null device).
  std::string longSentence;
  const std::string text = longText(longSentence);
  ASSERT_GE(splitText(text, common::kMaxTextCharacters).size(), 3u);
  TempDir dir;
  writeFile(dir / "text.txt", text);
  const SayRun toFile = runSay({"-f", (dir / "text.txt").string(), "--voice", kFastVoice, "-o", (dir / "out.wav").string()});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  const std::string wav = readFile(dir / "out.wav");
  const std::optional<WavAudio> audio = readWav(wav);
  ASSERT_TRUE(audio);
  const auto device = [&](const std::string& name) {
    return "ZO_SAY_ALSA_DEVICE=file:FILE=" + (dir / name).string() + ",FORMAT=raw";
  };

  // On a terminal with no -o, zo-say plays.
  int status = -1;
  const std::string shown = runOnTerminal({"-f", (dir / "text.txt").string(), "--voice", kFastVoice},
                                          {device("terminal.raw")}, &status);
  EXPECT_EQ(status, 0) << shown;
  EXPECT_TRUE(readFile(dir / "terminal.raw") == audio->samples) << "played on a terminal differs from -o FILE";
  EXPECT_EQ(shown.find("RIFF"), std::string::npos) << "no WAV on the terminal";
  EXPECT_NE(shown.find("zo-say: played on file:"), std::string::npos) << shown;

  // --play plays wherever standard output goes, and writes nothing to it.
  const SayRun played = runSay({"--play", "-f", (dir / "text.txt").string(), "--voice", kFastVoice}, "",
                               {device("option.raw")});
  EXPECT_EQ(played.status, 0) << played.err;
  EXPECT_EQ(played.out, "");
  EXPECT_TRUE(readFile(dir / "option.raw") == audio->samples) << "played with --play differs from -o FILE";
}

TEST(ZoSay, AProgressBarCountsThePiecesOnlyOnATerminal) {
  std::string longSentence;
  const std::string text = longText(longSentence);
  const std::size_t pieces = splitText(text, common::kMaxTextCharacters).size();
  TempDir dir;
  writeFile(dir / "text.txt", text);
  const std::vector<std::string> args = {"-f", (dir / "text.txt").string(), "-o", (dir / "out.wav").string(),
                                         "--voice", kFastVoice};
  const std::string total = "/" + std::to_string(pieces) + " pieces";
  const std::string shown = runOnTerminal(args);
  EXPECT_NE(shown.find("] 0" + total), std::string::npos) << shown;
  EXPECT_NE(shown.find("] " + std::to_string(pieces) + total), std::string::npos) << shown;

  const SayRun piped = runSay(args);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find(total), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace zo::say
