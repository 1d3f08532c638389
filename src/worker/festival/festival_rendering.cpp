// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>
#include <festival/text.h>

#include "worker/festival/festival_rendering.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/audio/piece_shape.h"
#include "worker/audio/sample_output.h"
#include "worker/festival/festival_catalogue.h"
#include "worker/festival/festival_scheme.h"
#include "worker/festival/festival_targets.h"
#include "worker/range_cursor.h"
#include "worker/text/word_marks.h"

namespace zo::worker {

namespace {

// Scheme variables that a rendering sets, or that voices set in their first
// rendering and read in the next ones: each is given back, after every
// rendering, the value it had once the voice was selected. The rendering
// sets hts_engine_params (an HTS voice's speed) and after_analysis_hooks
// (a diphone voice's pitch); the Czech voices vary their intonation and
// durations by the C library's rand(), in a range (czech-rand-range) they
// measure with 100 draws on their first call. (Festival's Parameter
// Duration_Stretch, which a rendering sets too, is kept apart: Param is no
// variable but a feature set, changed in place.)
constexpr const char* kRenderingState[] = {"hts_engine_params", "after_analysis_hooks", "czech-rand-range"};

// The seed of the C library's rand() before every rendering: what a process
// starts with, so that a voice that draws from it (the Czech ones) gives the
// same audio for the same request, whatever rendered before in its process.
constexpr unsigned kRandomSeed = 1;

// Token features naming the token's bytes in the text, for word marks.
constexpr const char* kTextBegin = "zo_text_begin";
constexpr const char* kTextEnd = "zo_text_end";

LISP valueOf(const char* name) {
  LISP symbol = rintern(name);
  return symbol_boundp(symbol, NIL) != NIL ? symbol_value(symbol, NIL) : NIL;
}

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

// Festival's part of the word marks: each Word of an utterance, with the
// text of the Token it came from.
std::vector<SpokenWord> spokenWords(EST_Utterance* u) {
  std::vector<SpokenWord> words;
  if (!u->relation_present("Word")) return words;
  for (EST_Item* word = u->relation("Word")->head(); word != nullptr; word = inext(word)) {
    EST_Item* token = parent(as(word, "Token"));
    std::optional<float> start = wordStart(word), end = wordEnd(word);
    if (token == nullptr || !start || !end || !token->f_present(kTextBegin)) continue;
    words.push_back({static_cast<std::uint32_t>(token->I(kTextBegin)), static_cast<std::uint32_t>(token->I(kTextEnd)),
                     *start, *end});
  }
  return words;
}

// The voice's tokenizer settings, as Festival's Text module reads them.
void setTokenizer(EST_TokenStream& ts) {
  auto setting = [](const char* name, const EST_String& fallback) {
    LISP value = siod_get_lval(name, nullptr);
    return value == NIL ? fallback : EST_String(get_c_string(value));
  };
  ts.set_WhiteSpaceChars(setting("token.whitespace", EST_Token_Default_WhiteSpaceChars));
  ts.set_PunctuationSymbols(setting("token.punctuation", EST_Token_Default_PunctuationSymbols));
  ts.set_PrePunctuationSymbols(setting("token.prepunctuation", EST_Token_Default_PrePunctuationSymbols));
  ts.set_SingleCharSymbols(setting("token.singlecharsymbols", EST_Token_Default_SingleCharSymbols));
}

// Whether the wagon tree `tree` ends an utterance after `item`.
struct EndPrediction {
  EST_Item* item;
  LISP tree;
  bool ends;
};

void predictEnd(void* context) {
  auto* p = static_cast<EndPrediction*>(context);
  p->ends = wagon_predict(p->item, p->tree) == 1;
}

// Sets the settings of one rendering, on top of what the voice's selection
// left (restoreSettings gives that back).
bool applySettings(FestivalVoice& voice, const SpeakSettings& settings) {
  std::srand(kRandomSeed);
  switch (voice.controls) {
    case FestivalControls::kHts: {
      // -r divides the durations.
      LISP extra = cons(cons(strintern("-r"), cons(flocons(settings.speedFactor), NIL)), NIL);
      setvar(rintern("hts_engine_params"), append(copy_list(valueOf("hts_engine_params")), extra), NIL);
      return true;
    }
    case FestivalControls::kTargets: {
      if (!evaluated(callForm("Parameter.set", cons(quote(rintern("Duration_Stretch")),
                                                    cons(flocons(voice.durationStretch / settings.speedFactor), NIL)))))
        return false;
      const std::string method = lispString(ft_get_param("Synth_Method"));
      setTargetShaping(settings.pitchMultiplier, method == "UniSyn");
      LISP hooks = valueOf("after_analysis_hooks");
      if (hooks != NIL && !CONSP(hooks)) hooks = cons(hooks, NIL);
      setvar(rintern("after_analysis_hooks"), append(copy_list(hooks), cons(targetScaleHook(), NIL)), NIL);
      return true;
    }
    case FestivalControls::kSamples:
      return true;
  }
  return true;
}

// Gives Festival back the voice's own state, as its selection left it, so
// that the next rendering finds nothing of this one's.
void restoreSettings(FestivalVoice& voice) {
  setTargetShaping(1.0, false);
  for (const auto& [name, value] : voice.state) setvar(rintern(name), value, NIL);
  if (voice.controls == FestivalControls::kTargets)
    evaluated(callForm("Parameter.set",
                       cons(quote(rintern("Duration_Stretch")), cons(flocons(voice.durationStretch), NIL))));
}

// Synthesises one utterance of tokens and hands its samples on. Every
// utterance but the text's first loses its leading pause, which the one
// before already ends with.
bool synthesize(LISP lutt, bool first, SampleOutput& output, WordMarks* marks) {
  if (get_c_utt(lutt)->relation("Token")->length() == 0) return true;
  if (!evaluated(callForm("utt.synth", cons(quote(lutt), NIL)))) return false;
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
  if (marks != nullptr) marks->add(spokenWords(u), rate, trimmed, samples.size());
  output.append(samples, rate);
  return true;
}

}  // namespace

bool selectFestivalVoice(FestivalVoice& voice) {
  if (!festivalReady()) return false;
  SignalDispositions keep;
  // The key is one of the listed names, never text of a request.
  const std::string function = "voice_" + voice.key;
  if (!evaluated(callForm(function.c_str()))) return false;
  if (!voice.loaded) {
    voice.loaded = true;
    const std::string method = lispString(ft_get_param("Synth_Method"));
    voice.controls = method == "HTS"                                ? FestivalControls::kHts
                     : (method == "UniSyn" || method == "diphone") ? FestivalControls::kTargets
                                                                    : FestivalControls::kSamples;
    voice.coding = festivalCodingOf(voice.key);
    voice.letters = FestivalLetters(ruleLetters(), voice.coding);
    for (const char* name : kRenderingState) {
      LISP symbol = rintern(name);
      if (symbol_boundp(symbol, NIL) != NIL) voice.state.emplace_back(name, symbol_value(symbol, NIL));
    }
    // Protected once the vector is whole: gc_protect keeps the addresses.
    for (auto& entry : voice.state) gc_protect(&entry.second);
    LISP stretch = ft_get_param("Duration_Stretch");
    voice.durationStretch = FLONUMP(stretch) ? FLONM(stretch) : 1.0;
  }
  return true;
}

bool renderFestival(FestivalVoice& voice, const std::string& text, const SpeakSettings& settings, AudioSink& sink,
                    SpeakRange& range) {
  SignalDispositions keep;
  if (!applySettings(voice, settings)) return false;
  const float samplePitch =
      voice.controls != FestivalControls::kTargets ? static_cast<float>(settings.pitchMultiplier) : 1.0f;
  const float sampleSpeed =
      voice.controls == FestivalControls::kSamples ? static_cast<float>(settings.speedFactor) : 1.0f;
  SampleOutput output(sink, samplePitch, sampleSpeed);

  // Festival's tts reads a file this way: its tokenizer with the voice's
  // settings, and the wagon tree eou_tree asked at every token whether the
  // token before it ended an utterance. It gets the text in the voice's
  // character set and within bounds (festivalText); where its tokens lie is
  // told in the offsets of the text the engine was given. A letter its
  // letter-to-sound rules do not cover, which would fail the whole text,
  // is given as one they cover, or left out.
  const FestivalText shaped = festivalText(text, voice.coding, voice.letters);
  EST_TokenStream ts;
  ts.open_string(EST_String(shaped.bytes.c_str()));
  setTokenizer(ts);
  LISP eouTree = siod_get_lval("eou_tree", nullptr);
  RangeCursor cursor(range, text.size());
  std::optional<WordMarks> marks;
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
      if (eouTree != NIL) {
        EndPrediction prediction{before, eouTree, false};
        if (guardedCall(predictEnd, &prediction)) sentence = prediction.ends;
      }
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
  restoreSettings(voice);
  // No collection of the garbage here: a full collection (some 9 ms over
  // the whole heap) would only delay the answer; the holder collects
  // between answers (festival_holder.cpp).
  return ok;
}

}  // namespace zo::worker
