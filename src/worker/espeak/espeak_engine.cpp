#include "worker/espeak/espeak_engine.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "worker/espeak/espeak_catalogue.h"
#include "worker/espeak/espeak_text.h"
#include "worker/espeak/espeak_variant.h"
#include "worker/espeak/ipa_phonemes.h"
#include "worker/espeak/library_state.h"
#include "worker/espeak/phoneme_input.h"
#include "worker/espeak/word_groups.h"

namespace zo::worker {

namespace {

// espeak-ng's normal speaking rate in words per minute: a speed factor of 1.
constexpr double kNormalWordsPerMinute = 175.0;

// The pitch a voice file without a "pitch" line gets (espeak-ng's
// VoiceReset: pitch_base 0x47000 and pitch_range 4104, i.e. "pitch 80 118").
constexpr int kDefaultPitchBase = 80;
constexpr int kDefaultPitchTop = 118;
// espeak-ng turns "pitch a b" into a base F0 of (a - 9) and a range of
// (b - a), both linear in what it finally synthesises.
constexpr int kPitchOffset = 9;

// The voice whose phoneme table, with the tables it includes, gives every
// phoneme code that any of espeak-ng's tables uses (Burmese: codes 0 to 175,
// the most of any table in Debian 12's espeak-ng-data). See selectVoice.
constexpr const char* kFullPhonemeTableVoice = "sit/my";

// Where espeak-ng keeps its variants, under its voices directory.
constexpr const char* kVariantDirectory = "!v/";

// How much of the text before a part espeak-ng reads first (see
// EspeakEngine::contextStart): whole sentences, at least this many, and at
// least this many bytes.
constexpr unsigned kContextSentences = 2;
constexpr std::size_t kContextBytes = 100;

class RangeRendering;

struct SynthTarget {
  AudioSink* sink = nullptr;
  std::uint32_t sampleRate = 0;
  RangeRendering* range = nullptr;  // set when rendering part of a text
};

// espeak-ng's synthesis callback runs on the caller's thread in synchronous
// mode, so this needs no lock; it is set for the length of one espeak_Synth.
SynthTarget gTarget;

// Byte offsets of a UTF-8 text's characters: espeak-ng's event positions
// count characters (code points) from 1.
class CharacterOffsets {
 public:
  explicit CharacterOffsets(std::string_view text) : size_(text.size()) {
    for (std::size_t i = 0; i < text.size(); ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts_.push_back(i);
  }
  // The byte offset of character `index` (from 0); the text's size past the end.
  std::size_t byteOf(std::size_t index) const { return index < starts_.size() ? starts_[index] : size_; }
  // How many characters start before byte `offset`.
  std::size_t charactersBefore(std::size_t offset) const {
    return static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t size_;
};

// The state of one rendering of part of a text, fed by the synthesis
// callback. espeak-ng synthesises a text clause by clause and reports the
// end of each clause (its pause included) and the start of each sentence
// as events with sample positions; a sentence's audio thus begins exactly
// where the clause before it ended. Samples after the last clause end are
// held back until the next clause end shows they belong to this part, or
// the start of the sentence that ends the part shows they do not.
//
// espeak-ng reads `text`, which starts at byte `base` of the whole text:
// the marks and the places it reports count bytes of the whole text.
class RangeRendering {
 public:
  RangeRendering(std::string_view text, std::size_t base, const CharacterOffsets& offsets,
                 std::optional<std::size_t> stopCharacter, std::vector<wire::protocol::Mark>* marks)
      : text_(text), base_(base), offsets_(offsets), stopCharacter_(stopCharacter), marks_(marks) {}

  // Takes one callback's samples and events; true when synthesis should stop.
  bool take(const std::int16_t* samples, std::size_t count, const espeak_EVENT* events) {
    if (count > 0) {
      if (stopCharacter_) held_.insert(held_.end(), samples, samples + count);
      else gTarget.sink->append(samples, count, gTarget.sampleRate);
      received_ += count;
    }
    for (const espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
      const std::uint64_t at = static_cast<std::uint64_t>(std::max(e->sample, 0));
      const std::size_t character = e->text_position > 0 ? static_cast<std::size_t>(e->text_position - 1) : 0;
      switch (e->type) {
        case espeakEVENT_SENTENCE:
          if (stopCharacter_ && character >= *stopCharacter_) {
            stop_ = base_ + offsets_.byteOf(character);
            return true;
          }
          if (!firstSentence_) firstSentence_ = base_ + offsets_.byteOf(character);
          closeWord(at, character);
          addMark(wire::protocol::kSentenceMark, character, 0, at);
          if (marks_ != nullptr) marks_->back().sampleBegin = std::min(clauseEnd_, at);
          break;
        case espeakEVENT_WORD:
          closeWord(at, character);
          // espeak-ng also reports words of no characters (at the end of a
          // text, after some abbreviations); its own event dispatcher drops
          // them. One that names the first letter of a word is that word's
          // only event (a word after "\u00ab" or before "\u2014"): the letter
          // stands for it, and the word marks grow to its end.
          if (e->length > 0 || (marks_ != nullptr && startsWordAt(text_, offsets_.byteOf(character)))) {
            addWord(character, e->length > 0 ? static_cast<std::size_t>(e->length) : 1, at);
            openWord_ = awaitingSound_ = marks_ != nullptr;
          }
          break;
        case espeakEVENT_PHONEME:
          // A word's event comes before the pauses that open it (its
          // clause's leading pause, the short one before a vowel that starts
          // a word): its sound begins with its first phoneme that is not a
          // pause, some 40 ms later at the normal rate, 80 ms at half speed.
          if (openWord_ && e->id.string[0] != '_') phonemes_.push_back(at);
          if (awaitingSound_ && e->id.string[0] != '_') {
            wire::protocol::Mark& word = marks_->back();
            // A sentence's opening runs to where its first word begins.
            if (marks_->size() >= 2) {
              wire::protocol::Mark& before = (*marks_)[marks_->size() - 2];
              if (before.kind == wire::protocol::kSentenceMark && before.sampleEnd == word.sampleBegin)
                before.sampleEnd = at;
            }
            word.sampleBegin = at;
            awaitingSound_ = false;
          }
          break;
        case espeakEVENT_END:
          closeWord(at, character);
          release(at);
          clauseEnd_ = at;
          break;
        default:
          break;
      }
    }
    return false;
  }

  // Hands on what is still held once synthesis has run to the end.
  void finish() {
    if (!stop_) release(received_);
  }

  std::optional<std::size_t> firstSentence() const { return firstSentence_; }
  std::optional<std::size_t> stop() const { return stop_; }

 private:
  void addMark(std::uint32_t kind, std::size_t character, std::size_t length, std::uint64_t at) {
    if (marks_ == nullptr) return;
    wire::protocol::Mark mark;
    mark.kind = kind;
    mark.textBegin = static_cast<std::uint32_t>(base_ + offsets_.byteOf(character));
    mark.textEnd = static_cast<std::uint32_t>(base_ + offsets_.byteOf(character + length));
    mark.sampleBegin = mark.sampleEnd = at;
    marks_->push_back(mark);
  }

  // A word event's mark. After a word espeak-ng speaks as one unit with
  // the next ("of the" after "most"), the next word's event sometimes names
  // a place inside the word before it: the word it speaks is then the
  // text's next word after that one.
  void addWord(std::size_t character, std::size_t length, std::uint64_t at) {
    if (marks_ == nullptr) return;
    if (openStart_ < character && character < openEnd_ && lettersOnly(openStart_, openEnd_)) {
      const auto next = wordsAfter(text_, offsets_.byteOf(openEnd_), text_.size());
      if (!next.empty()) {
        character = offsets_.charactersBefore(next.front().first);
        length = offsets_.charactersBefore(next.front().second) - character;
      }
    }
    addMark(wire::protocol::kWordMark, character, length, at);
    openStart_ = character;
    openEnd_ = character + length;
    phonemes_.clear();
  }

  // Whether the characters are all letters: a word espeak-ng speaks as
  // one, unlike a number ("123" is three word events, each inside it).
  bool lettersOnly(std::size_t fromCharacter, std::size_t toCharacter) const {
    const std::size_t from = offsets_.byteOf(fromCharacter), to = offsets_.byteOf(toCharacter);
    const std::string_view word = text_.substr(from, to - from);
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x80 || std::isalpha(static_cast<unsigned char>(c));
    });
  }

