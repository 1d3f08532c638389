// Speak requests with "ssml": true through the built service and the real
// engines: a break is silence of exactly its length inside the sentence,
// prosody changes the words it spans, a mark tells when the next word's
// sound begins, words point into the document's text, and a document the
// reader refuses is answered with the error that says why.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "audio_analysis.h"
#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;

struct Spoken {
  Wav wav;
  std::vector<std::array<std::int64_t, 3>> words, sentences;
  std::vector<std::pair<std::string, std::int64_t>> marks;
};

std::vector<std::array<std::int64_t, 3>> triples(const JsonDocument& doc, const char* key) {
  std::vector<std::array<std::int64_t, 3>> out;
  if (!doc.HasMember(key)) return out;
  for (const auto& t : doc[key].GetArray()) out.push_back({t[0].GetInt64(), t[1].GetInt64(), t[2].GetInt64()});
  return out;
}

class SsmlTest : public QuietServiceTest {
 protected:
  // The reply line to {"id":1,"voice":...,"text":...<extra>}.
  std::string ask(const std::string& voice, const std::string& text, const std::string& extra) {
    service_.write(R"({"id":1,"voice":)" + jsonString(voice) + R"(,"text":)" + jsonString(text) + extra + "}\n");
    return service_.readLine(120s).value_or("");
  }

  std::optional<Spoken> speak(const std::string& voice, const std::string& text, const std::string& extra) {
    const std::string line = ask(voice, text, extra);
    JsonDocument doc = parseReplyLine(line);
    if (!doc.IsObject() || !doc["ok"].GetBool()) {
      ADD_FAILURE() << voice << ": not a result: " << line.substr(0, 200);
      return std::nullopt;
    }
    Spoken out;
    out.wav = parseWav(decodeBase64(doc["wav"].GetString()).value()).value();
    out.words = triples(doc, "words");
    out.sentences = triples(doc, "sentences");
    if (doc.HasMember("marks"))
      for (const auto& m : doc["marks"].GetArray()) out.marks.emplace_back(m[0].GetString(), m[1].GetInt64());
    return out;
  }
};

const char* kVoices[] = {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "festival:ked_diphone"};

// The same sentence with a break inside is longer by exactly the break, to
// the sample, and is still one sentence.
TEST_F(SsmlTest, ABreakIsSilenceOfExactlyItsLengthInsideTheSentence) {
  static const struct {
    const char* element;
    int ms;
  } kBreaks[] = {
      {R"(<break time="500ms"/>)", 500},
      {R"(<break time="1.25s"/>)", 1250},
      {R"(<break strength="strong"/>)", 750},
      {R"(<break time="7ms"/>)", 7},
  };
  for (const char* voice : kVoices) {
    speak(voice, "Warm up.", "");  // a worker's first rendering may differ
    const std::optional<Spoken> plain =
        speak(voice, "<speak>We wait here and then go on.</speak>", R"(,"ssml":true,"boundaries":true)");
    ASSERT_TRUE(plain) << voice;
    for (const auto& b : kBreaks) {
      const std::string document = std::string("<speak>We wait here ") + b.element + " and then go on.</speak>";
      const std::optional<Spoken> paused = speak(voice, document, R"(,"ssml":true,"boundaries":true)");
      ASSERT_TRUE(paused) << voice << " " << b.element;
      const auto rate = static_cast<std::int64_t>(plain->wav.sampleRate);
      EXPECT_EQ(static_cast<std::int64_t>(paused->wav.samples.size() - plain->wav.samples.size()),
                (b.ms * rate + 500) / 1000)
          << voice << " " << b.element;
      EXPECT_EQ(paused->sentences.size(), 1u) << voice << " " << b.element << ": the break ended the sentence";
      ASSERT_EQ(paused->words.size(), plain->words.size()) << voice << " " << b.element;
      // The words after the break come later by its length.
      const std::size_t after = 3;  // "and"
      EXPECT_NEAR(paused->words[after][2] - plain->words[after][2], b.ms, 1) << voice << " " << b.element;
    }
  }
}

