// Odd texts (odd_texts.h) through the built service to every voice of every
// engine in its catalogue, a few requests in flight at a time as a host sends
// them: every request is answered exactly once, with a well-formed WAV at the
// voice's rate or the failure reply, none slower than replyBound, and the
// service is still alive and ends quietly afterwards.
//
// ZO_ODD_TEXTS=N sets the number of texts (default 300, 100 in the sanitizer
// builds), ZO_ODD_SEED=S the seed (every failure prints the seed and the
// text's number, which replay it), ZO_ODD_VOICES=PREFIX restricts the run to
// the voices whose identifier starts with PREFIX, ZO_ODD_FINDINGS=FILE writes
// each finding's request whole to FILE and ZO_ODD_REQUESTS=FILE every request
// line in the order sent. The run prints what it found.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <fstream>
#include <sched.h>
#include <sys/resource.h>
#include <thread>

#include "audio_analysis.h"
#include "odd_texts.h"
#include "quiet_end.h"
#include "reply_json.h"
#include "service_process.h"

namespace zo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Requests in flight at once: two per processor of a CI machine, as a host
// that keeps the service busy without queueing its whole backlog.
constexpr std::size_t kInFlight = 4;

#ifdef ZO_SANITIZER_BUILD
constexpr std::size_t kDefaultTexts = 100;
#else
constexpr std::size_t kDefaultTexts = 300;
#endif

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Voice {
  std::string id, lang;
};

// The rate each engine renders at, where the engine fixes it; other voices
// are held to the rate of their own first reply.
unsigned knownRate(const std::string& voice) {
  if (voice == "flite:cmu_us_kal") return 8000;
  if (voice.rfind("flite:", 0) == 0) return 16000;
  if (voice.rfind("espeak-ng:", 0) == 0) return 22050;
  return 0;
}

constexpr unsigned bit(TextClass kind) { return 1u << static_cast<int>(kind); }
constexpr unsigned kEveryClass = (1u << kTextClassCount) - 1;

// Where a failure reply is known to be the right one, or a known fault: any
// other failure is an error of the test. speak_test.cpp holds a short input
// of each kind.
struct KnownFailure {
  const char* voicePrefix;
  unsigned classes;  // bit(TextClass) for each class it may fail on
};
const KnownFailure kKnownFailures[] = {
    // espeak-ng 1.51 aborts on some inputs: runs of letters and full stops in
    // turn, some runs of punctuation (its Kyrgyz voice), a decimal with
    // leading zeros (its Irish voice), and, only some of the time, emoji with
    // tag flags (its Armenian voice, one run in five from its own command
    // line). So a failure can come on any class, in at most one of
    // kMostEspeakFailures of its replies.
    {"espeak-ng:", kEveryClass},
    // Festival's Hindi, Marathi and Telugu voices crash on Latin letters, and
    // the Telugu one on some runs of its own script's letters and marks.
    {"festival:hindi_NSK_diphone", kEveryClass},
    {"festival:marathi_NSK_diphone", kEveryClass},
    {"festival:telugu_NSK_diphone", kEveryClass},
    // Faults of these voices' own text rules, which any class can carry: the
    // Russian voice's on ASCII symbols and decimals inside a word ("50%",
    // "a@b", "3.5"), the Italian ones' on some ("#"), the Finnish ones' on a
    // word that ends in a z after a vowel ("oz", "jazz"), and the English
    // diphone voice's on a text with no word it can say (musical notes).
    {"festival:msu_ru_nsh_clunits", kEveryClass},
    {"festival:pc_diphone", kEveryClass},
    {"festival:lp_diphone", kEveryClass},
    {"festival:suo_fi_lj_diphone", kEveryClass},
    {"festival:hy_fi_mv_diphone", kEveryClass},
    {"festival:ked_diphone", kEveryClass},
    // The Czech voices on some runs of symbols and some words of hundreds of
    // one letter, the Catalan one on some runs of quotes between words.
    {"festival:czech_", bit(TextClass::kPunctuation) | bit(TextClass::kLongWord)},
    {"festival:upc_ca_ona_hts", bit(TextClass::kPunctuation)},
    // The HTS voice cmu_us_slt_arctic_hts is allowed no failure.
};