  // A word sounds until the next word or the end of its clause, named by
  // the event at character `next`. Words of the text between the word and
  // `next` are spoken in the word's unit: each gets a mark of its own,
  // where its share of the unit's phonemes begins.
  void closeWord(std::uint64_t at, std::size_t next) {
    if (openWord_ && !marks_->empty()) {
      marks_->back().sampleEnd = at;
      if (next > openEnd_) splitUnit(next, at);
    }
    openWord_ = awaitingSound_ = false;
    phonemes_.clear();
  }

  void splitUnit(std::size_t next, std::uint64_t at) {
    const std::size_t nextByte = offsets_.byteOf(next);
    auto more = wordsAfter(text_, offsets_.byteOf(openEnd_), nextByte);
    // A word that runs into the next event's place is that event's.
    while (!more.empty() && more.back().second > nextByte) more.pop_back();
    if (more.empty()) return;
    wire::protocol::Mark first = marks_->back();
    std::vector<std::size_t> letters{openEnd_ - openStart_};
    for (const auto& w : more) letters.push_back(lettersOf(text_, w));
    const std::vector<std::uint64_t> starts = wordStarts(letters, phonemes_, first.sampleBegin, at);
    marks_->back().sampleEnd = starts[1];
    for (std::size_t k = 0; k < more.size(); ++k) {
      wire::protocol::Mark mark = first;
      mark.textBegin = static_cast<std::uint32_t>(base_ + more[k].first);
      mark.textEnd = static_cast<std::uint32_t>(base_ + more[k].second);
      mark.sampleBegin = starts[k + 1];
      mark.sampleEnd = k + 2 < starts.size() ? starts[k + 2] : at;
      marks_->push_back(mark);
    }
  }