// A mark's time is where the next word's sound begins; words point into the
// document's text content, never into its markup, through references and
// say-as alike.
TEST_F(SsmlTest, MarksAndWordsPointIntoTheDocument) {
  const std::string document =
      R"(<speak>Tom &amp; <mark name="jerry"/>Jerry met at <say-as interpret-as="cardinal">12</say-as> sharp.</speak>)";
  for (const char* voice : kVoices) {
    const std::optional<Spoken> spoken = speak(voice, document, R"(,"ssml":true,"boundaries":true)");
    ASSERT_TRUE(spoken) << voice;
    ASSERT_EQ(spoken->marks.size(), 1u) << voice;
    EXPECT_EQ(spoken->marks[0].first, "jerry") << voice;
    std::vector<std::string> words;
    std::int64_t jerryMs = -1;
    for (const auto& w : spoken->words) {
      const std::string word = document.substr(w[0], w[1]);  // ASCII: units are bytes
      if (word == "Jerry") jerryMs = w[2];
      // A reference, where the engine marks it, is one word: all of it.
      if (word != "&amp;") words.push_back(word);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"Tom", "Jerry", "met", "at",
                                               R"(<say-as interpret-as="cardinal">12</say-as>)", "sharp"}))
        << voice;
    EXPECT_LE(std::abs(spoken->marks[0].second - jerryMs), 20) << voice;
  }
}

// A phoneme element is spoken as its IPA where the engine takes phonemes:
// espeak-ng says "elephant" for <phoneme ph="(elephant's IPA)">cat</phoneme>,
// as long as the text "elephant" and unlike "cat", and the word still
// points at "cat". The other engines say "cat", as the document without the
// phonemes does; so does espeak-ng for an alphabet other than IPA or IPA it
// has no phonemes for.
TEST_F(SsmlTest, APhonemeIsSpokenAsItsIpaWhereTheEngineTakesPhonemes) {
  const auto document = [](const std::string& phoneme) {
    return "<speak>A " + phoneme + " sat here.</speak>";
  };
  const std::string asIpa = document(R"(<phoneme alphabet="ipa" ph="ˈɛlɪfənt">cat</phoneme>)");
  // Words count UTF-16 units; every character here is in the BMP.
  std::int64_t cat = 0;
  for (std::size_t i = 0; i < asIpa.find(">cat<") + 1; ++i) cat += (static_cast<unsigned char>(asIpa[i]) & 0xc0) != 0x80;
  const auto samples = [&](const std::string& voice, const std::string& text, std::vector<std::array<std::int64_t, 3>>* words) {
    std::optional<Spoken> spoken = speak(voice, text, R"(,"ssml":true,"boundaries":true)");
    if (!spoken) return std::size_t{0};
    if (words != nullptr) *words = spoken->words;
    return spoken->wav.samples.size();
  };
  for (const char* voice : {"espeak-ng:gmw/en-US", "espeak-ng:gmw/en"}) {
    std::vector<std::array<std::int64_t, 3>> words;
    const std::size_t phonemes = samples(voice, asIpa, &words);
    const std::size_t elephant = samples(voice, document("elephant"), nullptr);
    const std::size_t plainCat = samples(voice, document("cat"), nullptr);
    ASSERT_GT(elephant, plainCat * 11 / 10) << voice;
    EXPECT_NEAR(static_cast<double>(phonemes), static_cast<double>(elephant), elephant * 0.02) << voice;
    ASSERT_EQ(words.size(), 4u) << voice;
    EXPECT_EQ(words[1][0], cat) << voice;
    EXPECT_EQ(words[1][1], 3) << voice;
    for (const char* unspoken : {R"(<phoneme alphabet="x-sampa" ph="El@f@nt">cat</phoneme>)",
                                 R"(<phoneme alphabet="ipa" ph="ʘʘ">cat</phoneme>)"})
      EXPECT_EQ(samples(voice, document(unspoken), nullptr), plainCat) << voice << ": " << unspoken;
  }
  for (const char* voice : {"flite:cmu_us_slt", "festival:ked_diphone"})
    EXPECT_EQ(samples(voice, asIpa, nullptr), samples(voice, document("cat"), nullptr)) << voice;
}

