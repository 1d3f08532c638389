#include "platform/worker/festival_engine.h"

// First: the names the Festival headers use must be those of the archives.
#include "platform/worker/festival_symbols.h"

#include <festival/festival.h>
#include <festival/text.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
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

#include "platform/piece_shape.h"
#include "platform/worker/language_tag.h"
#include "platform/worker/range_cursor.h"
#include "platform/worker/sample_output.h"

namespace zo::platform::worker {

namespace {

// The Scheme heap, in cells of 24 bytes, all of them written when Festival
// starts (48 MB, some 50 ms). The Russian voice's lexicon alone does not load
// in 700,000 cells, and all of Debian's voices loaded in one worker need
// more than 1,000,000.
constexpr int kHeapCells = 2000000;

// The heap of the process that lists the voices, which loads none: twice
// what listing Debian's voices was seen to need.
constexpr int kListingHeapCells = 100000;

// Festival's kal_diphone is the recording flite ships as cmu_us_kal16: the
// catalogue lists it once, as flite's.
constexpr std::string_view kListedByAnotherEngine[] = {"kal_diphone"};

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
  kHts,      // the HTS engine's own speed (-r) and half-tone shift (-fm)
  kTargets,  // diphone voices: Duration_Stretch, and their F0 targets scaled
  kSamples,  // unit selection (clunits): both through libsonic
};

struct FestivalVoice {
  std::string key;  // Festival's name of the voice
  SpeechVoice record;
  bool loaded = false;
  Controls controls = Controls::kSamples;
  LISP htsParams = NIL;       // the voice's own hts_engine_params
  LISP analysisHooks = NIL;   // the voice's own after_analysis_hooks
  double durationStretch = 1.0;
};

std::string lispString(LISP x) {
  if (x == NIL) return {};
  return get_c_string(x);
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

// The first (gender X) anywhere in `form`, for voices that declare
// themselves through a macro of their own (the Czech voices'
// czech-proclaim-voice), which Festival's voice search does not read.
std::string genderIn(LISP form) {
  if (!CONSP(form)) return {};
  if (SYMBOLP(car(form)) && std::strcmp(get_c_string(car(form)), "gender") == 0 && CONSP(cdr(form)) &&
      !CONSP(car(cdr(form))))
    return lispString(car(cdr(form)));
  for (LISP l = form; CONSP(l); l = cdr(l)) {
    std::string g = genderIn(car(l));
    if (!g.empty()) return g;
  }
  return {};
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

// The signal dispositions of the worker, kept across Festival's calls: its
// interpreter installs handlers of its own (SIGINT, SIGFPE), and the worker's
// bounds depend on its own (SIGXCPU).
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

LISP call(const char* function, LISP args = NIL) { return leval(cons(rintern(function), args), NIL); }

// The F0 factor of the rendering under way, for scaleTargets.
double gTargetScale = 1.0;

// (zo.scale_targets UTT): multiplies the F0 of every target of UTT by
// gTargetScale. Run from after_analysis_hooks, once the targets are made
// and before the diphones are joined to them.
LISP scaleTargets(LISP lutt) {
  EST_Utterance* u = get_c_utt(lutt);
  if (gTargetScale == 1.0 || !u->relation_present("Target")) return lutt;
  for (EST_Item* t = u->relation("Target")->head(); t != nullptr; t = inext(t)) {
    if (t->f_present("f0")) t->set("f0", t->F("f0") * gTargetScale);
    for (EST_Item* d = idown(t); d != nullptr; d = inext(d))
      if (d->f_present("f0")) d->set("f0", d->F("f0") * gTargetScale);
  }
  return lutt;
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

// The most tokens one utterance gathers before it ends whatever the
// end-of-utterance rule says: a sentence of ordinary words never comes near.
constexpr int kMaxUtteranceTokens = 400;

class FestivalEngine final : public SpeechEngine {
 public:
  const char* name() const override { return "festival"; }

  double cpuSecondsPerCodePoint() const override { return 0.2; }

  const std::vector<SpeechVoice>& voices() override {
    if (!listed_) list();
    return records_;
  }

  bool speak(const std::string& key, const std::string& text, const SpeakSettings& settings,
             AudioSink& sink) override {
    SpeakRange whole;
    return speakRange(key, text, settings, sink, whole);
  }

  bool speakRange(const std::string& key, const std::string& text, const SpeakSettings& settings,
                  AudioSink& sink, SpeakRange& range) override {
    if (!listed_) list();
    FestivalVoice* voice = nullptr;
    for (FestivalVoice& v : voices_)
      if (v.key == key) voice = &v;
    if (voice == nullptr || !selected(*voice)) return false;

    SignalDispositions keep;
    applySettings(*voice, settings);
    const float samplePitch = voice->controls == Controls::kSamples ? static_cast<float>(settings.pitchMultiplier) : 1.0f;
    const float sampleSpeed = voice->controls == Controls::kSamples ? static_cast<float>(settings.speedFactor) : 1.0f;
    SampleOutput output(sink, samplePitch, sampleSpeed);

    // Festival's tts reads a file this way: its tokenizer with the voice's
    // settings, and the wagon tree eou_tree asked at every token whether the
    // token before it ended an utterance.
    EST_TokenStream ts;
    ts.open_string(EST_String(text.c_str()));
    tokenizer(ts);
    LISP eouTree = siod_get_lval("eou_tree", nullptr);
    RangeCursor cursor(range, text.size());
    std::optional<Marks> marks;
    if (range.marks != nullptr) marks.emplace(*range.marks, sampleSpeed);
    bool ok = true, first = true;
    LISP pending = NIL;  // the utterance being gathered
    gc_protect(&pending);
    int count = 0;
    while (ok && !ts.eof()) {
      EST_Token token = ts.get();
      if (token.string() == "" && token.prepunctuation() == "" && token.punctuation() == "") continue;
      if (pending == NIL) {
        pending = new_token_utt();
        count = 0;
      }
      EST_Utterance* u = get_c_utt(pending);
      EST_Item* item = add_token(u, token);
      const int begin = token.filepos();
      item->set(kTextBegin, begin);
      item->set(kTextEnd, begin + static_cast<int>(token.prepunctuation().length() + token.string().length() +
                                                  token.punctuation().length()));
      ++count;
      EST_Item* before = iprev(item);
      bool ends = false;
      if (before != nullptr) {
        ends = count > kMaxUtteranceTokens;
        if (!ends && eouTree != NIL) guarded([&] { ends = wagon_predict(before, eouTree) == 1; });
      }
      if (!ends) continue;
      // The utterance ended before this token, which starts the next one.
      remove_item(item, "Token");
      if (cursor.speaking()) ok = synthesize(pending, first, output, marks ? &*marks : nullptr);
      first = false;
      pending = new_token_utt();
      count = 1;
      EST_Item* moved = add_token(get_c_utt(pending), token);
      moved->set(kTextBegin, begin);
      moved->set(kTextEnd, begin + static_cast<int>(token.prepunctuation().length() + token.string().length() +
                                                   token.punctuation().length()));
      if (cursor.sentenceStarts(static_cast<std::size_t>(begin))) {
        pending = NIL;
        break;
      }
    }
    if (ok && pending != NIL && cursor.speaking()) ok = synthesize(pending, first, output, marks ? &*marks : nullptr);
    pending = NIL;
    gc_unprotect(&pending);
    cursor.finish();
    output.finish();
    guarded([] { user_gc(NIL); });
    return ok;
  }

 private:
  // The word and sentence marks of a rendering, one utterance after another.
  class Marks {
   public:
    Marks(std::vector<protocol::Mark>& marks, float speed) : marks_(marks), speed_(speed) {}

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
          protocol::Mark mark;
          mark.textBegin = static_cast<std::uint32_t>(token->I(kTextBegin));
          mark.textEnd = static_cast<std::uint32_t>(token->I(kTextEnd));
          mark.sampleBegin = sampleAt(*start);
          mark.sampleEnd = sampleAt(*end);
          if (sentence) {
            protocol::Mark opening = mark;
            opening.kind = protocol::kSentenceMark;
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
    std::vector<protocol::Mark>& marks_;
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
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      const std::string payload = protocol::encodeVoices(listHere());
      for (std::size_t at = 0; at < payload.size();) {
        const ssize_t n = ::write(fds[1], payload.data() + at, payload.size() - at);
        if (n <= 0) ::_exit(1);
        at += static_cast<std::size_t>(n);
      }
      ::_exit(0);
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
    std::string payload;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(listing_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) payload.append(buffer, static_cast<std::size_t>(n));
    ::close(listing_);
    int status = 0;
    while (::waitpid(lister_, &status, 0) < 0 && errno == EINTR) {}
    lister_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
    std::optional<std::vector<SpeechVoice>> listed = protocol::decodeVoices(payload);
    if (!listed) return;
    for (SpeechVoice& record : *listed) {
      FestivalVoice v;
      v.key = record.identifier.substr(std::strlen("festival:"));
      v.record = std::move(record);
      voices_.push_back(std::move(v));
    }
    for (const FestivalVoice& v : voices_) records_.push_back(v.record);
  }

  // The voices as Festival describes them, read in this process.
  std::vector<SpeechVoice> listHere() {
    std::vector<SpeechVoice> records;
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
      std::string gender = described(description, "gender");
      if (language.empty()) {
        // Festival keeps its voices as <voice path>/<language>/<voice>/.
        std::string parentDir = dir;
        while (!parentDir.empty() && parentDir.back() == '/') parentDir.pop_back();
        parentDir.erase(parentDir.find_last_of('/') == std::string::npos ? 0 : parentDir.find_last_of('/'));
        language = parentDir.substr(parentDir.find_last_of('/') + 1);
      }
      if (gender.empty()) {
        // Read, not evaluated: the forms of the voice's own definition file.
        LISP forms = NIL;
        guarded([&] { forms = vload((dir + "festvox/" + key + ".scm").c_str(), 1); });
        for (LISP f = forms; CONSP(f) && gender.empty(); f = cdr(f)) {
          LISP form = car(f);
          if (CONSP(form) && SYMBOLP(car(form)) && std::strstr(get_c_string(car(form)), "proclaim") != nullptr)
            gender = genderIn(cdr(form));
        }
      }
      const Language* lang = languageOf(language, described(description, "dialect"));
      if (lang == nullptr) continue;  // a language the catalogue cannot tag
      SpeechVoice v;
      v.identifier = "festival:" + key;
      v.language = canonicalLanguageTag(lang->tag);
      v.gender = gender == "female" ? kGenderFemale : gender == "male" ? kGenderMale : kGenderUnspecified;
      // Festival's HTS voices keep their models in hts/; its other voices are
      // recordings (diphones, units), at 16 kHz or more in Debian's packages.
      const bool hts = isDirectory(dir + "hts");
      v.quality = hts ? kQualityPremium : kQualityEnhanced;
      v.name = speakerOf(key) + ", " + std::string(lang->display);
      if (v.gender != kGenderUnspecified) v.name += v.gender == kGenderFemale ? " female" : " male";
      if (hts) v.name += " (HTS)";
      records.push_back(std::move(v));
    }
    // English first, then by language; Festival's order within one.
    std::stable_sort(records.begin(), records.end(), [](const SpeechVoice& a, const SpeechVoice& b) {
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
    }
    // Kept for each rendering to build on.
    voice.htsParams = siod_get_lval("hts_engine_params", nullptr);
    voice.analysisHooks = siod_get_lval("after_analysis_hooks", nullptr);
    gc_protect(&voice.htsParams);
    gc_protect(&voice.analysisHooks);
    return true;
  }

  void applySettings(FestivalVoice& voice, const SpeakSettings& settings) {
    gTargetScale = 1.0;
    guarded([&] {
      switch (voice.controls) {
        case Controls::kHts: {
          // -r divides the durations, -fm adds half tones to the F0.
          LISP extra = cons(cons(strintern("-r"), cons(flocons(settings.speedFactor), NIL)),
                            cons(cons(strintern("-fm"), cons(flocons(12.0 * std::log2(settings.pitchMultiplier)), NIL)),
                                 NIL));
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
  std::vector<SpeechVoice> records_;
  FestivalVoice* current_ = nullptr;
  bool listed_ = false;
  pid_t lister_ = -1;  // the process reading the catalogue, and its pipe
  int listing_ = -1;
  bool startTried_ = false, started_ = false;
  bool readyTried_ = false, ready_ = false;
};

}  // namespace

std::unique_ptr<SpeechEngine> makeFestivalEngine() { return std::make_unique<FestivalEngine>(); }

}  // namespace zo::platform::worker