  // Hands the held samples before sample `at` on to the sink.
  void release(std::uint64_t at) {
    if (!stopCharacter_ || at <= released_) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(at, received_) - released_);
    if (n > 0) gTarget.sink->append(held_.data(), n, gTarget.sampleRate);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    released_ += n;
  }

  const std::string_view text_;
  const std::size_t base_;
  const CharacterOffsets& offsets_;
  const std::optional<std::size_t> stopCharacter_;
  std::vector<wire::protocol::Mark>* const marks_;
  std::vector<std::int16_t> held_;
  std::uint64_t received_ = 0;  // samples synthesised
  std::uint64_t released_ = 0;  // of them, handed to the sink (when holding)
  bool openWord_ = false;
  bool awaitingSound_ = false;  // the open word's first sounding phoneme is still to come
  std::size_t openStart_ = 0, openEnd_ = 0;  // the open word's characters
  std::vector<std::uint64_t> phonemes_;      // where each of its sounding phonemes begins
  std::uint64_t clauseEnd_ = 0;  // where the last clause ended: the next one's audio begins
  std::optional<std::size_t> firstSentence_;
  std::optional<std::size_t> stop_;
};

// Set while a search asks where a sentence starts: the first sentence
// event's character position (from 1), 0 before one came.
int gProbedPosition = 0;

// Set for the length of a rendering whose text has words given as
// phonemes: espeak-ng reads its text, and every position it reports is put
// back into the text before anything else sees it.
const PhonemeInput* gInput = nullptr;

int onSamples(short* wav, int count, espeak_EVENT* events) {
  if (gInput != nullptr) {
    for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e)
      gInput->restore(e->text_position, e->length);
  }
  if (gTarget.range != nullptr) {
    return gTarget.range->take(reinterpret_cast<const std::int16_t*>(wav),
                               wav != nullptr && count > 0 ? static_cast<std::size_t>(count) : 0, events)
               ? 1
               : 0;
  }
  if (gTarget.sink == nullptr) {
    for (const espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
      if (e->type == espeakEVENT_SENTENCE) {
        gProbedPosition = std::max(e->text_position, 1);
        return 1;
      }
    }
    return 0;
  }
  if (wav != nullptr && count > 0) {
    gTarget.sink->append(reinterpret_cast<const std::int16_t*>(wav),
                         static_cast<std::size_t>(count), gTarget.sampleRate);
  }
  return 0;
}