// Prosody on a phrase changes its words and leaves the rest: slower words
// take longer, a louder or softer phrase changes its level, a higher one its
// pitch, each within the bounds a listener would not tell from what was
// asked.
TEST_F(SsmlTest, ProsodyChangesTheWordsItSpans) {
  static const struct {
    const char* attributes;
    double duration;  // of the spanned words, against without
    double level;     // their RMS
    double pitch;     // their median F0
  } kCases[] = {
      {R"(rate="50%")", 2.0, 1.0, 1.0},
      {R"(rate="fast")", 1.0 / 1.25, 1.0, 1.0},
      {R"(volume="-6dB")", 1.0, 0.5, 1.0},
      {R"(pitch="+20%")", 1.0, 1.0, 1.2},
  };
  auto span = [](const Spoken& s, std::size_t from, std::size_t to) {
    const auto at = [&](std::size_t word) {
      return static_cast<std::size_t>(s.words[word][2] * static_cast<std::int64_t>(s.wav.sampleRate) / 1000);
    };
    const std::size_t end = to < s.words.size() ? at(to) : s.wav.samples.size();
    return std::vector<std::int16_t>(s.wav.samples.begin() + at(from), s.wav.samples.begin() + end);
  };
  auto rms = [](const std::vector<std::int16_t>& x) {
    double sum = 0;
    for (std::int16_t v : x) sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / x.size());
  };
  for (const char* voice : {"flite:cmu_us_slt", "festival:ked_diphone", "espeak-ng:gmw/en-US"}) {
    const std::optional<Spoken> plain = speak(
        voice, "<speak>First we walk along the river bank and then we rest.</speak>", R"(,"ssml":true,"boundaries":true)");
    ASSERT_TRUE(plain && plain->words.size() == 11) << voice;
    for (const auto& c : kCases) {
      const std::string document = std::string("<speak>First we <prosody ") + c.attributes +
                                   ">walk along the river bank</prosody> and then we rest.</speak>";
      const std::optional<Spoken> shaped = speak(voice, document, R"(,"ssml":true,"boundaries":true)");
      ASSERT_TRUE(shaped && shaped->words.size() == 11) << voice << " " << c.attributes;
      // Words 2 to 6 are spanned; 7 is the first after.
      const std::vector<std::int16_t> before = span(*plain, 2, 7), after = span(*shaped, 2, 7);
      EXPECT_NEAR(double(after.size()) / double(before.size()), c.duration, 0.15 * c.duration)
          << voice << " " << c.attributes;
      EXPECT_NEAR(rms(after) / rms(before), c.level, 0.1 * c.level) << voice << " " << c.attributes;
      const double f0Before = medianF0(before, plain->wav.sampleRate), f0After = medianF0(after, shaped->wav.sampleRate);
      EXPECT_NEAR(f0After / f0Before, c.pitch, 0.12 * c.pitch) << voice << " " << c.attributes;
      // The words before the span sound as they did.
      EXPECT_EQ(shaped->words[1][2], plain->words[1][2]) << voice << " " << c.attributes;
    }
  }
}

// A document the reader refuses for its markup is answered "invalid ssml"
// (an entity bomb and an external entity too, nothing read); one whose
// spoken text is empty or too long "invalid text"; without "ssml" markup is
// text as ever.
TEST_F(SsmlTest, RefusedDocumentsGetTheirError) {
  std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE b [<!ENTITY a "aaaaaaaaaa">)";
  for (int i = 1; i < 10; ++i)
    bomb += "<!ENTITY " + std::string(1, char('a' + i)) + " \"" + [&] {
      std::string refs;
      for (int k = 0; k < 10; ++k) refs += "&" + std::string(1, char('a' + i - 1)) + ";";
      return refs;
    }() + "\">";
  bomb += "]><speak>&j;</speak>";
  static const struct {
    const char* label;
    std::string text;
    const char* error;
  } kCases[] = {
      {"not well-formed", "<speak>Hello", "invalid ssml"},
      {"a bare ampersand", "Tom & Jerry", "invalid ssml"},
      {"an external entity", R"(<!DOCTYPE s [<!ENTITY e SYSTEM "file:///etc/passwd">]><speak>&e;</speak>)",
       "invalid ssml"},
      {"an entity bomb", bomb, "invalid ssml"},
      {"nothing to say", R"(<speak><break time="1s"/></speak>)", "invalid text"},
      {"over 2000 characters spoken", "<speak>" + std::string(2001, 'a') + "</speak>", "invalid text"},
  };
  // A bomb expanded would never be answered (ask waits two minutes at most);
  // how fast the refusals are is bench/ssml's to measure.
  for (const auto& c : kCases) {
    JsonDocument doc = parseReplyLine(ask("flite:cmu_us_kal", c.text, R"(,"ssml":true)"));
    ASSERT_TRUE(doc.IsObject()) << c.label;
    EXPECT_FALSE(doc["ok"].GetBool()) << c.label;
    EXPECT_STREQ(doc["error"].GetString(), c.error) << c.label;
  }
  const std::optional<Spoken> read = speak("flite:cmu_us_kal", "<speak>Hi</speak>", "");
  const std::optional<Spoken> marked = speak("flite:cmu_us_kal", "<speak>Hi</speak>", R"(,"ssml":true)");
  ASSERT_TRUE(read && marked);
  EXPECT_GT(read->wav.samples.size(), marked->wav.samples.size()) << "without ssml, markup is read as text";
}

