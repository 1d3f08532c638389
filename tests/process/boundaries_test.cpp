// Word and sentence boundaries, through the whole service: a request that
// does not ask for them gets exactly the replies it got before they existed,
// and one that does gets words and sentences that fit the audio sent, for
// every voice of every engine, at the ends of the rate and pitch scales, and
// for a long text rendered in pieces on several workers and joined.
//
// Fitting the audio: each word slices a word of the text as the host holds
// it (UTF-16), in order, every word of the text is there, each ms lies in
// the audio with sound right after it, and a sentence's first word (after
// the pause that ends the sentence before) lies near the onset of sound that
// ends that pause. How near the engines' marks come to where a listener
// hears the words is measured elsewhere; here a mark must be where its
// word's sound is, not a sentence away.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio_analysis.h"
#include "reply_json.h"
#include "service_process.h"
#include "voices_list.h"

namespace zo::testing {
namespace {

using Triple = std::array<std::int64_t, 3>;

// A first word's mark may lie this far from the onset of sound after a pause
// (espeak-ng marks a sentence's first word up to some 100 ms before its
// sound, where it begins the sentence's audio).
constexpr std::int64_t kOnsetToleranceMs = 150;
// Each word sounds within this long after its mark.
constexpr std::int64_t kSoundAfterMarkMs = 250;
// A pause: at least this long below kQuiet (espeak-ng pauses 40 ms between
// sentences at twice its speed).
constexpr std::int64_t kPauseMs = 30;
constexpr int kQuiet = 300;

// UTF-8 to UTF-16, as a host's string holds the text (the texts here are
// valid UTF-8).
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool isSpace(char16_t c) { return c == ' ' || c == '\n' || c == '\t' || c == 0xA0 || c == 0x3000; }
// What the texts here put around words: not a word's own.
bool isPunctuation(char16_t c) {
  return std::u16string_view(u".,;:!?\"()\u0964\u2026").find(c) != std::u16string_view::npos;
}

struct Spoken {
  bool ok = false;
  std::string line;
  Wav wav;
  std::vector<Triple> words, sentences;
};

std::vector<Triple> triples(const JsonDocument& doc, const char* key) {
  std::vector<Triple> out;
  if (!doc.HasMember(key) || !doc[key].IsArray()) return out;
  for (const auto& t : doc[key].GetArray()) {
    if (!t.IsArray() || t.Size() != 3) {
      out.push_back({-1, -1, -1});
      continue;
    }
    out.push_back({t[0].GetInt64(), t[1].GetInt64(), t[2].GetInt64()});
  }
  return out;
}

// Sends every request at once to one service and collects the replies by id.
// With `mostWorkers`, also counts the service's workers while the replies
// are awaited, and keeps there the most it saw: a worker that was done with
// its piece early may be retired before the last reply is in.
std::map<std::int64_t, Spoken> speakAll(ServiceProcess& service, const std::vector<std::string>& lines,
                                        std::chrono::seconds timeout = std::chrono::seconds(300),
                                        std::size_t* mostWorkers = nullptr) {
  std::map<std::int64_t, Spoken> out;
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_TRUE(service.write(all));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < lines.size() && std::chrono::steady_clock::now() < deadline) {
    if (mostWorkers != nullptr) *mostWorkers = std::max(*mostWorkers, service.children().size());
    std::optional<std::string> line =
        service.readLine(mostWorkers != nullptr ? std::chrono::milliseconds(20) : std::chrono::milliseconds(120'000));
    if (!line && mostWorkers != nullptr) continue;
    if (!line) break;
    JsonDocument doc = parseReplyLine(*line);
    if (!doc.IsObject() || !doc.HasMember("id")) continue;
    Spoken& s = out[doc["id"].GetInt64()];
    s.line = *line;
    s.ok = doc.HasMember("ok") && doc["ok"].GetBool();
    if (s.ok && doc.HasMember("wav")) {
      std::optional<std::string> bytes = decodeBase64(doc["wav"].GetString());
      if (bytes) s.wav = parseWav(*bytes).value_or(Wav{});
      s.words = triples(doc, "words");
      s.sentences = triples(doc, "sentences");
    }
  }
  EXPECT_EQ(out.size(), lines.size()) << "not every request was answered";
  return out;
}

std::string request(std::int64_t id, const std::string& voice, const std::string& text,
                    const std::string& more = R"(,"boundaries":true)") {
  return R"({"id":)" + std::to_string(id) + R"(,"voice":)" + jsonString(voice) +
         R"(,"text":)" + jsonString(text) + more + "}";
}

// Whether each 5 ms frame of the audio has sound. Frame k runs from the
// sample at 5k ms to the one at 5(k + 1) ms, so that frames stay on the clock
// at a rate that 5 ms does not divide (22050 Hz: a frame of 110 samples
// would lose 10 ms a minute). Sound is what strays more than kQuiet from
// the frame's mean: Festival's Hindi and Marathi recordings hold a steady
// offset of some 400 in their pauses, which is no sound.
std::vector<bool> loudFrames(const Wav& wav) {
  std::vector<bool> loud;
  const std::uint64_t rate = std::max<std::uint64_t>(1, wav.sampleRate);
  for (std::uint64_t k = 0;; ++k) {
    const std::uint64_t from = k * rate / 200, to = std::min<std::uint64_t>((k + 1) * rate / 200, wav.samples.size());
    if (from >= wav.samples.size()) break;
    double sum = 0;
    for (std::uint64_t i = from; i < to; ++i) sum += wav.samples[i];
    const double mean = sum / static_cast<double>(std::max<std::uint64_t>(1, to - from));
    bool any = false;
    for (std::uint64_t i = from; i < to; ++i) any = any || std::abs(wav.samples[i] - mean) > kQuiet;
    loud.push_back(any);
  }
  return loud;
}

// The ms at which sound begins after a pause (or at the start of the audio).
std::vector<std::int64_t> onsets(const std::vector<bool>& loud) {
  std::vector<std::int64_t> out;
  std::int64_t quiet = kPauseMs;
  for (std::size_t k = 0; k < loud.size(); ++k) {
    if (loud[k]) {
      if (quiet >= kPauseMs) out.push_back(static_cast<std::int64_t>(k) * 5);
      quiet = 0;
    } else {
      quiet += 5;
    }
  }
  return out;
}

// The words of `text` a listener expects: its runs without white space,
// less the punctuation around them, as [start, end) in UTF-16 units; only
// those with a letter or digit (an engine may leave an emoji unspoken).
std::vector<std::pair<std::size_t, std::size_t>> tokens(const std::u16string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !isSpace(text[end])) ++end;
    std::size_t b = i, e = end;
    while (b < e && isPunctuation(text[b])) ++b;
    while (e > b && isPunctuation(text[e - 1])) --e;
    const bool spoken = std::any_of(text.begin() + b, text.begin() + e, [](char16_t c) {
      return (c < 0x80 && std::isalnum(c)) || (c >= 0xC0 && (c < 0xD800 || c > 0xDFFF));
    });
    if (b < e && spoken) out.emplace_back(b, e);
    i = end;
  }
  return out;
}

// Everything a reply's boundaries must be for `text` and the audio sent.
void expectFit(const std::string& textUtf8, const Spoken& s, const std::string& what) {
#ifdef ZO_SANITIZER_BUILD
  // AddressSanitizer ends espeak-ng's worker on overruns that go unnoticed
  // otherwise (see odd_texts_test.cpp): there a failed rendering has no
  // boundaries to check.
  if (!s.ok && s.line.find("synthesis failed") != std::string::npos) return;
#endif
  ASSERT_TRUE(s.ok) << what << ": " << s.line.substr(0, 200);
  const std::u16string text = utf16(textUtf8);
  ASSERT_FALSE(s.words.empty()) << what << ": no words";
  ASSERT_FALSE(s.sentences.empty()) << what << ": no sentences";
  ASSERT_GT(s.wav.sampleRate, 0u) << what;
  const auto durationMs = static_cast<std::int64_t>(s.wav.samples.size() * 1000 / s.wav.sampleRate);
  const std::vector<bool> loud = loudFrames(s.wav);
  const std::vector<std::int64_t> starts = onsets(loud);
  auto slice = [&](const Triple& t) { return "'" + utf8(text.substr(t[0], t[1])) + "'"; };

  for (std::size_t i = 0; i < s.words.size(); ++i) {
    const Triple& w = s.words[i];
    ASSERT_GE(w[0], 0) << what;
    ASSERT_GT(w[1], 0) << what << ": an empty word at " << w[0];
    ASSERT_LE(w[0] + w[1], static_cast<std::int64_t>(text.size())) << what << ": a word past the text";
    const std::u16string word = text.substr(w[0], w[1]);
    EXPECT_TRUE(std::none_of(word.begin(), word.end(), isSpace)) << what << ": " << slice(w);
    // Punctuation around a word is not the word's, but for the last full
    // stop of an abbreviation ("U.S.").
    const bool abbreviation = word.back() == '.' && word.find('.') < word.size() - 1;
    EXPECT_FALSE(isPunctuation(word.front()) || (isPunctuation(word.back()) && !abbreviation))
        << what << ": " << slice(w);
    if (i > 0) {
      const Triple& before = s.words[i - 1];
      EXPECT_GE(w[0], before[0] + before[1]) << what << ": " << slice(w) << " overlaps " << slice(before);
      EXPECT_GE(w[2], before[2]) << what << ": " << slice(w) << " is heard before " << slice(before);
    }
    EXPECT_GE(w[2], 0) << what << ": " << slice(w);
    EXPECT_LT(w[2], durationMs) << what << ": " << slice(w) << " after the audio's end";
    const auto from = static_cast<std::size_t>(std::max<std::int64_t>(0, w[2]) / 5);
    const auto to = std::min(loud.size(), static_cast<std::size_t>((w[2] + kSoundAfterMarkMs) / 5));
    EXPECT_TRUE(std::find(loud.begin() + std::min(from, loud.size()), loud.begin() + to, true) !=
                loud.begin() + to)
        << what << ": no sound in the " << kSoundAfterMarkMs << " ms after " << slice(w) << " at " << w[2];
  }
  // Every word of the text is spoken, and the words are the text's.
  for (const auto& token : tokens(text)) {
    // Named, not bound: clang 14's lambdas cannot capture a structured binding.
    const std::size_t b = token.first, e = token.second;
    const bool covered = std::any_of(s.words.begin(), s.words.end(), [&](const Triple& w) {
      return w[0] < static_cast<std::int64_t>(e) && w[0] + w[1] > static_cast<std::int64_t>(b);
    });
    EXPECT_TRUE(covered) << what << ": no word for '" << utf8(text.substr(b, e - b)) << "' at " << b;
  }

  // Sentences: in order, each starting at a word with its ms, holding its
  // words whole, ending at its last word or the punctuation after it.
  std::size_t next = 0;
  for (std::size_t k = 0; k < s.sentences.size(); ++k) {
    const Triple& st = s.sentences[k];
    ASSERT_GT(st[1], 0) << what;
    ASSERT_LE(st[0] + st[1], static_cast<std::int64_t>(text.size())) << what;
    if (k > 0) {
      EXPECT_GE(st[0], s.sentences[k - 1][0] + s.sentences[k - 1][1]) << what;
    }
    while (next < s.words.size() && s.words[next][0] < st[0]) ++next;
    ASSERT_LT(next, s.words.size()) << what << ": sentence " << slice(st) << " starts at no word";
    EXPECT_EQ(s.words[next][0], st[0]) << what << ": sentence " << slice(st) << " starts at no word";
    EXPECT_EQ(s.words[next][2], st[2]) << what << ": sentence " << slice(st) << " has not its first word's ms";
    const std::int64_t end = st[0] + st[1];
    EXPECT_FALSE(isSpace(text[end - 1])) << what << ": " << slice(st);
    std::size_t last = next;
    while (last + 1 < s.words.size() && s.words[last + 1][0] < end) ++last;
    EXPECT_GE(end, s.words[last][0] + s.words[last][1]) << what << ": " << slice(st) << " cuts a word";
    for (std::int64_t i = s.words[last][0] + s.words[last][1]; i < end; ++i)
      EXPECT_TRUE(isPunctuation(text[i])) << what << ": " << slice(st) << " runs on past its last word";
    // Its first word follows a pause: the sound begins near its mark.
    const std::int64_t ms = st[2];
    const auto nearest = std::min_element(starts.begin(), starts.end(), [ms](std::int64_t a, std::int64_t b) {
      return std::abs(a - ms) < std::abs(b - ms);
    });
    ASSERT_NE(nearest, starts.end()) << what;
    EXPECT_LE(std::abs(*nearest - ms), kOnsetToleranceMs)
        << what << ": sentence " << slice(st) << " marked at " << ms << " ms, its sound begins at " << *nearest;
    next = last + 1;
  }
  EXPECT_EQ(next, s.words.size()) << what << ": words after the last sentence";
}

// The voices, as the service lists them.
std::vector<std::string> voices(ServiceProcess& service) {
  JsonDocument doc = voicesReply(service);
  std::vector<std::string> out;
  if (!doc.IsObject() || !doc.HasMember("voices")) return out;
  for (const auto& v : doc["voices"].GetArray()) out.push_back(v["id"].GetString());
  return out;
}

const std::string kShortText = "Hello world. Good day to you!";

// A short text in a script the voice reads: Festival's Indian voices fail on
// Latin script. Their first sentence ends in "?": at "\u0964" they make no
// pause.
std::string shortTextFor(const std::string& voice) {
  if (voice.find("hindi") != std::string::npos || voice.find("marathi") != std::string::npos)
    return "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
           "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE? "
           "\xE0\xA4\x86\xE0\xA4\xAA \xE0\xA4\x95\xE0\xA5\x88\xE0\xA4\xB8\xE0\xA5\x87 "
           "\xE0\xA4\xB9\xE0\xA5\x88\xE0\xA4\x82?";  // नमस्ते दुनिया? आप कैसे हैं?
  if (voice.find("telugu") != std::string::npos)
    return "\xE0\xB0\xA8\xE0\xB0\xAE\xE0\xB0\xB8\xE0\xB1\x8D\xE0\xB0\x95\xE0\xB0\xBE\xE0\xB0\xB0\xE0\xB0\x82 "
           "\xE0\xB0\xAA\xE0\xB1\x8D\xE0\xB0\xB0\xE0\xB0\xAA\xE0\xB0\x82\xE0\xB0\x9A\xE0\xB0\x82? "
           "\xE0\xB0\xAE\xE0\xB1\x80\xE0\xB0\xB0\xE0\xB1\x81 \xE0\xB0\x8E\xE0\xB0\xB2\xE0\xB0\xBE "
           "\xE0\xB0\x89\xE0\xB0\xA8\xE0\xB1\x8D\xE0\xB0\xA8\xE0\xB0\xBE\xE0\xB0\xB0\xE0\xB1\x81?";
  return kShortText;
}

TEST(BoundariesProcess, RepliesWithoutTheMemberAreUnchanged) {
  // Deterministic voices of each engine, and a request that fails (Festival's
  // Hindi voice on Latin script) or is unusable; each variant on a fresh
  // service, so every worker starts alike.
  const std::vector<std::string> base = {
      request(1, "espeak-ng:gmw/en-US", kShortText, "%"),
      request(2, "flite:cmu_us_kal16", kShortText, "%"),
      request(3, "festival:ked_diphone", kShortText, "%"),
      request(4, "festival:hindi_NSK_diphone", kShortText, "%"),
      R"({"id":5,"text":" \n ","voice":"flite:cmu_us_kal16"%})",
      R"({"id":6,"cmd":"voices"%})",
  };
  auto withMember = [&](const std::string& member) {
    std::vector<std::string> lines;
    for (std::string l : base) lines.push_back(l.replace(l.find('%'), 1, member));
    return lines;
  };
  // The time a rendering took is the one part that may differ. (Lines are
  // too long for std::regex, which recurses per character: only their heads
  // go through it.)
  auto withoutTime = [](std::string line) {
    const std::size_t at = line.find(R"(,"ms":)");
    if (at == std::string::npos) return line;
    const std::size_t digits = at + 6;
    std::size_t end = digits;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    return line.replace(digits, end - digits, "_");
  };
  auto head = [](const std::string& line) { return line.substr(0, line.find(R"("wav":")")); };
  std::map<std::int64_t, std::string> today;
  {
    ServiceProcess service;
    ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
    for (auto& [id, s] : speakAll(service, withMember(""))) today[id] = withoutTime(s.line);
  }
  ASSERT_EQ(today.size(), base.size());
  const std::regex result(R"(__ZO_TTS__\{"id":\d,"ok":true,"voice":"[^"]+","ms":_,)");
  for (std::int64_t id : {1, 2, 3}) {
    const std::string& line = today[id];
    EXPECT_TRUE(std::regex_match(head(line), result)) << line.substr(0, 120);
    EXPECT_EQ(line.substr(line.size() - 3), "\"}\n") << "the WAV comes last";
  }
  EXPECT_EQ(today[5], "__ZO_TTS__{\"id\":5,\"ok\":false,\"error\":\"invalid text\"}\n");

  for (const char* member : {R"(,"boundaries":false)", R"(,"boundaries":1)", R"(,"boundaries":"true")",
                             R"(,"boundaries":null)", R"(,"boundaries":true)"}) {
    ServiceProcess service;
    ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n") << member;
    const bool asked = std::string_view(member) == R"(,"boundaries":true)";
    for (auto& [id, s] : speakAll(service, withMember(member))) {
      std::string line = withoutTime(s.line);
      if (asked && s.ok && id <= 4) {
        // The same reply with the two members before the WAV.
        const std::string before = head(line);
        const std::regex added(R"(,"words":\[[0-9,\[\]]*\],"sentences":\[[0-9,\[\]]*\],$)");
        EXPECT_TRUE(std::regex_search(before, added)) << member << " " << before;
        line = std::regex_replace(before, added, ",") + line.substr(before.size());
      }
      EXPECT_EQ(line, today[id]) << member << " changed the reply to request " << id;
    }
  }
}

TEST(BoundariesProcess, EveryVoiceFitsItsAudio) {
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  const std::vector<std::string> all = voices(service);
  ASSERT_GT(all.size(), 100u);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < all.size(); ++i)
    lines.push_back(request(static_cast<std::int64_t>(i + 1), all[i], shortTextFor(all[i])));
  std::map<std::int64_t, Spoken> spoken = speakAll(service, lines);
  for (std::size_t i = 0; i < all.size(); ++i)
    expectFit(shortTextFor(all[i]), spoken[static_cast<std::int64_t>(i + 1)], all[i]);
}

TEST(BoundariesProcess, EveryWordOfAHarderTextIsMarked) {
  // What engines expand, join or spell: numbers, decimals, abbreviations,
  // a contraction, quotes, brackets, "of the" (which espeak-ng speaks as one
  // group of words).
  // And letters beyond ASCII (which flite gets without their marks, and
  // Festival's Czech voice in ISO-8859-2) after an emoji, whose two UTF-16
  // units the offsets must count.
  static const std::string kTexts[] = {
      "It tells of the fox. He paid 123 dollars to Dr. Smith on Jan. 5, 2024! Is it 3.14 or 2.5%? "
      "She said: \"Yes, it's the U.S. team\xE2\x80\xA6\" (again).",
      "Caf\xC3\xA9 \xF0\x9F\x98\x80 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 done. "
      "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl!",
  };
  static const char* kVoices[] = {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "flite:cmu_us_kal",
                                  "festival:cmu_us_slt_arctic_hts", "festival:ked_diphone",
                                  "festival:czech_dita"};
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::vector<std::string> lines, names;
  for (const std::string& text : kTexts) {
    for (const char* voice : kVoices) {
      lines.push_back(request(static_cast<std::int64_t>(lines.size() + 1), voice, text));
      names.push_back(std::string(voice) + " on text " + std::to_string(&text - kTexts + 1));
    }
  }
  std::map<std::int64_t, Spoken> spoken = speakAll(service, lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Spoken& s = spoken[static_cast<std::int64_t>(i + 1)];
    expectFit(kTexts[i / std::size(kVoices)], s, names[i]);
    // The sentences are the text's: "Dr." and "Jan." end none.
    EXPECT_LE(s.sentences.size(), 5u) << names[i];
  }
}

TEST(BoundariesProcess, WordsHoldTheirLettersInEveryLanguage) {
  // Elided articles before letters beyond ASCII, which espeak-ng marks by
  // their first letter only; letters a voice lacks (Macedonian and Ancient
  // Greek on French words), at which espeak-ng stopped the word; words next
  // to punctuation beyond ASCII, which espeak-ng marks with no characters;
  // German sentences after ordinary words; a run of emoji without spaces.
  // Each entry holds its word whole and every word of the text has one.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
                             "\xF0\x9F\x91\xA6";  // man, woman, girl, boy: 11 UTF-16 units
  std::string families;
  for (int i = 0; i < 40; ++i) families += family;
  using Strings = std::vector<std::string>;
  const struct {
    const char* voice;
    std::string text;
    Strings words;
    Strings sentences;
  } kCases[] = {
      {"espeak-ng:roa/fr", "L'h\xC3\xB4tel est grand.", {"L'h\xC3\xB4tel", "est", "grand"}, {"L'h\xC3\xB4tel est grand."}},
      {"espeak-ng:roa/fr", "J'\xC3\xA9" "coute la mer.", {"J'\xC3\xA9" "coute", "la", "mer"}, {"J'\xC3\xA9" "coute la mer."}},
      {"espeak-ng:roa/fr", "Je vais \xC3\xA0 l'\xC3\xA9" "cole.", {"Je", "vais", "\xC3\xA0", "l'\xC3\xA9" "cole"},
       {"Je vais \xC3\xA0 l'\xC3\xA9" "cole."}},
      {"espeak-ng:roa/fr", "L'\xC3\xA9t\xC3\xA9.", {"L'\xC3\xA9t\xC3\xA9"}, {"L'\xC3\xA9t\xC3\xA9."}},
      {"espeak-ng:roa/fr", "C'est la mer. L'h\xC3\xB4tel est l\xC3\xA0.",
       {"C'est", "la", "mer", "L'h\xC3\xB4tel", "est", "l\xC3\xA0"}, {"C'est la mer.", "L'h\xC3\xB4tel est l\xC3\xA0."}},
      {"espeak-ng:roa/fr", "L\xE2\x80\x99\xC3\xA9t\xC3\xA9 d\xE2\x80\x99\xC3\x89lodie.",
       {"L\xE2\x80\x99\xC3\xA9t\xC3\xA9", "d\xE2\x80\x99\xC3\x89lodie"}, {"L\xE2\x80\x99\xC3\xA9t\xC3\xA9 d\xE2\x80\x99\xC3\x89lodie."}},
      {"espeak-ng:roa/fr", "Il dit \xC2\xAB bonjour \xC2\xBB \xC3\xA0 l\xE2\x80\x99" "enfant\xE2\x80\x94tr\xC3\xA8s bien.",
       {"Il", "dit", "bonjour", "\xC3\xA0", "l\xE2\x80\x99" "enfant", "tr\xC3\xA8s", "bien"},
       {"Il dit \xC2\xAB bonjour \xC2\xBB \xC3\xA0 l\xE2\x80\x99" "enfant\xE2\x80\x94tr\xC3\xA8s bien."}},
      {"espeak-ng:roa/it", "L'universit\xC3\xA0 \xC3\xA8 bella.", {"L'universit\xC3\xA0", "\xC3\xA8", "bella"},
       {"L'universit\xC3\xA0 \xC3\xA8 bella."}},
      {"espeak-ng:roa/it", "Dell'anima, quell'et\xC3\xA0.", {"Dell'anima", "quell'et\xC3\xA0"}, {"Dell'anima, quell'et\xC3\xA0."}},
      {"espeak-ng:roa/ca", "Vaig a l'escola d'\xC3\x80ngel.", {"Vaig", "a", "l'escola", "d'\xC3\x80ngel"},
       {"Vaig a l'escola d'\xC3\x80ngel."}},
      {"espeak-ng:roa/an", "L'ib\xC3\xB3n d'Arag\xC3\xB3n.", {"L'ib\xC3\xB3n", "d'Arag\xC3\xB3n"}, {"L'ib\xC3\xB3n d'Arag\xC3\xB3n."}},
      {"espeak-ng:roa/pt", "Copo d'\xC3\xA1gua.", {"Copo", "d'\xC3\xA1gua"}, {"Copo d'\xC3\xA1gua."}},
      {"espeak-ng:cel/ga", "D'fh\xC3\xA1g s\xC3\xA9 an t-\xC3\xB3st\xC3\xA1n.", {"D'fh\xC3\xA1g", "s\xC3\xA9", "an", "t-\xC3\xB3st\xC3\xA1n"},
       {"D'fh\xC3\xA1g s\xC3\xA9 an t-\xC3\xB3st\xC3\xA1n."}},
      {"espeak-ng:zls/mk", "Un caf\xC3\xA9 na\xC3\xAFve, tr\xC3\xA8s bien.",
       {"Un", "caf\xC3\xA9", "na\xC3\xAFve", "tr\xC3\xA8s", "bien"}, {"Un caf\xC3\xA9 na\xC3\xAFve, tr\xC3\xA8s bien."}},
      {"espeak-ng:grk/grc", "Un caf\xC3\xA9 na\xC3\xAFve, tr\xC3\xA8s bien.",
       {"Un", "caf\xC3\xA9", "na\xC3\xAFve", "tr\xC3\xA8s", "bien"}, {"Un caf\xC3\xA9 na\xC3\xAFve, tr\xC3\xA8s bien."}},
      {"espeak-ng:gmw/en-US", "Caf\xC3\xA9 \xC2\xABtr\xC3\xA8s\xC2\xBB bien, na\xC3\xAFve\xE2\x80\x94" "d\xC3\xA9j\xC3\xA0 vu.",
       {"Caf\xC3\xA9", "tr\xC3\xA8s", "bien", "na\xC3\xAFve", "d\xC3\xA9j\xC3\xA0", "vu"},
       {"Caf\xC3\xA9 \xC2\xABtr\xC3\xA8s\xC2\xBB bien, na\xC3\xAFve\xE2\x80\x94" "d\xC3\xA9j\xC3\xA0 vu."}},
      {"espeak-ng:gmw/de", "Er kam. Dann ging er.", {"Er", "kam", "Dann", "ging", "er"}, {"Er kam.", "Dann ging er."}},
      {"espeak-ng:gmw/de", "Ich bin hier. Du bist dort.", {"Ich", "bin", "hier", "Du", "bist", "dort"},
       {"Ich bin hier.", "Du bist dort."}},
      {"espeak-ng:gmw/de", "Das ist z. B. gut. Dr. M\xC3\xBCller kam.", {"Das", "ist", "z", "B", "gut", "Dr", "M\xC3\xBCller", "kam"},
       {"Das ist z. B. gut.", "Dr. M\xC3\xBCller kam."}},
      {"espeak-ng:gmw/en-US", families, {families}, {families}},
      // flite and Festival mark tokens whole: so they stay.
      {"flite:cmu_us_slt", "L'\xC3\xA9t\xC3\xA9 d'\xC3\x89lodie, caf\xC3\xA9 na\xC3\xAFve.",
       {"L'\xC3\xA9t\xC3\xA9", "d'\xC3\x89lodie", "caf\xC3\xA9", "na\xC3\xAFve"}, {"L'\xC3\xA9t\xC3\xA9 d'\xC3\x89lodie, caf\xC3\xA9 na\xC3\xAFve."}},
      {"festival:upc_ca_ona_hts", "L'\xC3\xA9t\xC3\xA9 d'\xC3\x80ngel, caf\xC3\xA8.", {"L'\xC3\xA9t\xC3\xA9", "d'\xC3\x80ngel", "caf\xC3\xA8"},
       {"L'\xC3\xA9t\xC3\xA9 d'\xC3\x80ngel, caf\xC3\xA8."}},
      {"festival:pc_diphone", "L'universit\xC3\xA0 \xC3\xA8 bella. Dell'anima.", {"L'universit\xC3\xA0", "\xC3\xA8", "bella", "Dell'anima"},
       {"L'universit\xC3\xA0 \xC3\xA8 bella.", "Dell'anima."}},
  };
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::vector<std::string> lines;
  for (const auto& c : kCases) lines.push_back(request(static_cast<std::int64_t>(lines.size() + 1), c.voice, c.text));
  std::map<std::int64_t, Spoken> spoken = speakAll(service, lines);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const Spoken& s = spoken[static_cast<std::int64_t>(i + 1)];
    const std::string what = std::string(c.voice) + " on \"" + c.text.substr(0, 60) + "\"";
    expectFit(c.text, s, what);
    const std::u16string text = utf16(c.text);
    auto slices = [&](const std::vector<Triple>& triples) {
      Strings out;
      for (const Triple& t : triples) out.push_back(utf8(text.substr(t[0], t[1])));
      return out;
    };
    EXPECT_EQ(slices(s.words), c.words) << what;
    EXPECT_EQ(slices(s.sentences), c.sentences) << what;
  }
}

TEST(BoundariesProcess, RateAndPitchKeepTheFit) {
  // Each engine's kinds of voice: the sonic paths (flite rms's pitch, any
  // voice's rate), Festival's HTS and diphone voices, espeak-ng's own rate.
  // (Festival's ked_diphone fails at pitch 0.5, with boundaries or without.)
  static const char* kVoices[] = {"espeak-ng:gmw/en-US",  "espeak-ng:roa/fr",  "flite:cmu_us_slt",
                                  "flite:cmu_us_rms",     "flite:cmu_us_kal",  "festival:cmu_us_slt_arctic_hts",
                                  "festival:pc_diphone", "festival:czech_dita"};
  static const struct {
    double rate, pitch;
  } kSettings[] = {{0.0, 1.0}, {1.0, 1.0}, {0.5, 0.5}, {0.5, 2.0}, {0.0, 2.0}};
  ServiceProcess service;
  ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
  std::vector<std::string> lines;
  std::vector<std::string> names;
  for (const char* voice : kVoices) {
    for (const auto& setting : kSettings) {
      lines.push_back(request(static_cast<std::int64_t>(lines.size() + 1), voice, kShortText,
                              R"(,"boundaries":true,"rate":)" + std::to_string(setting.rate) +
                                  R"(,"pitch":)" + std::to_string(setting.pitch)));
      names.push_back(std::string(voice) + " at rate " + std::to_string(setting.rate) + ", pitch " +
                      std::to_string(setting.pitch));
    }
  }
  std::map<std::int64_t, Spoken> spoken = speakAll(service, lines);
  for (std::size_t i = 0; i < lines.size(); ++i) expectFit(kShortText, spoken[static_cast<std::int64_t>(i + 1)], names[i]);
  // The marks move with the speed: a word comes later at half speed than at
  // twice it, by about four times.
  for (std::size_t v = 0; v < std::size(kVoices); ++v) {
    const Spoken& slow = spoken[static_cast<std::int64_t>(v * std::size(kSettings) + 1)];
    const Spoken& fast = spoken[static_cast<std::int64_t>(v * std::size(kSettings) + 2)];
    if (slow.words.size() < 2 || fast.words.size() < 2) continue;
    const double ratio = double(slow.words.back()[2]) / std::max<std::int64_t>(1, fast.words.back()[2]);
    EXPECT_GT(ratio, 2.5) << kVoices[v] << ": the last word at " << slow.words.back()[2] << " ms slow, "
                          << fast.words.back()[2] << " ms fast";
  }
}

TEST(BoundariesProcess, ALongTextSplitOverWorkersFitsItsJoinedAudio) {
#ifdef ZO_SANITIZER_BUILD
  GTEST_SKIP() << "plain build only: long renderings";
#endif
  // Sentences of plain words, with a number and an abbreviation the engines
  // expand, about 1500 characters: the service renders it in pieces on
  // several workers when they are free, as they are on a fresh service.
  static const char* kSentences[] = {
      "The quiet river runs past the old mill every morning.",
      "Children walk along its banks on their way to school.",
      "Mr. Brown counts 42 boats before the bell rings.",
      "Nobody knows where the water goes after the bridge.",
      "Does it reach the sea, or does it stop at the lake?",
      "The teacher says it travels for many days!",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < 1500; ++i) text += std::string(kSentences[i % 6]) + " ";
  for (const char* voice : {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "festival:cmu_us_slt_arctic_hts"}) {
    ServiceProcess service;
    ASSERT_EQ(service.readBytes(25), "__ZO_TTS__{\"ready\":true}\n");
    std::size_t workers = 0;
    std::map<std::int64_t, Spoken> spoken = speakAll(service, {request(1, voice, text)}, std::chrono::seconds(300), &workers);
    const Spoken& s = spoken[1];
    // One request made the pool grow: its pieces rendered side by side. On
    // two processors the pool renders a fresh Festival voice's pieces one
    // after the other on the one worker that loaded it (three processors
    // give it two workers): they are still pieces, joined as here.
    cpu_set_t processors;
    const bool festival = std::string_view(voice).starts_with("festival:");
    if (sched_getaffinity(0, sizeof processors, &processors) == 0 &&
        CPU_COUNT(&processors) >= (festival ? 3 : 2)) {
      EXPECT_GE(workers, 2u) << voice << ": the text was not split";
    }
    expectFit(text, s, std::string(voice) + " split");
    EXPECT_GE(s.sentences.size(), 25u) << voice;
    // The joined audio is as long as the words say: the last word is heard
    // within its last few seconds.
    if (!s.words.empty() && s.wav.sampleRate > 0) {
      EXPECT_GT(s.words.back()[2], static_cast<std::int64_t>(s.wav.seconds() * 1000) - 3000) << voice;
    }
  }
}

}  // namespace
}  // namespace zo::testing