// Adds to `lost` what the heap in use grew by from its making to its end:
// what a rendering allocated and kept.
class HeapCount {
 public:
  explicit HeapCount(std::size_t& lost) : lost_(lost), before_(inUse()) {}
  ~HeapCount() {
    const std::size_t after = inUse();
    if (after > before_) lost_ += std::min(after - before_, std::numeric_limits<std::size_t>::max() - lost_);
  }
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;

 private:
  static std::size_t inUse() {
    const struct mallinfo2 heap = ::mallinfo2();
    return heap.uordblks + heap.hblkhd;
  }
  std::size_t& lost_;
  const std::size_t before_;
};

class EspeakEngine final : public SpeechEngine {
 public:
  ~EspeakEngine() override {
    if (voiceFileFd_ >= 0) ::close(voiceFileFd_);
  }

  const char* name() const override { return "espeak-ng"; }

  // The slowest texts of any voice (Han characters, spelled letters, digits
  // at half speed) took up to 2.5 ms per code point; long renderings are cut
  // by the service's audio cap well before their deadline.
  double cpuSecondsPerCodePoint() const override { return 0.01; }

  const std::vector<wire::SpeechVoice>& voices() override {
    start();
    return voices_;
  }

  // espeak-ng's wave generator keeps its pitch flutter, glottal phase, gain
  // and echo from the end of one synthesis to the start of the next, where
  // its interface cannot reach them: the same text rendered twice in one
  // process came out a few hundred samples apart. So before each rendering
  // the library's own variables are put back as the last voice loading left
  // them (LibraryState): its state moves on only by loading voices and
  // setting the rate, never by what it synthesised, and every rendering
  // starts as in a process that has only loaded its voice.
  //
  // What it allocated is not put back. Its dictionaries, phoneme data and
  // voice are read, not written, by synthesis, and what a synthesis writes
  // in memory allocated before (the text decoder, the output and event
  // buffers, the translator's per-clause fields) it sets afresh before
  // reading it. The one allocation a synthesis keeps is the translator of a
  // second language (English words in a Russian text, Greek letters):
  // put back, the pointer to it is null again, as when the voice was
  // loaded, and the next such text makes a fresh one. That memory is
  // lost (lostBytes), and the worker ends once it has lost too much
  // (worker_main.cpp). Speed never reaches the 450 words per minute above
  // which espeak-ng keeps a speed-up stream across syntheses. Should the
  // library's data segments not be found, nothing can be put back: a
  // rendering then counts as losing everything, and each one gets a fresh
  // worker.
  std::size_t lostBytes() const override { return lost_; }

  bool prepare(const std::string& key, const SpeakSettings& settings) {
    if (!start() || !knows(key)) return false;
    if (!state_.found()) lost_ = std::numeric_limits<std::size_t>::max();
    state_.restore();
    bool ok = selectVoice(key, settings.pitchMultiplier);
    if (ok) {
      int wordsPerMinute = static_cast<int>(std::lround(kNormalWordsPerMinute * settings.speedFactor));
      ok = espeak_SetParameter(espeakRATE, wordsPerMinute, 0) == EE_OK;
    }
    state_.save();
    return ok;
  }

