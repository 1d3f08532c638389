// Measures what rate and pitch do to the audio, through the running service:
// for each voice, the duration at rates 0.0 and 1.0 against 0.5, and the
// median fundamental frequency at pitch 0.5 and 2.0 against 1.0.
//
//   build/zo-rate-pitch
//
// Targets: durations about 2 and 0.5 times (within 15%), F0 about 0.5 and 2
// times (within 12%).
#include <rapidjson/document.h>

#include <cstdio>
#include <map>
#include <string>

#include "audio_analysis.h"
#include "process/service_process.h"
#include "reply_json.h"

namespace {

using namespace zo::testing;

// Shared by every voice in the table that is given English. It goes into the request's JSON as it
// stands, so it must hold no double quote, backslash or control character.
const char* kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away.";

// Each voice reads a sentence of its language: Festival's Indian voices
// cannot read Latin letters.
const struct {
  // Sent as the request's "voice" and printed as the row's label. The loop in main unpacks the two
  // fields by position, so their order matters.
  const char* voice;
  // UTF-8 with the non-ASCII bytes written as hex escapes. Some literals are closed and reopened
  // after an escape because a hex escape takes in all hex digits that follow: \xA1 directly before
  // "belsk" would be read as \xA1be.
  const char* sentence;
} kVoices[] = {
    {"espeak-ng:gmw/en-US", kSentence},
    {"flite:cmu_us_slt", kSentence},
    {"flite:cmu_us_awb", kSentence},
    {"flite:cmu_us_rms", kSentence},
    {"flite:cmu_us_kal16", kSentence},
    {"festival:cmu_us_slt_arctic_hts", kSentence},
    {"festival:ked_diphone", kSentence},
    {"festival:upc_ca_ona_hts", "La r\xC3\xA0pida guineu marr\xC3\xB3 salta per sobre del gos mandr\xC3\xB3s, i despr\xC3\xA9s corre lluny."},
    {"festival:czech_dita", "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl \xC4\x8F\xC3\xA1" "belsk\xC3\xA9 \xC3\xB3" "dy a pak utekl daleko."},
    {"festival:czech_krb", "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl \xC4\x8F\xC3\xA1" "belsk\xC3\xA9 \xC3\xB3" "dy a pak utekl daleko."},
    {"festival:czech_machac", "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl \xC4\x8F\xC3\xA1" "belsk\xC3\xA9 \xC3\xB3" "dy a pak utekl daleko."},
    {"festival:czech_ph", "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl \xC4\x8F\xC3\xA1" "belsk\xC3\xA9 \xC3\xB3" "dy a pak utekl daleko."},
    {"festival:suo_fi_lj_diphone", "Nopea ruskea kettu hypp\xC3\xA4\xC3\xA4 laiskan koiran yli ja juoksee sitten kauas."},
    {"festival:hy_fi_mv_diphone", "Nopea ruskea kettu hypp\xC3\xA4\xC3\xA4 laiskan koiran yli ja juoksee sitten kauas."},
    {"festival:pc_diphone", "La rapida volpe marrone salta sopra il cane pigro, e poi corre lontano."},
    {"festival:lp_diphone", "La rapida volpe marrone salta sopra il cane pigro, e poi corre lontano."},
    {"festival:msu_ru_nsh_clunits", "\xD0\x91\xD1\x8B\xD1\x81\xD1\x82\xD1\x80\xD0\xB0\xD1\x8F \xD0\xBA\xD0\xBE\xD1\x80\xD0\xB8\xD1\x87\xD0\xBD\xD0\xB5\xD0\xB2\xD0\xB0\xD1\x8F \xD0\xBB\xD0\xB8\xD1\x81\xD0\xB0 \xD0\xBF\xD1\x80\xD1\x8B\xD0\xB3\xD0\xB0\xD0\xB5\xD1\x82 \xD1\x87\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB7 \xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB2\xD1\x83\xD1\x8E \xD1\x81\xD0\xBE\xD0\xB1\xD0\xB0\xD0\xBA\xD1\x83."},
    {"festival:hindi_NSK_diphone", "\xE0\xA4\xA4\xE0\xA5\x87\xE0\xA4\x9C \xE0\xA4\xAD\xE0\xA5\x82\xE0\xA4\xB0\xE0\xA5\x80 \xE0\xA4\xB2\xE0\xA5\x8B\xE0\xA4\xAE\xE0\xA4\xA1\xE0\xA4\xBC\xE0\xA5\x80 \xE0\xA4\x86\xE0\xA4\xB2\xE0\xA4\xB8\xE0\xA5\x80 \xE0\xA4\x95\xE0\xA5\x81\xE0\xA4\xA4\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 \xE0\xA4\x95\xE0\xA5\x87 \xE0\xA4\x8A\xE0\xA4\xAA\xE0\xA4\xB0 \xE0\xA4\x95\xE0\xA5\x82\xE0\xA4\xA6\xE0\xA4\xA4\xE0\xA5\x80 \xE0\xA4\xB9\xE0\xA5\x88\xE0\xA5\xA4"},
    {"festival:marathi_NSK_diphone", "\xE0\xA4\x9A\xE0\xA4\xAA\xE0\xA4\xB3 \xE0\xA4\xA4\xE0\xA4\xAA\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xB0\xE0\xA5\x80 \xE0\xA4\x95\xE0\xA5\x8B\xE0\xA4\xB2\xE0\xA5\x8D\xE0\xA4\xB9\xE0\xA4\xBE \xE0\xA4\x86\xE0\xA4\xB3\xE0\xA4\xB6\xE0\xA5\x80 \xE0\xA4\x95\xE0\xA5\x81\xE0\xA4\xA4\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xAF\xE0\xA4\xBE\xE0\xA4\xB5\xE0\xA4\xB0\xE0\xA5\x82\xE0\xA4\xA8 \xE0\xA4\x89\xE0\xA4\xA1\xE0\xA5\x80 \xE0\xA4\xAE\xE0\xA4\xBE\xE0\xA4\xB0\xE0\xA4\xA4\xE0\xA5\x8B"},
    {"festival:telugu_NSK_diphone", "\xE0\xB0\xB5\xE0\xB1\x87\xE0\xB0\x97\xE0\xB0\xB5\xE0\xB0\x82\xE0\xB0\xA4\xE0\xB0\xAE\xE0\xB1\x88\xE0\xB0\xA8 \xE0\xB0\x97\xE0\xB1\x8B\xE0\xB0\xA7\xE0\xB1\x81\xE0\xB0\xAE \xE0\xB0\xA8\xE0\xB0\x95\xE0\xB1\x8D\xE0\xB0\x95 \xE0\xB0\xB8\xE0\xB1\x8B\xE0\xB0\xAE\xE0\xB0\xB0\xE0\xB0\xBF \xE0\xB0\x95\xE0\xB1\x81\xE0\xB0\x95\xE0\xB1\x8D\xE0\xB0\x95 \xE0\xB0\xAE\xE0\xB1\x80\xE0\xB0\xA6\xE0\xB1\x81\xE0\xB0\x97\xE0\xB0\xBE \xE0\xB0\xA6\xE0\xB1\x82\xE0\xB0\x95\xE0\xB0\xBF\xE0\xB0\x82\xE0\xB0\xA6\xE0\xB0\xBF"},
};

// Sends one request and blocks until its reply line is read. Only one request is under way at a
// time, which is why the id can stay 1. `key` names the single setting that is varied, "rate" or
// "pitch"; the other is left out of the request. A missing reply, one whose "ok" is false, or
// audio that does not decode gives an empty Wav.
Wav speak(ServiceProcess& service, const std::string& voice, const char* sentence, const char* key,
          double value) {
  char line[4096];
  // snprintf cuts the line at 4095 bytes, so a new sentence has to fit in that together with the
  // rest of the request. %g writes 1.0 as 1, which is still a JSON number.
  std::snprintf(line, sizeof line, R"({"id":1,"voice":"%s","text":"%s","%s":%g})", voice.c_str(),
                sentence, key, value);
  service.sendLine(line);
  std::optional<std::string> reply = service.readLine();
  JsonDocument doc = reply ? parseReplyLine(*reply) : JsonDocument();
  if (!doc.IsObject() || !doc["ok"].GetBool()) return {};
  return parseWav(decodeBase64(doc["wav"].GetString()).value_or("")).value_or(Wav{});
}

// The tolerance is a share of the target, not an absolute margin: 2.0 with 0.15 accepts 1.7 to
// 2.3, and 0.5 with 0.12 accepts 0.44 to 0.56. A NaN ratio fails both comparisons and so is not
// met.
const char* verdict(double ratio, double target, double tolerance) {
  return ratio >= target * (1 - tolerance) && ratio <= target * (1 + tolerance) ? "met" : "NOT MET";
}

}  // namespace

