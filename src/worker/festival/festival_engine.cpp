#include "worker/festival/festival_engine.h"

// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>
#include <festival/text.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/audio/piece_shape.h"
#include "worker/festival/festival_text.h"
#include "worker/text/language_tag.h"
#include "worker/range_cursor.h"
#include "worker/audio/sample_output.h"

namespace zo::worker {

namespace {

// The Scheme heap, in cells of 24 bytes, all of them written when Festival
// starts (24 MB, some 25 ms). The Russian voice's lexicon does not load in
// 700,000 cells; each rendering's child loads one voice only.
constexpr int kHeapCells = 1000000;

// The heap of the process that lists the voices, which loads none: twice
// what listing Debian's voices was seen to need.
constexpr int kListingHeapCells = 100000;

// Festival's kal_diphone is the recording flite ships as cmu_us_kal16: the
// catalogue lists it once, as flite's.
constexpr std::string_view kListedByAnotherEngine[] = {"kal_diphone"};

// Scheme variables that voices set in their first rendering and read in the
// next ones: each is given back, after every rendering, the value it had
// once the voice was selected. The Czech voices vary their intonation and
// durations by the C library's rand(), in a range (czech-rand-range) they
// measure with 100 draws on their first call.
constexpr const char* kRenderingState[] = {"czech-rand-range"};

// The seed of the C library's rand() before every rendering: what a process
// starts with, so that a voice that draws from it (the Czech ones) gives the
// same audio for the same request, whatever rendered before in its process.
constexpr unsigned kRandomSeed = 1;

// Festival's language names, as its voices declare them or its voice folders
// are named, with their tags and the names the catalogue shows.
struct Language {
  std::string_view festival;
  std::string_view dialect;  // empty: any
  std::string_view tag;
  std::string_view display;
};
constexpr Language kLanguages[] = {
    {"english", "american", "en-US", "US English"},
    {"english", "british", "en-GB", "British English"},
    {"english", "scottish", "en-GB", "Scottish English"},
    {"english", "", "en", "English"},
    {"catalan", "", "ca", "Catalan"},
    {"czech", "", "cs", "Czech"},
    {"finnish", "", "fi", "Finnish"},
    {"french", "", "fr", "French"},
    {"german", "", "de", "German"},
    {"hindi", "", "hi", "Hindi"},
    {"italian", "", "it", "Italian"},
    {"japanese", "", "ja", "Japanese"},
    {"marathi", "", "mr", "Marathi"},
    {"polish", "", "pl", "Polish"},
    {"russian", "", "ru", "Russian"},
    {"spanish", "", "es", "Spanish"},
    {"telugu", "", "te", "Telugu"},
    {"welsh", "", "cy", "Welsh"},
};

const Language* languageOf(std::string_view name, std::string_view dialect) {
  for (const Language& l : kLanguages)
    if (l.festival == name && (l.dialect.empty() || l.dialect == dialect)) return &l;
  return nullptr;
}

// How a voice reaches the requested speed and pitch, known once it is
// loaded, from the synthesis method it selects.
enum class Controls {
  // HTS voices: the HTS engine's own speed (-r); the pitch through libsonic,
  // since Festival 2.5's HTS module does not pass the half-tone shift (-fm)
  // on to the engine.
  kHts,
  kTargets,  // diphone voices: Duration_Stretch, and their F0 targets scaled
  kSamples,  // unit selection (clunits): both through libsonic
};

struct FestivalVoice {
  std::string key;  // Festival's name of the voice
  wire::SpeechVoice record;
  bool loaded = false;
  Controls controls = Controls::kSamples;
  LISP htsParams = NIL;       // the voice's own hts_engine_params
  LISP analysisHooks = NIL;   // the voice's own after_analysis_hooks
  double durationStretch = 1.0;
  FestivalCoding coding = FestivalCoding::kUtf8;
  // kRenderingState's values once the voice was selected, for those bound.
  std::vector<std::pair<const char*, LISP>> renderingState;
  FestivalLetters letters;  // what its letter-to-sound rules cover
  bool protectedFromGc = false;
};

std::string lispString(LISP x) {
  if (x == NIL) return {};
  return get_c_string(x);
}

// Runs `body`, which calls into Festival, with Festival's errors caught:
// they longjmp back here instead of ending the process. False when one did.
template <typename Body>
bool guarded(Body&& body) {
  jmp_buf* const outer = est_errjmp;
  const long outerOk = errjmp_ok;
  jmp_buf here;
  est_errjmp = &here;
  errjmp_ok = 1;
  volatile bool ok = false;
  if (setjmp(here) == 0) {
    body();
    ok = true;
  }
  est_errjmp = outer;
  errjmp_ok = outerOk;
  return ok;
}

// The value of `feature` in a voice description, ((language english) ...).
std::string described(LISP description, const char* feature) {
  for (LISP l = description; CONSP(l); l = cdr(l)) {
    LISP entry = car(l);
    if (CONSP(entry) && SYMBOLP(car(entry)) && std::strcmp(get_c_string(car(entry)), feature) == 0 &&
        CONSP(cdr(entry)) && !CONSP(car(cdr(entry))))
      return lispString(car(cdr(entry)));
  }
  return {};
}

// The first (FEATURE X) anywhere in `form`.
std::string featureIn(LISP form, const char* feature) {
  if (!CONSP(form)) return {};
  if (SYMBOLP(car(form)) && std::strcmp(get_c_string(car(form)), feature) == 0 && CONSP(cdr(form)) &&
      !CONSP(car(cdr(form))))
    return lispString(car(cdr(form)));
  for (LISP l = form; CONSP(l); l = cdr(l)) {
    std::string g = featureIn(car(l), feature);
    if (!g.empty()) return g;
  }
  return {};
}

// What voice `key` in folder `dir` declares of `feature`: in the description
// Festival's voice search recorded (proclaim_voice), else in a declaration of
// the voice's own (the Czech voices' czech-proclaim-voice, which that search
// does not read), read, not evaluated, from its definition file.
std::string declared(const std::string& key, const std::string& dir, const char* feature) {
  LISP entry = assq(rintern(key.c_str()), siod_get_lval("Voice_descriptions", nullptr));
  std::string value = described(CONSP(entry) && CONSP(cdr(entry)) ? car(cdr(entry)) : NIL, feature);
  if (!value.empty()) return value;
  LISP forms = NIL;
  guarded([&] { forms = vload((dir + "festvox/" + key + ".scm").c_str(), 1); });
  for (LISP f = forms; CONSP(f) && value.empty(); f = cdr(f)) {
    LISP form = car(f);
    if (CONSP(form) && SYMBOLP(car(form)) && std::strstr(get_c_string(car(form)), "proclaim") != nullptr)
      value = featureIn(cdr(form), feature);
  }
  return value;
}

// The folder Festival found voice `key` in, or "".
std::string locationOf(const std::string& key) {
  LISP entry = assq(rintern(key.c_str()), siod_get_lval("voice-locations", nullptr));
  return CONSP(entry) ? lispString(cdr(entry)) : std::string();
}

// Festival keeps its voices as <voice path>/<language>/<voice>/.
std::string folderLanguage(const std::string& dir) {
  std::string parent = dir;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.find_last_of('/');
  parent.erase(slash == std::string::npos ? 0 : slash);
  return parent.substr(parent.find_last_of('/') + 1);
}

// The character set of voice `key`: the one it declares, else that of the
// Finnish and Italian voices' lexicons, which declare none, else UTF-8.
FestivalCoding codingOf(const std::string& key) {
  const std::string dir = locationOf(key);
  const std::string coding = declared(key, dir, "coding");
  if (!coding.empty()) return festivalCoding(coding);
  std::string language = declared(key, dir, "language");
  if (language.empty()) language = folderLanguage(dir);
  return language == "finnish" || language == "italian" ? FestivalCoding::kLatin1 : FestivalCoding::kUtf8;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The speaker's name in a Festival voice name: what is left of it, last,
// once the names of synthesis methods and recordings are taken away
// (cmu_us_slt_arctic_hts -> Slt, upc_ca_ona_hts -> Ona, czech_dita -> Dita).
std::string speakerOf(const std::string& key) {
  static constexpr std::string_view kMethodWords[] = {"hts", "diphone", "clunits", "arctic", "cg",
                                                      "multisyn", "ldom"};
  std::string speaker;
  std::size_t from = 0;
  while (from <= key.size()) {
    std::size_t to = key.find('_', from);
    if (to == std::string::npos) to = key.size();
    std::string_view word(key.data() + from, to - from);
    if (!word.empty() && std::find(std::begin(kMethodWords), std::end(kMethodWords), word) == std::end(kMethodWords))
      speaker = word;
    from = to + 1;
  }
  for (std::size_t i = 0; i < speaker.size(); ++i) {
    const char c = speaker[i];
    speaker[i] = static_cast<char>(i == 0 ? (c >= 'a' && c <= 'z' ? c - 32 : c) : (c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return speaker;
}

// The signal dispositions of the worker, kept across Festival's calls. The
// calls the engine makes were seen to install no handler, but Festival's
// interpreter has handlers of its own for its read-eval-print loop, and the
// worker's bounds depend on its own (SIGXCPU): whatever Festival sets is
// undone before the worker goes on.
class SignalDispositions {
 public:
  SignalDispositions() {
    for (int s = 1; s < NSIG; ++s) saved_[s] = ::sigaction(s, nullptr, &actions_[s]) == 0;
  }
  ~SignalDispositions() {
    for (int s = 1; s < NSIG; ++s) {
      if (!saved_[s]) continue;
      struct sigaction now;
      if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler != actions_[s].sa_handler)
        ::sigaction(s, &actions_[s], nullptr);
    }
  }

 private:
  struct sigaction actions_[NSIG];
  bool saved_[NSIG] = {};
};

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

// In the voice's holder: arms its own CPU deadline `seconds` from now (none
// when negative). The holder's CPU time adds up over all its renderings, so
// each one's deadline counts from what the holder has used before it.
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

// Forks a child that dies with the worker, as the worker dies with the
// service (the parent-death signal is not inherited across fork). Returns
// as fork() does.
pid_t forkChild() {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
  }
  return child;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

LISP call(const char* function, LISP args = NIL) { return leval(cons(rintern(function), args), NIL); }

// The F0 factor of the rendering under way, for scaleTargets.
double gTargetScale = 1.0;

// (zo.scale_targets UTT): multiplies the F0 of every target of UTT by
// gTargetScale. Run from after_analysis_hooks, once the targets are made
// and before the diphones are joined to them.
// A target is never raised above kHighestTargetHz: Festival's diphone
// synthesis fails the whole utterance on F0 much higher (czech_krb, whose
// own F0 is about 250 Hz, failed at twice it).
constexpr float kHighestTargetHz = 500.0f;

LISP scaleTargets(LISP lutt) {
  EST_Utterance* u = get_c_utt(lutt);
  if (gTargetScale == 1.0 || !u->relation_present("Target")) return lutt;
  auto scaled = [](float f0) {
    const float to = static_cast<float>(f0 * gTargetScale);
    if (to > kHighestTargetHz && to > f0) return std::max(f0, kHighestTargetHz);
    return to;
  };
  for (EST_Item* t = u->relation("Target")->head(); t != nullptr; t = inext(t)) {
    if (t->f_present("f0")) t->set("f0", scaled(t->F("f0")));
    for (EST_Item* d = idown(t); d != nullptr; d = inext(d))
      if (d->f_present("f0")) d->set("f0", scaled(d->F("f0")));
  }
  return lutt;
}

// Every symbol a rule of a letter-to-sound ruleset rewrites (what stands
// between its brackets, a set named there as its members), of every ruleset
// defined in this process, and Festival's own definition of rulesets.
std::vector<std::string> gRuleLetters;
LISP gDefineRuleset = NIL;

std::optional<std::string> symbolName(LISP x) {
  if (x == NIL || !(SYMBOLP(x) || TYPEP(x, tc_string))) return std::nullopt;
  return std::string(get_c_string(x));
}

// (lts.ruleset NAME SETS RULES), which Festival evaluates from its voices'
// own files: records what the rules rewrite, then defines the ruleset as
// Festival does. Reads the forms, evaluates none of them.
LISP recordRuleset(LISP args, LISP env) {
  LISP sets = CONSP(args) && CONSP(cdr(args)) ? car(cdr(args)) : NIL;
  LISP rules = CONSP(args) && CONSP(cdr(args)) && CONSP(cdr(cdr(args))) ? car(cdr(cdr(args))) : NIL;
  for (LISP r = rules; CONSP(r); r = cdr(r)) {
    bool inside = false;
    for (LISP x = car(r); CONSP(x); x = cdr(x)) {
      const std::optional<std::string> name = symbolName(car(x));
      if (!name) continue;
      if (!inside) {
        inside = *name == "[";
        continue;
      }
      if (*name == "]") break;
      LISP set = NIL;
      for (LISP l = sets; CONSP(l) && set == NIL; l = cdr(l))
        if (CONSP(car(l)) && symbolName(car(car(l))) == name) set = cdr(car(l));
      if (set == NIL) gRuleLetters.push_back(*name);
      for (LISP m = set; CONSP(m); m = cdr(m))
        if (std::optional<std::string> member = symbolName(car(m))) gRuleLetters.push_back(*member);
    }
  }
  return leval(cons(gDefineRuleset, args), env);
}

// Token features naming the token's bytes in the text, for word marks.
constexpr const char* kTextBegin = "zo_text_begin";
constexpr const char* kTextEnd = "zo_text_end";

// The end of the segment before the first segment of `word`, in seconds.
std::optional<float> wordStart(EST_Item* word) {
  EST_Item* structure = as(word, "SylStructure");
  EST_Item* firstSegment = structure ? idown(idown(structure)) : nullptr;
  if (firstSegment == nullptr) return std::nullopt;
  EST_Item* before = iprev(as(firstSegment, "Segment"));
  return before ? before->F("end") : 0.0f;
}

std::optional<float> wordEnd(EST_Item* word) {
  EST_Item* structure = as(word, "SylStructure");
  EST_Item* lastSyllable = structure ? last(idown(structure)) : nullptr;
  EST_Item* lastSegment = lastSyllable ? last(idown(lastSyllable)) : nullptr;
  if (lastSegment == nullptr) return std::nullopt;
  return lastSegment->F("end");
}

class FestivalEngine final : public SpeechEngine {
 public:
  const char* name() const override { return "festival"; }

  // The slowest accepted texts (2,000 letters spelled out one by one, read at
  // half speed by the HTS voice: 17 minutes of audio) took 40 ms per code
  // point; numbers 20 ms, and the diphone and clunits voices under 2 ms.
  double cpuSecondsPerCodePoint() const override { return 0.2; }

  const std::vector<wire::SpeechVoice>& voices() override {
    if (!listed_) list();
    return records_;
  }

  bool speak(const std::string& key, const std::string& text, const SpeakSettings& settings,
             AudioSink& sink) override {
    SpeakRange whole;
    return speakRange(key, text, settings, sink, whole);
  }

  // Festival's voices leave settings of their own in its one interpreter
  // (the Italian voices redefine how every utterance is analysed; after the
  // Russian one, the Hindi voice failed, and after an Italian one it
  // aborted). So a voice is loaded in a child process of the worker, its
  // holder, forked from the interpreter as Festival's own start-up leaves
  // it; the worker keeps no voice's state. The holder renders that voice's
  // texts one after another, each request and report on a socket of its own,
  // each rendering's audio on the worker's socket, and undoes each
  // rendering's settings after it. A rendering of another voice ends the
  // holder first and starts one for that voice: a worker holds one voice at
  // most, and its footprint is its own and its holder's. A holder that
  // crashes or fails a rendering ends, and so does that rendering.
  bool speakRange(const std::string& key, const std::string& text, const SpeakSettings& settings,
                  AudioSink& sink, SpeakRange& range) override {
    if (!listed_) list();
    FestivalVoice* voice = nullptr;
    for (FestivalVoice& v : voices_)
      if (v.key == key) voice = &v;
    if (voice == nullptr || !ready()) return false;
    if (holder_.voice != voice || holder_.sinkFd != sink.descriptor()) {
      endHolder();
      if (!startHolder(*voice, sink.descriptor())) return false;
    }
    HolderRequest request{text, settings.speedFactor, settings.pitchMultiplier, range.begin, range.end,
                          range.marks != nullptr, cpuSecondsLeft(), sink.outputRate()};
    wire::protocol::Frame reply;
    if (!wire::protocol::writeFrame(holder_.fd, kHolderRender, request.encode()) || !wire::protocol::readFrame(holder_.fd, reply) ||
        reply.type != kHolderReport) {
      endHolder();
      return false;
    }
    // u32 ok, u32 spoken begin, u32 spoken end, then the marks.
    const std::string& report = reply.payload;
    std::uint32_t fields[3] = {0, 0, 0};
    if (report.size() >= sizeof fields) std::memcpy(fields, report.data(), sizeof fields);
    std::optional<std::vector<wire::protocol::Mark>> marks;
    if (report.size() >= sizeof fields) marks = wire::protocol::decodeMarks(std::string_view(report).substr(sizeof fields));
    if (fields[0] != 1 || !marks) {
      endHolder();
      return false;
    }
    range.spokenBegin = fields[1];
    range.spokenEnd = fields[2];
    if (range.marks != nullptr) range.marks->insert(range.marks->end(), marks->begin(), marks->end());
    return true;
  }

  ~FestivalEngine() override { endHolder(); }

 private:
  // The frames between the worker and its holder.
  static constexpr std::uint32_t kHolderRender = 1;
  static constexpr std::uint32_t kHolderReport = 2;

  // One rendering as the worker asks it of the holder.
  struct HolderRequest {
    std::string text;
    double speed = 1.0, pitch = 1.0;
    std::uint64_t begin = 0, end = 0;
    bool marks = false;
    double cpuSeconds = -1.0;  // the CPU time it may take; negative: no deadline
    std::uint32_t sampleRate = 0;  // of the audio (AudioSink's output rate)

    std::string encode() const {
      std::string out;
      auto put = [&out](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
      put(speed);
      put(pitch);
      put(begin);
      put(end);
      put(static_cast<std::uint32_t>(marks));
      put(cpuSeconds);
      put(sampleRate);
      out += text;
      return out;
    }

    static std::optional<HolderRequest> decode(std::string_view in) {
      HolderRequest r;
      std::uint32_t marks = 0;
      constexpr std::size_t kFixed =
          2 * sizeof(double) + 2 * sizeof(std::uint64_t) + sizeof marks + sizeof(double) + sizeof r.sampleRate;
      if (in.size() < kFixed) return std::nullopt;
      auto get = [&in](auto& v) {
        std::memcpy(&v, in.data(), sizeof v);
        in.remove_prefix(sizeof v);
      };
      get(r.speed);
      get(r.pitch);
      get(r.begin);
      get(r.end);
      get(marks);
      get(r.cpuSeconds);
      get(r.sampleRate);
      r.marks = marks != 0;
      r.text = std::string(in);
      return r;
    }
  };

  struct Holder {
    pid_t pid = -1;
    int fd = -1;       // the worker's end of the holder's socket
    int sinkFd = -1;   // where the holder's audio goes
    const FestivalVoice* voice = nullptr;
  };

  bool startHolder(FestivalVoice& voice, int sinkFd) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    const pid_t child = forkChild();
    if (child == 0) {
      ::close(fds[0]);
      hold(voice, fds[1], sinkFd);
    }
    ::close(fds[1]);
    if (child < 0) {
      ::close(fds[0]);
      return false;
    }
    holder_ = Holder{child, fds[0], sinkFd, &voice};
    return true;
  }

  // Kills and reaps the holder, if there is one.
  void endHolder() {
    if (holder_.pid <= 0) return;
    ::close(holder_.fd);
    ::kill(holder_.pid, SIGKILL);
    while (::waitpid(holder_.pid, nullptr, 0) < 0 && errno == EINTR) {}
    holder_ = Holder{};
  }

  // The holder's life: renders each request of the worker with `voice`
  // until the worker closes the socket or goes (the parent-death signal).
  // After each report, with the deadline lifted, it collects Festival's
  // garbage: the next rendering finds the heap swept, and the reply has not
  // waited for it.
  [[noreturn]] void hold(FestivalVoice& voice, int fd, int sinkFd) {
    wire::protocol::Frame frame;
    while (wire::protocol::readFrame(fd, frame)) {
      std::optional<HolderRequest> request = HolderRequest::decode(frame.payload);
      if (frame.type != kHolderRender || !request) ::_exit(1);
      armHolderDeadline(request->cpuSeconds);
      std::vector<wire::protocol::Mark> marks;
      SpeakRange range;
      range.begin = static_cast<std::size_t>(request->begin);
      range.end = static_cast<std::size_t>(request->end);
      range.marks = request->marks ? &marks : nullptr;
      AudioSink sink(sinkFd, request->sampleRate);
      bool ok = renderHere(voice, request->text, SpeakSettings{request->speed, request->pitch}, sink, range);
      sink.finish();
      ok = ok && sink.ok();
      startWordsAtTheirSound(marks, sink);
      sink.scaleMarks(marks);
      armHolderDeadline(-1.0);
      std::string report;
      for (std::uint32_t v : {static_cast<std::uint32_t>(ok), static_cast<std::uint32_t>(range.spokenBegin),
                              static_cast<std::uint32_t>(range.spokenEnd)})
        report.append(reinterpret_cast<const char*>(&v), sizeof v);
      report += wire::protocol::encodeMarks(marks);
      if (!wire::protocol::writeFrame(fd, kHolderReport, report) || !ok) ::_exit(1);
      SignalDispositions keep;
      guarded([] { user_gc(cons(NIL, NIL)); });
    }
    ::_exit(0);
  }

  // Renders in this process, as speakRange describes.
  bool renderHere(FestivalVoice& entry, const std::string& text, const SpeakSettings& settings, AudioSink& sink,
                  SpeakRange& range) {
    FestivalVoice* voice = &entry;
    if (!selected(*voice)) return false;

    SignalDispositions keep;
    applySettings(*voice, settings);
    const float samplePitch = voice->controls != Controls::kTargets ? static_cast<float>(settings.pitchMultiplier) : 1.0f;
    const float sampleSpeed = voice->controls == Controls::kSamples ? static_cast<float>(settings.speedFactor) : 1.0f;
    SampleOutput output(sink, samplePitch, sampleSpeed);

    // Festival's tts reads a file this way: its tokenizer with the voice's
    // settings, and the wagon tree eou_tree asked at every token whether the
    // token before it ended an utterance. It gets the text in the voice's
    // character set and within bounds (festivalText); where its tokens lie is
    // told in the offsets of the text the engine was given. A letter its
    // letter-to-sound rules do not cover, which would fail the whole text,
    // is given as one they cover, or left out.
    const FestivalText shaped = festivalText(text, voice->coding, voice->letters);
    EST_TokenStream ts;
    ts.open_string(EST_String(shaped.bytes.c_str()));
    tokenizer(ts);
    LISP eouTree = siod_get_lval("eou_tree", nullptr);
    RangeCursor cursor(range, text.size());
    std::optional<Marks> marks;
    if (range.marks != nullptr) marks.emplace(*range.marks, sampleSpeed);
    bool ok = true, first = true;
    LISP pending = NIL;  // the utterance being gathered
    gc_protect(&pending);
    std::size_t words = 0;  // of the utterance being gathered (festivalWords)
    while (ok && !ts.eof()) {
      EST_Token token = ts.get();
      if (token.string() == "" && token.prepunctuation() == "" && token.punctuation() == "") continue;
      if (pending == NIL) {
        pending = new_token_utt();
        words = 0;
      }
      EST_Utterance* u = get_c_utt(pending);
      EST_Item* item = add_token(u, token);
      const auto at = static_cast<std::size_t>(token.filepos());
      const int begin = static_cast<int>(shaped.origin(at));
      const int end = static_cast<int>(shaped.origin(at + static_cast<std::size_t>(token.prepunctuation().length() +
                                                                                   token.string().length() +
                                                                                   token.punctuation().length())));
      item->set(kTextBegin, begin);
      item->set(kTextEnd, end);
      const std::size_t tokenWords = festivalWords(std::string_view(token.string().str()));
      words += tokenWords;
      EST_Item* before = iprev(item);
      bool ends = false, sentence = false;
      if (before != nullptr) {
        if (eouTree != NIL) guarded([&] { sentence = wagon_predict(before, eouTree) == 1; });
        // Past the bound, the utterance ends before this token: after a
        // phrase (a comma, a colon) once it is three quarters full, else here.
        const std::string punctuation(before->S("punc", "").str());
        const bool afterPhrase = punctuation.find_first_of(",;:") != std::string::npos;
        ends = sentence || words > kMaxFestivalUtteranceWords ||
               (afterPhrase && words - tokenWords >= kMaxFestivalUtteranceWords / 4 * 3);
      }
      if (!ends) continue;
      // The utterance ended before this token, which starts the next one.
      remove_item(item, "Token");
      if (cursor.speaking()) ok = synthesize(pending, first, output, marks ? &*marks : nullptr);
      first = false;
      pending = new_token_utt();
      words = tokenWords;
      EST_Item* moved = add_token(get_c_utt(pending), token);
      moved->set(kTextBegin, begin);
      moved->set(kTextEnd, end);
      if (sentence && cursor.sentenceStarts(static_cast<std::size_t>(begin))) {
        pending = NIL;
        break;
      }
    }
    if (ok && pending != NIL && cursor.speaking()) ok = synthesize(pending, first, output, marks ? &*marks : nullptr);
    pending = NIL;
    gc_unprotect(&pending);
    cursor.finish();
    output.finish();
    restoreSettings(*voice);
    // No collection of the garbage here: a full collection (some 9 ms over
    // the whole heap) would only delay the answer; the holder collects once
    // the report has gone.
    return ok;
  }

  // The word and sentence marks of a rendering, one utterance after another.
  class Marks {
   public:
    Marks(std::vector<wire::protocol::Mark>& marks, float speed) : marks_(marks), speed_(speed) {}

    // `trimmed` samples were cut from the front of the utterance's wave of
    // `rate`, and `kept` were handed on (before any change of speed).
    void add(EST_Utterance* u, std::uint32_t rate, std::size_t trimmed, std::size_t kept) {
      auto sampleAt = [&](float seconds) {
        const double at = emitted_ + (static_cast<double>(seconds) * rate - static_cast<double>(trimmed)) / speed_;
        return static_cast<std::uint64_t>(std::max(0.0, std::round(at)));
      };
      const auto begins = static_cast<std::uint64_t>(std::round(emitted_));
      bool sentence = true;
      if (u->relation_present("Word")) {
        for (EST_Item* word = u->relation("Word")->head(); word != nullptr; word = inext(word)) {
          EST_Item* token = parent(as(word, "Token"));
          std::optional<float> start = wordStart(word), end = wordEnd(word);
          if (token == nullptr || !start || !end || !token->f_present(kTextBegin)) continue;
          wire::protocol::Mark mark;
          mark.textBegin = static_cast<std::uint32_t>(token->I(kTextBegin));
          mark.textEnd = static_cast<std::uint32_t>(token->I(kTextEnd));
          mark.sampleBegin = sampleAt(*start);
          mark.sampleEnd = sampleAt(*end);
          if (sentence) {
            wire::protocol::Mark opening = mark;
            opening.kind = wire::protocol::kSentenceMark;
            opening.textEnd = opening.textBegin;
            opening.sampleBegin = begins;
            opening.sampleEnd = mark.sampleBegin;
            marks_.push_back(opening);
            sentence = false;
          }
          marks_.push_back(mark);
        }
      }
      emitted_ += static_cast<double>(kept) / speed_;
    }

   private:
    std::vector<wire::protocol::Mark>& marks_;
    float speed_;
    double emitted_ = 0;
  };

  // Starts Festival: the interpreter, then only the Scheme files that find
  // the voices. The rest of Festival's Scheme is read when a voice first
  // speaks (ready()).
  bool started(int heapCells = kHeapCells) {
    if (startTried_) return started_;
    startTried_ = true;
    SignalDispositions keep;
    festival_initialize(0, heapCells);
    init_subr_1("zo.scale_targets", scaleTargets, "(zo.scale_targets UTT)\n  Scale the F0 targets of UTT.");
    // Before any voice's rules are read: what they cover is known from the
    // rules themselves, never by trying a request's letters on them. Only the
    // value of Festival's name changes: defining a built-in anew under it
    // leaves Festival's description of the old one to the collector, which
    // frees it though it is no string of the heap (the worker aborted).
    gDefineRuleset = symbol_value(rintern("lts.ruleset"), NIL);
    if (gDefineRuleset != NIL) {
      setvar(rintern("zo.lts.ruleset"), gDefineRuleset, NIL);
      init_fsubr("zo.record_ruleset", recordRuleset,
                 "(zo.record_ruleset NAME SETS RULES)\n  Define a letter-to-sound ruleset.");
      setvar(rintern("lts.ruleset"), symbol_value(rintern("zo.record_ruleset"), NIL), NIL);
    }
    started_ = guarded([] {
      call("load", cons(call("path-append", cons(siod_get_lval("datadir", nullptr), cons(strintern("siod.scm"), NIL))),
                        NIL));
      if (const char* path = std::getenv("ZO_FESTIVAL_VOICE_PATH"))
        setvar(rintern("voice-path"), cons(strintern(path), NIL), NIL);
      call("require", cons(quote(rintern("voices")), NIL));
    });
    return started_;
  }

  // The rest of Festival's Scheme: text analysis, lexicons, synthesis.
  bool ready() {
    if (!started()) return false;
    if (readyTried_) return ready_;
    readyTried_ = true;
    ready_ = guarded([] {
      for (const char* file : {"cstr", "festival", "module_description", "synthesis", "intonation", "duration",
                               "lexicons", "pauses", "pos", "phrase", "postlex", "languages", "token", "tts"})
        call("require", cons(quote(rintern(file)), NIL));
      // Festival's own start-up ends by selecting its default voice, and
      // some voices build on what that leaves set (the Indian voices on its
      // Int_Method, without which they crash).
      LISP defaultVoice = siod_get_lval("voice_default", nullptr);
      if (defaultVoice != NIL) leval(cons(defaultVoice, NIL), NIL);
    });
    return ready_;
  }

  // The catalogue is read in a child process with a heap of its own, small
  // enough to start in a few milliseconds: the worker that lists the voices
  // at the service's start pays nothing for the heap that speaking needs, and
  // keeps no trace of the listing.
  void prepareVoices() override {
    if (listed_ || lister_ > 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t child = forkChild();
    if (child == 0) {
      ::close(fds[0]);
      ::_exit(writeAll(fds[1], wire::protocol::encodeVoices(listHere())) ? 0 : 1);
    }
    ::close(fds[1]);
    if (child < 0) {
      ::close(fds[0]);
      return;
    }
    lister_ = child;
    listing_ = fds[0];
  }

  void list() {
    prepareVoices();
    listed_ = true;
    if (lister_ <= 0) return;
    const std::string payload = readAll(listing_);
    ::close(listing_);
    int status = 0;
    while (::waitpid(lister_, &status, 0) < 0 && errno == EINTR) {}
    lister_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
    std::optional<std::vector<wire::SpeechVoice>> listed = wire::protocol::decodeVoices(payload);
    if (!listed) return;
    for (wire::SpeechVoice& record : *listed) {
      FestivalVoice v;
      v.key = record.identifier.substr(std::strlen("festival:"));
      v.record = std::move(record);
      voices_.push_back(std::move(v));
    }
    for (const FestivalVoice& v : voices_) records_.push_back(v.record);
  }

  // The voices as Festival describes them, read in this process.
  std::vector<wire::SpeechVoice> listHere() {
    std::vector<wire::SpeechVoice> records;
    if (!started(kListingHeapCells)) return records;
    SignalDispositions keep;
    LISP locations = siod_get_lval("voice-locations", nullptr);
    LISP descriptions = siod_get_lval("Voice_descriptions", nullptr);
    for (LISP l = locations; CONSP(l); l = cdr(l)) {
      if (!CONSP(car(l))) continue;
      const std::string key = lispString(car(car(l)));
      const std::string dir = lispString(cdr(car(l)));
      if (key.empty() ||
          std::find(std::begin(kListedByAnotherEngine), std::end(kListedByAnotherEngine), key) !=
              std::end(kListedByAnotherEngine))
        continue;
      LISP entry = assq(rintern(key.c_str()), descriptions);
      LISP description = CONSP(entry) && CONSP(cdr(entry)) ? car(cdr(entry)) : NIL;
      std::string language = described(description, "language");
      const std::string gender = declared(key, dir, "gender");
      if (language.empty()) language = folderLanguage(dir);
      const Language* lang = languageOf(language, described(description, "dialect"));
      if (lang == nullptr) continue;  // a language the catalogue cannot tag
      wire::SpeechVoice v;
      v.identifier = "festival:" + key;
      v.language = canonicalLanguageTag(lang->tag);
      v.gender = gender == "female" ? wire::kGenderFemale : gender == "male" ? wire::kGenderMale : wire::kGenderUnspecified;
      // Festival's HTS voices keep their models in hts/; its other voices are
      // recordings (diphones, units), at 16 kHz or more in Debian's packages.
      const bool hts = isDirectory(dir + "hts");
      v.quality = hts ? wire::kQualityPremium : wire::kQualityEnhanced;
      v.name = speakerOf(key) + ", " + std::string(lang->display);
      if (v.gender != wire::kGenderUnspecified) v.name += v.gender == wire::kGenderFemale ? " female" : " male";
      if (hts) v.name += " (HTS)";
      records.push_back(std::move(v));
    }
    // English first, then by language; Festival's order within one.
    std::stable_sort(records.begin(), records.end(), [](const wire::SpeechVoice& a, const wire::SpeechVoice& b) {
      const bool ae = a.language.compare(0, 2, "en") == 0, be = b.language.compare(0, 2, "en") == 0;
      if (ae != be) return ae;
      return a.language < b.language;
    });
    return records;
  }

  // Makes `voice` Festival's current voice, loading it the first time.
  bool selected(FestivalVoice& voice) {
    if (current_ == &voice) return true;
    if (!ready()) return false;
    SignalDispositions keep;
    current_ = nullptr;
    // The key is one of the listed names, never text of a request.
    const std::string function = "voice_" + voice.key;
    if (!guarded([&] { call(function.c_str()); })) return false;
    current_ = &voice;
    if (!voice.loaded) {
      voice.loaded = true;
      const std::string method = lispString(ft_get_param("Synth_Method"));
      voice.controls = method == "HTS" ? Controls::kHts
                       : (method == "UniSyn" || method == "diphone") ? Controls::kTargets
                                                                     : Controls::kSamples;
      LISP stretch = ft_get_param("Duration_Stretch");
      voice.durationStretch = FLONUMP(stretch) ? FLONM(stretch) : 1.0;
      voice.coding = codingOf(voice.key);
      voice.letters = FestivalLetters(gRuleLetters, voice.coding);
    }
    // Kept for each rendering to build on, and to restore.
    voice.htsParams = siod_get_lval("hts_engine_params", nullptr);
    voice.analysisHooks = siod_get_lval("after_analysis_hooks", nullptr);
    if (!voice.protectedFromGc) {
      gc_protect(&voice.htsParams);
      gc_protect(&voice.analysisHooks);
      for (const char* name : kRenderingState) {
        LISP symbol = rintern(name);
        if (symbol_boundp(symbol, NIL) != NIL) voice.renderingState.emplace_back(name, symbol_value(symbol, NIL));
      }
      // Protected once the vector is whole: gc_protect keeps the addresses.
      for (auto& [name, value] : voice.renderingState) gc_protect(&value);
      voice.protectedFromGc = true;
    }
    return true;
  }

  void applySettings(FestivalVoice& voice, const SpeakSettings& settings) {
    gTargetScale = 1.0;
    std::srand(kRandomSeed);
    guarded([&] {
      switch (voice.controls) {
        case Controls::kHts: {
          // -r divides the durations.
          LISP extra = cons(cons(strintern("-r"), cons(flocons(settings.speedFactor), NIL)), NIL);
          setvar(rintern("hts_engine_params"), append(copy_list(voice.htsParams), extra), NIL);
          break;
        }
        case Controls::kTargets: {
          call("Parameter.set", cons(quote(rintern("Duration_Stretch")),
                                     cons(flocons(voice.durationStretch / settings.speedFactor), NIL)));
          gTargetScale = settings.pitchMultiplier;
          LISP hooks = voice.analysisHooks;
          if (hooks != NIL && !CONSP(hooks)) hooks = cons(hooks, NIL);
          setvar(rintern("after_analysis_hooks"), append(copy_list(hooks), cons(symbol_value(rintern("zo.scale_targets"), NIL), NIL)),
                 NIL);
          break;
        }
        case Controls::kSamples:
          break;
      }
    });
  }

  // Gives Festival back the voice's own settings, so that the next voice
  // selected finds nothing of this rendering's.
  void restoreSettings(FestivalVoice& voice) {
    gTargetScale = 1.0;
    guarded([&] {
      for (const auto& [name, value] : voice.renderingState) setvar(rintern(name), value, NIL);
      switch (voice.controls) {
        case Controls::kHts:
          setvar(rintern("hts_engine_params"), voice.htsParams, NIL);
          break;
        case Controls::kTargets:
          call("Parameter.set", cons(quote(rintern("Duration_Stretch")), cons(flocons(voice.durationStretch), NIL)));
          setvar(rintern("after_analysis_hooks"), voice.analysisHooks, NIL);
          break;
        case Controls::kSamples:
          break;
      }
    });
  }

  // The voice's tokenizer settings, as Festival's Text module reads them.
  static void tokenizer(EST_TokenStream& ts) {
    auto setting = [](const char* name, const EST_String& fallback) {
      LISP value = siod_get_lval(name, nullptr);
      return value == NIL ? fallback : EST_String(get_c_string(value));
    };
    ts.set_WhiteSpaceChars(setting("token.whitespace", EST_Token_Default_WhiteSpaceChars));
    ts.set_PunctuationSymbols(setting("token.punctuation", EST_Token_Default_PunctuationSymbols));
    ts.set_PrePunctuationSymbols(setting("token.prepunctuation", EST_Token_Default_PrePunctuationSymbols));
    ts.set_SingleCharSymbols(setting("token.singlecharsymbols", EST_Token_Default_SingleCharSymbols));
  }

  // Synthesises one utterance of tokens and hands its samples on. Every
  // utterance but the text's first loses its leading pause, which the one
  // before already ends with.
  bool synthesize(LISP lutt, bool first, SampleOutput& output, Marks* marks) {
    if (get_c_utt(lutt)->relation("Token")->length() == 0) return true;
    bool ok = guarded([&] { call("utt.synth", cons(quote(lutt), NIL)); });
    if (!ok) return false;
    EST_Utterance* u = get_c_utt(lutt);
    if (!u->relation_present("Wave") || u->relation("Wave")->head() == nullptr) return false;
    EST_Wave* w = wave(u->relation("Wave")->head()->f("wave"));
    if (w == nullptr) return false;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(w->num_samples()));
    for (int i = 0; i < w->num_samples(); ++i) samples[static_cast<std::size_t>(i)] = w->a_no_check(i, 0);
    const auto rate = static_cast<std::uint32_t>(w->sample_rate());
    std::size_t trimmed = 0;
    if (!first && !samples.empty()) {
      std::optional<float> lead;
      if (u->relation_present("Word") && u->relation("Word")->head() != nullptr)
        lead = wordStart(u->relation("Word")->head());
      trimmed = lead ? cutLead(samples, rate, static_cast<std::size_t>(std::max(0.0f, *lead) * static_cast<float>(rate)))
                     : trimLeadingSilence(samples, rate);
    }
    if (marks != nullptr) marks->add(u, rate, trimmed, samples.size());
    output.append(samples, rate);
    return true;
  }

  std::vector<FestivalVoice> voices_;
  std::vector<wire::SpeechVoice> records_;
  FestivalVoice* current_ = nullptr;
  bool listed_ = false;
  Holder holder_;
  pid_t lister_ = -1;  // the process reading the catalogue, and its pipe
  int listing_ = -1;
  bool startTried_ = false, started_ = false;
  bool readyTried_ = false, ready_ = false;
};

}  // namespace

std::unique_ptr<SpeechEngine> makeFestivalEngine() { return std::make_unique<FestivalEngine>(); }

}  // namespace zo::worker