  bool speak(const std::string& key, const std::string& engineText, const SpeakSettings& settings,
             AudioSink& sink) override {
    if (!prepare(key, settings)) return false;
    const std::string text = espeakText(engineText);
    const InputScope input(text, 0, settings.phonemes, phonemeTable(key, settings));

    gTarget = {&sink, sampleRate_};
    const HeapCount count(lost_);
    espeak_ERROR rc = synthesize(text, 0, POS_CHARACTER);
    gTarget = {};
    return rc == EE_OK;
  }

  bool speakRange(const std::string& key, const std::string& engineText, const SpeakSettings& settings,
                  AudioSink& sink, SpeakRange& range) override {
    if (!prepare(key, settings)) return false;
    // Of the same length: every offset below is one into engineText too.
    const std::string text = espeakText(engineText);

    const HeapCount count(lost_);
    // Synthesis can start only at a sentence that espeak-ng's own clause
    // reader numbered, and it reads, without synthesising, every clause
    // before that sentence. A part far into a long text would read the text
    // before it twice (to find its sentence, then to start there): every
    // piece of a text cut in n would cost up to 2n readings. So espeak-ng
    // reads the text from a few sentences before the part (contextStart):
    // the clauses it skips there end the same way as in the whole text, and
    // the part's first sentence starts where it would in the whole text.
    const std::size_t base = range.begin > 0 ? contextStart(text, range.begin) : 0;
    const std::string_view read = std::string_view(text).substr(base);
    const InputScope input(read, base, settings.phonemes, phonemeTable(key, settings));
    const CharacterOffsets offsets(read);
    unsigned firstSentence = 0;  // 0: from the start of what is read
    range.spokenBegin = 0;
    if (range.begin > 0) {
      const std::size_t begin = range.begin - base;
      firstSentence = firstSentenceFrom(read, offsets.charactersBefore(begin), sentenceHint(read, begin));
      if (firstSentence == 0) {
        // No sentence starts at or after `begin`: nothing to speak.
        range.spokenBegin = range.spokenEnd = text.size();
        return true;
      }
    }
    std::optional<std::size_t> stopCharacter;
    if (range.end < text.size()) stopCharacter = offsets.charactersBefore(range.end - base);
    RangeRendering rendering(read, base, offsets, stopCharacter, range.marks);
    gTarget = {&sink, sampleRate_, &rendering};
    espeak_ERROR rc = synthesize(read, firstSentence, POS_SENTENCE);
    if (rc == EE_OK) rendering.finish();
    gTarget = {};
    if (firstSentence != 0) range.spokenBegin = rendering.firstSentence().value_or(rendering.stop().value_or(text.size()));
    range.spokenEnd = rendering.stop().value_or(text.size());
    return rc == EE_OK;
  }

 private:
  // Words given as phonemes, for the length of one rendering: `text` (byte
  // `base` of the whole text on) as espeak-ng is to read it (gInput).
  class InputScope {
   public:
    InputScope(std::string_view text, std::size_t base, std::span<const wire::PhonemeSpan> spans,
               const std::string& table) {
      if (spans.empty() || table.empty()) return;
      input_.emplace(text, base, spans, table);
      if (!input_->plain()) gInput = &*input_;
    }
    ~InputScope() { gInput = nullptr; }
    InputScope(const InputScope&) = delete;
    InputScope& operator=(const InputScope&) = delete;

   private:
    std::optional<PhonemeInput> input_;
  };

  // Synthesises `text` (a text that a NUL follows) from `position`. Plain
  // text: no espeakSSML, and espeakPHONEMES only for the text of an
  // InputScope, so "<", "&" and a host's "[[" are read as the characters
  // they are.
  static espeak_ERROR synthesize(std::string_view text, unsigned position, espeak_POSITION_TYPE type) {
    if (gInput != nullptr) {
      const std::string& input = gInput->text();
      return espeak_Synth(input.c_str(), input.size() + 1, position, type, 0, espeakCHARS_UTF8 | espeakPHONEMES,
                          nullptr, nullptr);
    }
    return espeak_Synth(text.data(), text.size() + 1, position, type, 0, espeakCHARS_UTF8, nullptr, nullptr);
  }