// One reply in this many from espeak-ng may be a failure: its crashes come
// from odd inputs, about one in a hundred of them.
[[maybe_unused]] constexpr std::size_t kMostEspeakFailures = 20;

bool knownFailure(const std::string& voice, TextClass kind) {
  for (const KnownFailure& k : kKnownFailures)
    if (voice.rfind(k.voicePrefix, 0) == 0 && (k.classes & bit(kind)) != 0) return true;
  return false;
}

struct Sent {
  std::uint64_t index;
  const Voice* voice;
  OddText text;
  Clock::time_point written;
};

struct Finding {
  std::uint64_t index;
  std::string voice;
  TextClass kind;
  std::string what;  // "synthesis failed", "slow: 12345 ms"
  std::string json;
};

std::string excerpt(const std::string& json, std::size_t most = 240) {
  return json.size() <= most ? json : json.substr(0, most) + "...(" + std::to_string(json.size()) + " bytes)";
}

// Reads the service's lines on a thread of its own and stamps each with the
// time it arrived, so that the time the test spends checking a large reply
// is not counted against the replies behind it.
class StampedLines {
 public:
  explicit StampedLines(ServiceProcess& service)
      : thread_([this, &service] {
          while (!stop_) {
            std::optional<std::string> line = service.readLine(100ms);
            if (!line) continue;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(std::move(*line), Clock::now());
            ready_.notify_one();
          }
        }) {}
  ~StampedLines() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The next line and when it came, or nullopt after `timeout`.
  std::optional<std::pair<std::string, Clock::time_point>> next(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !lines_.empty(); })) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::string, Clock::time_point>> lines_;
  std::thread thread_;
};

class OddTextsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override { ASSERT_EQ(service_.readBytes(25), "__ZO_TTS__{\"ready\":true}\n"); }

  // {"id":N,"ok":true,"voices":[{"id":...,"lang":...},...]}
  std::vector<Voice> voices(std::int64_t id) {
    service_.sendLine("{\"id\":" + std::to_string(id) + ",\"cmd\":\"voices\"}");
    std::optional<std::string> line = service_.readLine(30s);
    std::vector<Voice> out;
    if (!line) return out;
    JsonDocument reply = parseReplyLine(*line);
    if (!reply.IsObject() || !reply.HasMember("voices") || !reply["voices"].IsArray()) return out;
    for (const auto& v : reply["voices"].GetArray()) out.push_back({v["id"].GetString(), v["lang"].GetString()});
    return out;
  }

  ServiceProcess service_;
};

// How long one reply may take, from the write of its request to the whole
// reply line. Each rendering runs within a CPU deadline that its worker sets
// (resource_limits.h): 1 s plus 0.01 s (espeak-ng) or 0.2 s (flite,
// Festival) per code point of its text, past which it is ended and answered
// with the failure. With kInFlight requests on 2 processors each rendering
// gets at least half a processor, so its reply comes within twice its
// deadline; twice that again leaves room for a CI machine loaded by other
// work. Below a minute the bound is a minute: the fixed costs of a reply
// (a worker started afresh after a crash, a reply of megabytes) are not
// proportional to the text. A worker that stalls without using its CPU, or
// a reply that is never written, goes past it.
std::chrono::milliseconds replyBound(const std::string& voice, const OddText& text) {
  const double perCodePoint = voice.rfind("espeak-ng:", 0) == 0 ? 0.01 : 0.2;
  const double deadline = 1.0 + perCodePoint * static_cast<double>(text.codePoints);
  return std::max<std::chrono::milliseconds>(60s, std::chrono::milliseconds(static_cast<long>(4 * 1000 * deadline)));
}

