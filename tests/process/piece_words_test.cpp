// A long text rendered in pieces, each a range of the whole text on a worker
// of its own and joined the way the service joins them, must say the same
// words as the whole text rendered at once, and last as long. The engines'
// own word marks tell: every word of the whole rendering is in the joined
// one, in order, with its sound inside the audio kept for its piece and
// after the word before it (a cut or a trim that took a word's onset would
// put it before), and about as long as in the whole rendering. The texts are
// full of what ends a sentence for one reader and not for another:
// abbreviations, initials, decimals, ellipses, quotes after a full stop,
// times, ordinals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/pool/joined_rendering.h"
#include "service/pool/rendering_relay.h"
#include "common/utterance_split.h"
#include "wire/worker_protocol.h"
#include "test_worker.h"

namespace zo::testing {
namespace {

using wire::protocol::kToTheEnd;
constexpr std::size_t kPieces = 4;

// What one range rendering said besides its audio.
struct RangeRun {
  std::vector<wire::protocol::Mark> marks;
  std::size_t samples = 0;
  bool relayed = false;  // the relay saw the rendering end
};

// Renders [begin, end) of `text` with marks and relays the answer to
// `callback`, as the pool relays a piece; the marks are taken aside (the
// service never asks for them).
RangeRun renderRange(const std::string& voice, const std::string& text, std::uint32_t begin,
                     std::uint32_t end, const wire::BufferCallback& callback) {
  RangeRun run;
  TestWorker worker;
  if (!worker.started()) return run;
  wire::protocol::SpeakJob job{voice, text, 1.0, 1.0, 0,
                               wire::protocol::JobRange{begin, end, wire::protocol::kWantMarks}};
  if (!worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job))) return run;
  auto receive = [&](wire::protocol::Frame& frame) {
    for (;;) {
      std::optional<wire::protocol::Frame> next = worker.receive(std::chrono::seconds(60));
      if (!next) return false;
      if (next->type == wire::protocol::kMarks) {
        std::optional<std::vector<wire::protocol::Mark>> marks = wire::protocol::decodeMarks(next->payload);
        if (!marks) return false;
        run.marks = std::move(*marks);
        continue;
      }
      if (next->type == wire::protocol::kAudio) {
        std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(next->payload);
        if (chunk) run.samples += chunk->sampleBytes.size() / 2;
      }
      frame = std::move(*next);
      return true;
    }
  };
  run.relayed = service::relayRendering(receive, callback) == service::RelayOutcome::kEnded;
  return run;
}

// The audio and the last buffer a rendering's callback saw.
struct Heard {
  std::vector<std::int16_t> samples;
  double sampleRate = 0;
  int ends = 0, failures = 0;
  std::optional<wire::TextRange> spoken;
  wire::BufferCallback callback() {
    return [this](const wire::AudioBuffer& b) {
      if (b.kind == wire::AudioBufferKind::kFailure) {
        ++failures;
      } else if (b.kind == wire::AudioBufferKind::kPartEnd) {
        // A piece ends within the joined audio; the end buffer follows.
      } else if (b.frameLength == 0) {
        ++ends;
        spoken = b.spokenText;
      } else {
        samples.insert(samples.end(), b.int16ChannelData[0], b.int16ChannelData[0] + b.frameLength);
        sampleRate = b.sampleRate;
      }
    };
  }
  double seconds() const { return sampleRate > 0 ? samples.size() / sampleRate : 0.0; }
};

std::vector<wire::protocol::Mark> wordsOf(const std::vector<wire::protocol::Mark>& marks, std::uint64_t shift = 0) {
  std::vector<wire::protocol::Mark> words;
  for (wire::protocol::Mark m : marks) {
    if (m.kind != wire::protocol::kWordMark) continue;
    m.sampleBegin += shift;
    m.sampleEnd += shift;
    words.push_back(m);
  }
  return words;
}

std::string quoted(const std::string& text, const wire::protocol::Mark& m) {
  return "'" + text.substr(m.textBegin, m.textEnd - m.textBegin) + "' at byte " + std::to_string(m.textBegin);
}

// Every sentence's first word begins within the sentence's own audio: a
// trim of the pause before it took none of the word.
void expectSentencesKeepTheirFirstWords(const std::vector<wire::protocol::Mark>& marks, const std::string& text,
                                        const std::string& what) {
  for (const wire::protocol::Mark& m : marks) {
    if (m.kind != wire::protocol::kSentenceMark) continue;
    EXPECT_LE(m.sampleBegin, m.sampleEnd) << what << ": the sentence at byte " << m.textBegin
                                          << " lost the onset of its first word, at "
                                          << text.substr(m.textBegin, 12) << "...";
  }
}