  // The phoneme table of a voice (ipa_phonemes.h, phonemeTableOf); empty
  // when espeak-ng has no such table, or when the rendering has no phonemes
  // (the definition is then not read).
  std::string phonemeTable(const std::string& key, const SpeakSettings& settings) {
    if (settings.phonemes.empty()) return {};
    const std::string voice = key.substr(0, key.find('+'));
    auto it = phonemeTables_.find(voice);
    if (it != phonemeTables_.end()) return it->second;
    std::string table = phonemeTableOf(voiceDefinition(voice));
    if (!knowsPhonemeTable(table)) table.clear();
    return phonemeTables_.emplace(voice, std::move(table)).first->second;
  }

  // Where sentence `number` (from 1) of the text starts, as a character
  // index of its first word; nullopt when the text has fewer sentences.
  // Costs a reading of the clauses before it and one buffer of synthesis.
  std::optional<std::size_t> sentenceStart(std::string_view text, unsigned number) {
    gTarget = {};
    gProbedPosition = 0;
    synthesize(text, number, POS_SENTENCE);
    int position = gProbedPosition;
    gProbedPosition = 0;
    if (position == 0) return std::nullopt;
    return static_cast<std::size_t>(position - 1);
  }

  // The number of the first sentence whose first word is at character
  // `character` or later, searched outward from `hint`; 0 when none is.
  unsigned firstSentenceFrom(std::string_view text, std::size_t character, unsigned hint) {
    std::map<unsigned, std::optional<std::size_t>> known;
    auto startOf = [&](unsigned n) {
      auto it = known.find(n);
      if (it == known.end()) it = known.emplace(n, sentenceStart(text, n)).first;
      return it->second;
    };
    auto startsFrom = [&](unsigned n) {
      std::optional<std::size_t> at = startOf(n);
      return !at || *at >= character;
    };
    // Sentence starts grow with their numbers; "beyond the last sentence"
    // counts as starting from anywhere. lo fails the test (0 always does),
    // hi passes it.
    unsigned lo = 0, hi = std::max(hint, 1u);
    // A sentence that starts right at `character` is the one: any before it
    // starts earlier.
    if (startOf(hi) == character) return hi;
    if (startsFrom(hi)) {
      for (unsigned step = 1; hi > 1;) {
        unsigned below = hi > step ? hi - step : 1;
        if (!startsFrom(below)) {
          lo = below;
          break;
        }
        hi = below;
        step *= 2;
      }
    } else {
      lo = hi;
      for (unsigned step = 1;; step *= 2) {
        unsigned above = lo + step;
        if (startsFrom(above)) {
          hi = above;
          break;
        }
        lo = above;
      }
    }
    while (hi - lo > 1) {
      unsigned mid = lo + (hi - lo) / 2;
      if (startsFrom(mid)) hi = mid;
      else lo = mid;
    }
    return startOf(hi) ? hi : 0;
  }

  // A guess at the number of the sentence that starts at byte `offset`: one
  // more than the full stops, question and exclamation marks before it that
  // are followed by a space. The search only starts there.
  static unsigned sentenceHint(std::string_view text, std::size_t offset) {
    unsigned ends = 0;
    for (std::size_t i = 0; i + 1 < offset && i + 1 < text.size(); ++i)
      if (endsSentence(text, i)) ++ends;
    return ends + 1;
  }

  // Whether byte `i` of `text` is a full stop, question or exclamation mark
  // followed by a space.
  static bool endsSentence(std::string_view text, std::size_t i) {
    return (text[i] == '.' || text[i] == '?' || text[i] == '!') && i + 1 < text.size() && text[i + 1] == ' ';
  }

  // Where espeak-ng starts reading for a part that begins at byte `begin`:
  // after the kContextSentences-th such sentence end before it, at least
  // kContextBytes before it, so that the clauses just before the part are
  // read as in the whole text; the text's start when it has fewer.
  static std::size_t contextStart(std::string_view text, std::size_t begin) {
    unsigned ends = 0;
    for (std::size_t i = std::min(begin, text.size()); i-- > 0;) {
      if (!endsSentence(text, i) || i + 2 > begin) continue;
      if (++ends > kContextSentences && begin - (i + 2) >= kContextBytes) return i + 2;
    }
    return 0;
  }