// Replies slower than this are listed among the findings, within the bound
// or not.
constexpr auto kSlowReply = 20s;

TEST_F(OddTextsTest, EveryVoiceAnswersEveryOddText) {
  const std::uint64_t seed = envNumber("ZO_ODD_SEED", 20261218);
  const std::size_t count = envNumber("ZO_ODD_TEXTS", kDefaultTexts);
  const char* only = std::getenv("ZO_ODD_VOICES");
  std::vector<Voice> catalogue = voices(1);
  ASSERT_GT(catalogue.size(), 100u);
  std::vector<Voice> chosen;
  for (const Voice& v : catalogue)
    if (only == nullptr || v.id.rfind(only, 0) == 0) chosen.push_back(v);
  ASSERT_FALSE(chosen.empty()) << "no voice starts with " << only;

  std::vector<std::string> languages;
  for (const Voice& v : catalogue) languages.push_back(v.lang);
  OddTexts texts(seed, languages);
  const std::string replay = "ZO_ODD_SEED=" + std::to_string(seed) + " ZO_ODD_TEXTS=" + std::to_string(count) +
                             (only ? std::string(" ZO_ODD_VOICES=") + only : "");

  // Text i goes to voice i mod V; each round over the voices moves every
  // voice on to the next class, so a run of V times the classes gives each
  // voice one text of each.
  std::vector<Sent> plan;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Voice& voice = chosen[i % chosen.size()];
    const auto kind = static_cast<TextClass>((i / chosen.size() + i % chosen.size()) % kTextClassCount);
    plan.push_back({i, &voice, texts.make(i, kind, voice.lang), {}});
  }

  // Every request line as sent, to replay a run in another order or with fewer workers.
  std::ofstream requestLog;
  if (const char* path = std::getenv("ZO_ODD_REQUESTS")) requestLog.open(path);
  std::map<std::int64_t, Sent*> pending;
  std::set<std::int64_t> answered;
  std::map<std::string, unsigned> rateOf;
  std::vector<Finding> findings;
  std::map<std::string, std::size_t> failuresByVoice, repliesByVoice;
  std::map<TextClass, std::pair<std::size_t, Clock::duration>> timeByClass;
  std::size_t okReplies = 0, invalidReplies = 0, failures = 0;
  Clock::duration slowest{};
  std::string slowestWhat;
  const auto start = Clock::now();
  StampedLines replies(service_);
  std::size_t next = 0;
  while (next < plan.size() || !pending.empty()) {
    while (pending.size() < kInFlight && next < plan.size()) {
      Sent& s = plan[next++];
      // Ids from 1000 on: the voices requests have their own.
      const std::int64_t id = 1000 + static_cast<std::int64_t>(s.index);
      const std::string line = "{\"id\":" + std::to_string(id) + ",\"voice\":" + jsonString(s.voice->id) +
                               ",\"text\":" + s.text.json + "}";
      if (requestLog.is_open()) requestLog << line << "\n";
      s.written = Clock::now();
      ASSERT_TRUE(service_.sendLine(line)) << "the service stopped reading; " << replay;
      pending[id] = &s;
    }
    std::chrono::milliseconds wait{0};
    for (const auto& [id, p] : pending) wait = std::max(wait, replyBound(p->voice->id, p->text));
    auto stamped = replies.next(wait + 30s);
    if (!stamped) {
      std::ostringstream waiting;
      for (const auto& [id, s] : pending)
        waiting << "\n  #" << s->index << " " << s->voice->id << " " << className(s->text.kind) << ": "
                << excerpt(s->text.json);
      ADD_FAILURE() << "no reply for " << (wait + 30s).count() << " ms (" << replay << "); waiting:"
                    << waiting.str();
      break;
    }
    const std::string* line = &stamped->first;
    const auto now = stamped->second;
    JsonDocument reply = parseReplyLine(*line);
    ASSERT_TRUE(reply.IsObject()) << "not a reply line: " << excerpt(*line);
    ASSERT_TRUE(reply.HasMember("id") && reply["id"].IsInt64()) << excerpt(*line);
    const std::int64_t id = reply["id"].GetInt64();
    ASSERT_TRUE(answered.insert(id).second) << "id " << id << " answered twice";
    auto it = pending.find(id);
    ASSERT_NE(it, pending.end()) << "a reply to no request: " << excerpt(*line);
    const Sent& s = *it->second;
    pending.erase(it);
    const std::string where = "#" + std::to_string(s.index) + " " + s.voice->id + " " +
                              std::string(className(s.text.kind)) + " (" + replay + "): " + excerpt(s.text.json);
    ++repliesByVoice[s.voice->id];
    const auto took = now - s.written;
    ++timeByClass[s.text.kind].first;
    timeByClass[s.text.kind].second += took;
    if (took > slowest) slowest = took, slowestWhat = where;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    const auto bound = replyBound(s.voice->id, s.text);
    if (took > kSlowReply)
      findings.push_back({s.index, s.voice->id, s.text.kind,
                          "slow: " + std::to_string(ms) + " ms (bound " + std::to_string(bound.count()) + " ms)",
                          s.text.json});
#ifndef ZO_SANITIZER_BUILD
    // (The sanitizer builds render several times slower: they report.)
    EXPECT_LE(took, bound) << ms << " ms for " << where;
#endif
    ASSERT_TRUE(reply.HasMember("ok") && reply["ok"].IsBool()) << excerpt(*line);
    if (!s.text.valid) {
      ++invalidReplies;
      EXPECT_FALSE(reply["ok"].GetBool()) << where;
      if (reply.HasMember("error")) {
        EXPECT_STREQ(reply["error"].GetString(), "invalid text") << where;
      }
      continue;
    }
    if (!reply["ok"].GetBool()) {
      ++failures;
      ++failuresByVoice[s.voice->id];
      const std::string error = reply.HasMember("error") && reply["error"].IsString() ? reply["error"].GetString() : "";
      EXPECT_EQ(error, "synthesis failed") << where;
      EXPECT_TRUE(knownFailure(s.voice->id, s.text.kind)) << "an unexpected failure: " << where;
      findings.push_back({s.index, s.voice->id, s.text.kind, error, s.text.json});
      continue;
    }
    ++okReplies;
    // A voice that fails on a text hands it to the next voice of its
    // language, which the reply names: only where it is known to fail.
    const std::string spoke = reply["voice"].GetString();
    if (spoke != s.voice->id) {
      EXPECT_TRUE(knownFailure(s.voice->id, s.text.kind)) << "spoken by " << spoke << ": " << where;
    }
    std::optional<std::string> bytes = decodeBase64(reply["wav"].GetString());
    ASSERT_TRUE(bytes) << "not base64: " << where;
    std::optional<Wav> wav = parseWav(*bytes);
    ASSERT_TRUE(wav) << "not a 16-bit mono WAV whose header matches its size: " << where;
    if (wav->samples.empty()) {
      // A text with nothing the voice can say: the WAV of no samples, whose
      // header carries the service's initial rate whatever the voice.
      EXPECT_EQ(wav->sampleRate, 22050u) << "an empty rendering's header: " << where;
      continue;
    }
    const unsigned rate = rateOf.emplace(spoke, wav->sampleRate).first->second;
    EXPECT_EQ(wav->sampleRate, rate) << "not the rate of the voice's other replies: " << where;
    if (unsigned known = knownRate(spoke)) {
      EXPECT_EQ(wav->sampleRate, known) << where;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t espeakReplies = 0, espeakFailures = 0;
  for (const auto& [voice, n] : repliesByVoice) {
    if (voice.rfind("espeak-ng:", 0) != 0) continue;
    espeakReplies += n;
    if (auto failed = failuresByVoice.find(voice); failed != failuresByVoice.end()) espeakFailures += failed->second;
  }
#ifndef ZO_SANITIZER_BUILD
  // (In the sanitizer builds AddressSanitizer's checks of memcpy and strcpy
  // end espeak-ng's worker on overruns that go unnoticed otherwise, in about
  // one reply in ten: those builds report.)
  EXPECT_LE(espeakFailures * kMostEspeakFailures, espeakReplies)
      << espeakFailures << " of espeak-ng's " << espeakReplies << " replies failed (" << replay << ")";
#else
  std::printf("odd texts: %zu of espeak-ng's %zu replies failed\n", espeakFailures, espeakReplies);
#endif
  EXPECT_EQ(answered.size(), plan.size());
  EXPECT_EQ(replies.next(1s), std::nullopt) << "a reply after the last request was answered";
  replies.stop();

  // Still alive: it lists the same voices and speaks a plain sentence.
  EXPECT_EQ(voices(2).size(), catalogue.size());
  service_.sendLine(R"({"id":3,"text":"Still here, after all that."})");
  std::optional<std::string> plain = service_.readLine(30s);
  ASSERT_TRUE(plain) << "no reply to a plain speak request";
  JsonDocument doc = parseReplyLine(*plain);
  ASSERT_TRUE(doc.IsObject() && doc["ok"].GetBool()) << excerpt(*plain);
  std::optional<std::string> bytes = decodeBase64(doc["wav"].GetString());
  std::optional<Wav> wav = bytes ? parseWav(*bytes) : std::nullopt;
  ASSERT_TRUE(wav);
  EXPECT_GT(wav->seconds(), 1.0);
  EXPECT_EQ(service_.zombieChildren(), std::set<pid_t>());
  std::set<pid_t> workers = service_.children();
  expectEndsQuietly(service_);
  EXPECT_TRUE(allGone(workers));
  EXPECT_TRUE(noChildrenLeft()) << "a worker outlived the service";

  cpu_set_t processors;
  const int nproc = ::sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 0;
  std::cout << "odd texts: " << plan.size() << " texts to " << chosen.size() << " voices (seed " << seed << ", "
            << kInFlight << " in flight, " << nproc << " processors): " << okReplies
            << " spoken, " << failures << " failed, " << invalidReplies << " invalid on purpose, in " << seconds
            << " s; slowest reply " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms, " << slowestWhat << "\n  CPU: this test " << cpuSeconds(RUSAGE_SELF)
            << " s, the service and its workers " << cpuSeconds(RUSAGE_CHILDREN) << " s\n  scripts:";
  for (const auto& [script, letters] : texts.scripts()) std::cout << " " << script << "(" << letters << ")";
  std::cout << "\n";
  std::cout << "  mean reply by class:";
  for (const auto& [kind, n] : timeByClass)
    std::cout << " " << className(kind) << " "
              << std::chrono::duration_cast<std::chrono::milliseconds>(n.second).count() / n.first << " ms";
  std::cout << "\n";
  for (const auto& [voice, n] : failuresByVoice)
    std::cout << "  failures: " << voice << " " << n << " of " << repliesByVoice[voice] << "\n";
  for (const Finding& f : findings)
    std::cout << "  finding #" << f.index << " " << f.voice << " " << className(f.kind) << ": " << f.what << ": "
              << excerpt(f.json, 160) << "\n";
  // Each finding's request whole, one a line, to replay or to add to a test.
  if (const char* path = std::getenv("ZO_ODD_FINDINGS")) {
    std::ofstream file(path);
    for (const Finding& f : findings)
      file << "{\"voice\":" << jsonString(f.voice) << ",\"text\":" << f.json << "}\n";
  }
}

}  // namespace
}  // namespace zo::testing