// Every word sounds within [0, samples) and starts no earlier than the one
// before it ends.
void expectWordsInOrderWithin(const std::vector<wire::protocol::Mark>& words, std::size_t samples,
                              const std::string& text, const std::string& what) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const wire::protocol::Mark& w = words[i];
    EXPECT_LE(w.sampleBegin, w.sampleEnd) << what << ": " << quoted(text, w);
    EXPECT_LE(w.sampleEnd, samples) << what << ": " << quoted(text, w) << " runs past the audio";
    if (i > 0) {
      EXPECT_GE(w.sampleBegin, words[i - 1].sampleEnd)
          << what << ": " << quoted(text, w) << " starts inside " << quoted(text, words[i - 1]);
    }
  }
}

std::string repeated(const std::string& text, std::size_t atLeast) {
  std::string out;
  while (out.size() < atLeast) out += text;
  return out;
}

TEST(PieceWords, SplitRenderingsSayEveryWordOfTheWholeText) {
  const std::string english = repeated(
      "Dr. Smith met Mr. Jones and Mrs. Brown on Baker St. today. The talk starts at 3 p.m. sharp, "
      "e.g. for the U.S. team. J. R. R. Tolkien wrote The Hobbit in 1937. Pi is about 3.14, and 0.5 "
      "is a half. Wait... then go on. He said \"no.\" Then he left. She asked \"why?\" and smiled. "
      "Prof. Adams came at 10:30 a.m. on Jan. 5, 2024. It costs $12.99 per lb., i.e. too much. "
      "See No. 7 etc. The end is near! Is it? Yes. ",
      700);
  const std::string french = repeated(
      "Le Dr Martin a vu M. Dupont \xc3\xa0 15 h 30. Il a dit \xc2\xab non. \xc2\xbb Puis il est parti. "
      "Mme Durand habite au 12, av. Foch, etc. Le prix est de 3,14 euros. Attendez... puis partez. "
      "J.-P. Sartre est n\xc3\xa9 en 1905. Est-ce vrai ? Oui ! ",
      500);
  const std::string german = repeated(
      "Dr. M\xc3\xbcller traf Hrn. Schmidt am 3. Oktober um 15 Uhr. Das kostet 3,50 Euro, d. h. nicht "
      "viel. Er sagte: \xe2\x80\x9eNein.\xe2\x80\x9c Dann ging er. Z. B. kam Frau Meier u. a. mit Prof. "
      "Weber. Warte... dann geh. Ist das so? Ja! ",
      500);
  static const struct {
    const char* voice;
    const char* language;
    const std::string* text;
  } kCases[] = {
      {"espeak-ng:gmw/en-US", "en-US", &english}, {"espeak-ng:roa/fr", "fr", &french},
      {"espeak-ng:gmw/de", "de", &german},        {"flite:cmu_us_slt", "en-US", &english},
      {"flite:cmu_us_kal16", "en-US", &english}, {"festival:cmu_us_slt_arctic_hts", "en-US", &english},
      {"festival:ked_diphone", "en-US", &english},
  };
  // Each case renders the whole text and its pieces on workers of their own
  // side by side; the cases go one after another, to keep the workers few.
  for (const auto& c : kCases) {
    [&c] {
      const std::string& text = *c.text;
      std::vector<std::size_t> cuts = common::cutsAtSentenceEnds(text, kPieces, c.language);
      std::vector<std::uint32_t> bounds{0};
      for (std::size_t cut : cuts) bounds.push_back(static_cast<std::uint32_t>(cut));
      bounds.push_back(kToTheEnd);

      Heard whole, joined;
      RangeRun wholeRun;
      std::vector<RangeRun> pieceRuns(bounds.size() - 1);
      bool continued = false;
      auto rendering = std::make_shared<service::JoinedRendering>(
          pieceRuns.size(), joined.callback(), [&](std::uint32_t, wire::BufferCallback) { continued = true; });
      std::vector<std::thread> workers;
      workers.emplace_back([&] { wholeRun = renderRange(c.voice, text, 0, kToTheEnd, whole.callback()); });
      for (std::size_t i = 0; i < pieceRuns.size(); ++i)
        workers.emplace_back([&, i, callback = rendering->pieceCallback(i)] {
          pieceRuns[i] = renderRange(c.voice, text, bounds[i], bounds[i + 1], callback);
        });
      for (std::thread& t : workers) t.join();

      const std::string voice = c.voice;
      ASSERT_TRUE(wholeRun.relayed) << voice;
      ASSERT_EQ(whole.ends, 1) << voice;
      ASSERT_EQ(whole.spoken, (wire::TextRange{0, static_cast<std::uint32_t>(text.size())})) << voice;
      ASSERT_GT(whole.seconds(), 20.0) << voice;
      for (const RangeRun& run : pieceRuns) ASSERT_TRUE(run.relayed) << voice;
      ASSERT_EQ(joined.ends, 1) << voice;
      EXPECT_EQ(joined.failures, 0) << voice;
      EXPECT_FALSE(continued) << voice << ": neighbouring pieces did not meet";
      EXPECT_EQ(joined.sampleRate, whole.sampleRate) << voice;
      EXPECT_NEAR(joined.seconds() / whole.seconds(), 1.0, 0.02) << voice;

      // Pieces begin where the whole rendering starts a sentence.
      std::set<std::uint32_t> sentenceStarts;
      for (const wire::protocol::Mark& m : wholeRun.marks)
        if (m.kind == wire::protocol::kSentenceMark) sentenceStarts.insert(m.textBegin);
      std::size_t moved = 0;
      std::vector<wire::protocol::Mark> splitWords;
      std::uint64_t offset = 0;
      for (std::size_t i = 0; i < pieceRuns.size(); ++i) {
        const std::string piece = voice + " piece " + std::to_string(i);
        std::vector<wire::protocol::Mark> words = wordsOf(pieceRuns[i].marks);
        expectWordsInOrderWithin(words, pieceRuns[i].samples, text, piece);
        expectSentencesKeepTheirFirstWords(pieceRuns[i].marks, text, piece);
        if (i > 0) {
          const wire::protocol::Mark* firstSentence = nullptr;
          for (const wire::protocol::Mark& m : pieceRuns[i].marks)
            if (m.kind == wire::protocol::kSentenceMark && !firstSentence) firstSentence = &m;
          if (firstSentence != nullptr) {
            EXPECT_TRUE(sentenceStarts.count(firstSentence->textBegin))
                << piece << " begins at byte " << firstSentence->textBegin << ", where the whole text starts no sentence";
            if (firstSentence->textBegin != bounds[i]) ++moved;
          }
        }
        for (const wire::protocol::Mark& w : wordsOf(pieceRuns[i].marks, offset)) splitWords.push_back(w);
        offset += pieceRuns[i].samples;
      }
      EXPECT_EQ(offset, joined.samples.size()) << voice << ": the joined audio is the pieces' audio";

      std::vector<wire::protocol::Mark> wholeWords = wordsOf(wholeRun.marks);
      expectWordsInOrderWithin(wholeWords, whole.samples.size(), text, voice + " whole");
      expectSentencesKeepTheirFirstWords(wholeRun.marks, text, voice + " whole");
      ASSERT_EQ(splitWords.size(), wholeWords.size()) << voice << ": words lost or added";
      double worst = 0;
      for (std::size_t i = 0; i < wholeWords.size(); ++i) {
        const wire::protocol::Mark& a = wholeWords[i];
        const wire::protocol::Mark& b = splitWords[i];
        ASSERT_EQ(std::make_pair(b.textBegin, b.textEnd), std::make_pair(a.textBegin, a.textEnd))
            << voice << ": word " << i << " is " << quoted(text, b) << ", not " << quoted(text, a);
        const double lengthA = double(a.sampleEnd - a.sampleBegin) / whole.sampleRate;
        const double lengthB = double(b.sampleEnd - b.sampleBegin) / whole.sampleRate;
        worst = std::max(worst, std::abs(lengthB - lengthA));
        EXPECT_NEAR(lengthB, lengthA, 0.06 + 0.05 * lengthA) << voice << ": " << quoted(text, a);
      }
      std::printf("%s: %zu words, %zu pieces (%zu cuts moved by the engine), %.2f s whole, %.2f s split, "
                  "largest word length difference %.0f ms\n",
                  c.voice, wholeWords.size(), pieceRuns.size(), moved, whole.seconds(), joined.seconds(),
                  worst * 1000);
    }();
  }
}

}  // namespace
}  // namespace zo::testing