// Streamed, a document's parts join into its unstreamed audio, and each mark
// comes with the part whose audio it falls in.
TEST_F(SsmlTest, AStreamedDocumentCarriesEachMarkInItsPart) {
  std::string document = "<speak>";
  for (int i = 0; i < 24; ++i)
    document += "Sentence " + std::to_string(i) + R"( goes on <mark name="m)" + std::to_string(i) + R"("/>to the end. )";
  document += "</speak>";
  const std::string voice = "espeak-ng:gmw/en-US";
  const std::optional<Spoken> whole = speak(voice, document, R"(,"ssml":true)");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->marks.size(), 24u);
  service_.write(R"({"id":2,"voice":)" + jsonString(voice) + R"(,"text":)" + jsonString(document) +
                 R"(,"ssml":true,"stream":true})" + "\n");
  std::vector<std::int16_t> joined;
  std::vector<std::pair<std::string, std::int64_t>> marks;
  int parts = 0;
  for (;;) {
    JsonDocument reply = parseReplyLine(service_.readLine(120s).value_or(""));
    ASSERT_TRUE(reply.IsObject() && reply["ok"].GetBool());
    if (reply.HasMember("done")) break;
    const Wav part = parseWav(decodeBase64(reply["wav"].GetString()).value()).value();
    const double from = 1000.0 * joined.size() / part.sampleRate;
    const double to = 1000.0 * (joined.size() + part.samples.size()) / part.sampleRate;
    for (const auto& m : reply["marks"].GetArray()) {
      EXPECT_GE(m[1].GetInt64() + 1, from) << "part " << parts;
      EXPECT_LE(m[1].GetInt64(), to) << "part " << parts;
      marks.emplace_back(m[0].GetString(), m[1].GetInt64());
    }
    joined.insert(joined.end(), part.samples.begin(), part.samples.end());
    ++parts;
  }
  EXPECT_GT(parts, 2);
  EXPECT_TRUE(joined == whole->wav.samples) << joined.size() << " samples streamed, " << whole->wav.samples.size();
  EXPECT_EQ(marks, whole->marks);
}

// A voice change inside a sentence, for each pair of engines: the passage is
// spoken by the voice named, resampled to the first voice's rate (or to
// sampleRate), and the words of every passage point into the document and
// follow one another in time.
TEST_F(SsmlTest, AVoiceChangeSpeaksThePassageInThatVoiceAtTheFirstsRate) {
  static const struct {
    const char* first;
    const char* second;
  } kPairs[] = {
      {"espeak-ng:gmw/en-US", "flite:cmu_us_kal"},
      {"flite:cmu_us_kal", "festival:ked_diphone"},
      {"festival:ked_diphone", "espeak-ng:gmw/en-US"},
  };
  for (const auto& pair : kPairs) {
    const std::string document = std::string("<speak>We start in one voice <voice name=\"") + pair.second +
                                 "\">and go on in another</voice> to the end.</speak>";
    const std::optional<Spoken> alone = speak(pair.first, "We start.", "");
    ASSERT_TRUE(alone) << pair.first;
    for (const char* extra : {R"(,"ssml":true,"boundaries":true)", R"(,"ssml":true,"boundaries":true,"sampleRate":48000)"}) {
      const std::optional<Spoken> mixed = speak(pair.first, document, extra);
      ASSERT_TRUE(mixed) << pair.first << " then " << pair.second << extra;
      EXPECT_EQ(mixed->wav.sampleRate, std::string(extra).find("48000") != std::string::npos ? 48000u : alone->wav.sampleRate)
          << pair.first << " then " << pair.second << extra;
      std::vector<std::string> words;
      for (std::size_t i = 0; i < mixed->words.size(); ++i) {
        words.push_back(document.substr(mixed->words[i][0], mixed->words[i][1]));
        if (i > 0) {
          EXPECT_GT(mixed->words[i][2], mixed->words[i - 1][2]) << pair.first << " then " << pair.second;
        }
      }
      EXPECT_EQ(words, (std::vector<std::string>{"We", "start", "in", "one", "voice", "and", "go", "on", "in", "another",
                                                 "to", "the", "end"}))
          << pair.first << " then " << pair.second << extra;
    }
  }
}

}  // namespace
}  // namespace zo::testing