  bool start() {
    if (started_) return sampleRate_ != 0;
    started_ = true;
    // Phoneme events tell where a word's sound begins (RangeRendering).
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr,
                                 espeakINITIALIZE_DONT_EXIT | espeakINITIALIZE_PHONEME_EVENTS);
    if (rate <= 0) return false;
    espeak_SetSynthCallback(onSamples);
    // Angle brackets are plain text here, yet espeak-ng's languages read them
    // as silent punctuation; named, "a<b" is heard as written.
    espeak_SetPunctuationList(L"<>");
    espeak_SetParameter(espeakPUNCTUATION, espeakPUNCT_SOME, 0);
    const char* dataPath = nullptr;
    espeak_Info(&dataPath);
    if (dataPath != nullptr) dataPath_ = dataPath;

    // espeak_ListVoices(NULL) lists the language voices: variants and
    // mbrola voices are left out.
    for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v != nullptr && *v != nullptr; ++v) {
      EspeakVoiceInfo info;
      info.identifier = (*v)->identifier != nullptr ? (*v)->identifier : "";
      info.name = (*v)->name != nullptr ? (*v)->name : "";
      info.gender = (*v)->gender;
      // "languages" is a run of {priority byte, name, NUL}, ended by a 0 byte.
      for (const char* p = (*v)->languages; p != nullptr && *p != 0;) {
        const char* language = p + 1;
        info.languages.emplace_back(language);
        p = language + std::strlen(language) + 1;
      }
      if (info.identifier.empty() || info.languages.empty()) continue;
      wire::SpeechVoice voice = espeakCatalogueVoice(info);
      if (voice.language.empty()) continue;
      keys_.push_back(info.identifier);
      voices_.push_back(std::move(voice));
    }
    // After every language voice, so that a tag reaches the voice it did
    // before (pickVoice: among a voice's variants of equal quality, the
    // first) and the catalogue's order of language voices is kept.
    const std::size_t languageVoices = voices_.size();
    if (!voiceDefinition(std::string(kVariantDirectory) + kFemaleVariant).empty()) {
      for (std::size_t i = 0; i < languageVoices; ++i) {
        voices_.push_back(espeakVariantVoice(voices_[i], kFemaleVariant));
        keys_.push_back(keys_[i] + "+" + kFemaleVariant);
      }
    }
    sampleRate_ = static_cast<std::uint32_t>(rate);
    return true;
  }

  bool knows(const std::string& key) const {
    for (const std::string& k : keys_) {
      if (k == key) return true;
    }
    return false;
  }

  // Loads the voice, its pitch scaled by `pitch`. Loading a voice reloads
  // its dictionary, so an unchanged voice is kept.
  //
  // espeak-ng looks phonemes up by code in one table, and loading a voice
  // sets only the codes of that voice's phoneme table: the entries past them
  // stay as the voices loaded before left them. Some voices read there.
  // Greenlandic's vowels are Danish ones whose rules test for Danish phonemes
  // by their codes, past Greenlandic's own: in a worker that had loaded no
  // other voice the entry was empty and "28" or "Øl" crashed the rendering,
  // and after other voices those rules saw whatever phonemes the last larger
  // table had left, so the same request failed or got audio by history.
  // Loading the voice with the fullest table first sets every entry, so each
  // voice starts from the same table whatever was loaded before it.
  bool selectVoice(const std::string& key, double pitch) {
    if (loaded_ && key == loadedKey_ && pitch == loadedPitch_) return true;
    loaded_ = false;
    espeak_SetVoiceByName(kFullPhonemeTableVoice);
    bool ok = pitch == 1.0 ? espeak_SetVoiceByName(key.c_str()) == EE_OK
                           : loadScaledVoice(key, pitch);
    // The table voice's load queued an event even when this one failed.
    takeQueuedEvents();
    if (!ok) return false;
    loaded_ = true;
    loadedKey_ = key;
    loadedPitch_ = pitch;
    return true;
  }

  // Loading a voice queues an event (its sample rate) for the callback of
  // the next synthesis. espeak-ng's event list holds some twenty, and drops
  // what comes once it is full: after twenty voices loaded with no synthesis
  // between (a worker that loads each request's voice and renders in a
  // child), the first words of every rendering went unreported. A synthesis
  // of no text hands the queued events to the callback, which ignores them,
  // and empties the list; it generates no sound, so the wave generator's
  // state is left as it was.
  void takeQueuedEvents() {
    gTarget = {};
    gProbedPosition = 0;
    espeak_Synth("", 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    gProbedPosition = 0;
  }

  // espeak-ng's own pitch parameter spans only about 0.7x to 1.6x of a
  // voice's F0, so the voice is loaded again from a copy of its definition
  // whose "pitch" line has base and range scaled by `pitch`. The copy lives
  // in a memory file; espeak-ng opens it by its /proc/self/fd path.
  bool loadScaledVoice(const std::string& key, double pitch) {
    const std::size_t plus = key.find('+');
    std::string definition = voiceDefinition(key.substr(0, plus));
    if (plus != std::string::npos)
      definition = withVariant(definition, voiceDefinition(kVariantDirectory + key.substr(plus + 1)));
    if (definition.empty()) return false;
    int base = kDefaultPitchBase;
    int top = kDefaultPitchTop;
    std::string scaled;
    std::istringstream lines(definition);
    for (std::string line; std::getline(lines, line);) {
      int a = 0;
      int b = 0;
      if (std::sscanf(line.c_str(), " pitch %d %d", &a, &b) == 2) {
        base = a;
        top = b;
        continue;
      }
      scaled += line;
      scaled += '\n';
    }
    int newBase = static_cast<int>(std::lround(kPitchOffset + (base - kPitchOffset) * pitch));
    int newTop = static_cast<int>(std::lround(newBase + (top - base) * pitch));
    scaled += "pitch " + std::to_string(newBase) + " " + std::to_string(newTop) + "\n";

    if (voiceFileFd_ < 0) voiceFileFd_ = ::memfd_create("zo-tts-voice", MFD_CLOEXEC);
    if (voiceFileFd_ < 0) return false;
    if (::ftruncate(voiceFileFd_, 0) != 0) return false;
    if (::pwrite(voiceFileFd_, scaled.data(), scaled.size(), 0) !=
        static_cast<ssize_t>(scaled.size())) {
      return false;
    }
    std::string path = "/proc/self/fd/" + std::to_string(voiceFileFd_);
    return espeak_ng_SetVoiceByFile(path.c_str()) == ENS_OK;
  }

  // The text of the voice file for `key`, looked up where espeak-ng looks:
  // its voices directory, then its lang directory.
  std::string voiceDefinition(const std::string& key) const {
    for (const char* dir : {"/voices/", "/lang/"}) {
      std::ifstream in(dataPath_ + dir + key);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
    return {};
  }

  bool started_ = false;
  std::uint32_t sampleRate_ = 0;
  std::string dataPath_;
  std::vector<wire::SpeechVoice> voices_;
  std::vector<std::string> keys_;  // espeak-ng identifiers, parallel to voices_
  bool loaded_ = false;
  std::string loadedKey_;
  double loadedPitch_ = 1.0;
  int voiceFileFd_ = -1;
  std::map<std::string, std::string> phonemeTables_;  // by voice, without its variant
  // Saved after the last voice loading, put back before the next.
  LibraryState state_{reinterpret_cast<const void*>(&espeak_Synth)};
  std::size_t lost_ = 0;  // heap that renderings left allocated
};

}  // namespace

std::unique_ptr<SpeechEngine> makeEspeakEngine() { return std::make_unique<EspeakEngine>(); }

}  // namespace zo::worker
