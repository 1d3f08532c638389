// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "worker/festival/festival_catalogue.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "wire/worker_protocol.h"
#include "worker/festival/festival_scheme.h"
#include "worker/text/language_tag.h"

namespace zo::worker {

namespace {

// How long the worker waits on a lister that makes no progress (it stopped,
// or hangs without using the processor) before it lists no Festival voice.
constexpr std::chrono::milliseconds kListerStallLimit = std::chrono::seconds(5);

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

// The forms of a Scheme file, read and not evaluated, for guardedCall.
struct FileForms {
  const char* path;
  LISP forms;
};

void readForms(void* context) {
  auto* f = static_cast<FileForms*>(context);
  f->forms = vload(f->path, 1);
}

// What voice `key` in folder `dir` declares of `feature`: in the description
// Festival's voice search recorded (proclaim_voice), else in a declaration of
// the voice's own (the Czech voices' czech-proclaim-voice, which that search
// does not read), read, not evaluated, from its definition file.
std::string declared(const std::string& key, const std::string& dir, const char* feature) {
  LISP entry = assq(rintern(key.c_str()), siod_get_lval("Voice_descriptions", nullptr));
  std::string value = described(CONSP(entry) && CONSP(cdr(entry)) ? car(cdr(entry)) : NIL, feature);
  if (!value.empty()) return value;
  const std::string path = dir + "festvox/" + key + ".scm";
  FileForms file{path.c_str(), NIL};
  if (!guardedCall(readForms, &file)) file.forms = NIL;
  for (LISP f = file.forms; CONSP(f) && value.empty(); f = cdr(f)) {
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

// The voices as Festival describes them, read in this process.
std::vector<wire::SpeechVoice> catalogueHere() {
  std::vector<wire::SpeechVoice> records;
  if (!festivalStarted(kFestivalListingHeapCells)) return records;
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

}  // namespace

FestivalCoding festivalCodingOf(const std::string& key) {
  const std::string dir = locationOf(key);
  const std::string coding = declared(key, dir, "coding");
  if (!coding.empty()) return festivalCoding(coding);
  std::string language = declared(key, dir, "language");
  if (language.empty()) language = folderLanguage(dir);
  return language == "finnish" || language == "italian" ? FestivalCoding::kLatin1 : FestivalCoding::kUtf8;
}

void FestivalCatalogue::prepare() {
  if (read_ || lister_.running()) return;
  // {kVoices frame} on the lister's socket, then it ends.
  lister_ = ChildProcess::start([](int socket) {
    return wire::protocol::writeFrame(socket, wire::protocol::kVoices, wire::protocol::encodeVoices(catalogueHere()))
               ? 0
               : 1;
  });
}

const std::vector<wire::SpeechVoice>& FestivalCatalogue::voices() {
  if (!read_) collect();
  return voices_;
}

void FestivalCatalogue::collect() {
  prepare();
  read_ = true;
  if (!lister_.running()) return;
  wire::protocol::Frame frame;
  const bool received = lister_.receive(frame, kListerStallLimit);
  const std::optional<int> status = received ? lister_.waitExit(kListerStallLimit) : std::nullopt;
  lister_.end();
  if (!received || frame.type != wire::protocol::kVoices || !status || !WIFEXITED(*status) ||
      WEXITSTATUS(*status) != 0)
    return;
  if (std::optional<std::vector<wire::SpeechVoice>> listed = wire::protocol::decodeVoices(frame.payload))
    voices_ = std::move(*listed);
}

}  // namespace zo::worker