int main() {
  ServiceProcess service;
  // The ready line is exactly 25 bytes with its newline. It has to be consumed here, or the first
  // readLine in speak would take it for a reply.
  if (service.readBytes(25) != "__ZO_TTS__{\"ready\":true}\n") {
    std::fprintf(stderr, "zo-rate-pitch: the service did not start\n");
    return 1;
  }
  std::printf("%-31s %10s %10s %10s %10s\n", "voice", "rate 0.0", "rate 1.0", "pitch 0.5", "pitch 2.0");
  int failures = 0;
  for (const auto& [voice, sentence] : kVoices) {
    double normal = speak(service, voice, sentence, "rate", 0.5).seconds();
    // Durations are compared as ratios to the same voice's own reading at 0.5: 3 s normally and 6
    // s here give 2.0.
    double slow = speak(service, voice, sentence, "rate", 0.0).seconds() / normal;
    double fast = speak(service, voice, sentence, "rate", 1.0).seconds() / normal;
    Wav base = speak(service, voice, sentence, "pitch", 1.0);
    double f0 = medianF0(base.samples, base.sampleRate);
    Wav lowWav = speak(service, voice, sentence, "pitch", 0.5);
    Wav highWav = speak(service, voice, sentence, "pitch", 2.0);
    double low = medianF0(lowWav.samples, lowWav.sampleRate) / f0;
    // Doubled, a high voice passes 500 Hz (czech_krb speaks at about 250):
    // the search for the doubled F0 reaches to 2.5 times the voice's own.
    const auto highest = static_cast<std::uint32_t>(std::max(500.0, 2.5 * f0));
    // At 200 Hz, 2.5 times the F0 is just 500, so lower voices keep that bound, while one at 250
    // Hz is searched up to 625.
    double high = medianF0(highWav.samples, highWav.sampleRate, highest) / f0;
    // Checked only after the divisions, which on doubles yield infinity or NaN instead of stopping
    // the program. Only the two reference readings count here; a failure at another rate or pitch
    // goes on to its verdict.
    if (normal <= 0 || f0 <= 0) {
      std::printf("%-31s no audio\n", voice);
      ++failures;
      continue;
    }
    // Each ratio and verdict fill ten columns, matching the header.
    std::printf("%-31s %5.3f %-4s %5.3f %-4s %5.3f %-4s %5.3f %-4s  (%.2f s, F0 %.0f Hz)\n", voice, slow,
                verdict(slow, 2.0, 0.15), fast, verdict(fast, 0.5, 0.15), low, verdict(low, 0.5, 0.12),
                high, verdict(high, 2.0, 0.12), normal, f0);
  }
  service.closeStdin();
  service.waitExit();
  // The status reflects voices without audio only; a target that is not met shows in the table
  // alone.
  return failures == 0 ? 0 : 1;
}
