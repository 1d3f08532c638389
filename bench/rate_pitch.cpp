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

const char* kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away.";

Wav speak(ServiceProcess& service, const std::string& voice, const char* key, double value) {
  char line[512];
  std::snprintf(line, sizeof line, R"({"id":1,"voice":"%s","text":"%s","%s":%g})", voice.c_str(),
                kSentence, key, value);
  service.sendLine(line);
  std::optional<std::string> reply = service.readLine();
  JsonDocument doc = reply ? parseReplyLine(*reply) : JsonDocument();
  if (!doc.IsObject() || !doc["ok"].GetBool()) return {};
  return parseWav(decodeBase64(doc["wav"].GetString()).value_or("")).value_or(Wav{});
}

const char* verdict(double ratio, double target, double tolerance) {
  return ratio >= target * (1 - tolerance) && ratio <= target * (1 + tolerance) ? "met" : "NOT MET";
}

}  // namespace

int main() {
  ServiceProcess service;
  if (service.readBytes(25) != "__ZO_TTS__{\"ready\":true}\n") {
    std::fprintf(stderr, "zo-rate-pitch: the service did not start\n");
    return 1;
  }
  std::printf("%-22s %10s %10s %10s %10s\n", "voice", "rate 0.0", "rate 1.0", "pitch 0.5", "pitch 2.0");
  int failures = 0;
  for (const char* voice : {"espeak-ng:gmw/en-US", "flite:cmu_us_slt", "flite:cmu_us_awb",
                            "flite:cmu_us_rms", "flite:cmu_us_kal16"}) {
    double normal = speak(service, voice, "rate", 0.5).seconds();
    double slow = speak(service, voice, "rate", 0.0).seconds() / normal;
    double fast = speak(service, voice, "rate", 1.0).seconds() / normal;
    Wav base = speak(service, voice, "pitch", 1.0);
    double f0 = medianF0(base.samples, base.sampleRate);
    Wav lowWav = speak(service, voice, "pitch", 0.5), highWav = speak(service, voice, "pitch", 2.0);
    double low = medianF0(lowWav.samples, lowWav.sampleRate) / f0;
    double high = medianF0(highWav.samples, highWav.sampleRate) / f0;
    if (normal <= 0 || f0 <= 0) {
      std::printf("%-22s no audio\n", voice);
      ++failures;
      continue;
    }
    std::printf("%-22s %5.3f %-4s %5.3f %-4s %5.3f %-4s %5.3f %-4s  (%.2f s, F0 %.0f Hz)\n", voice, slow,
                verdict(slow, 2.0, 0.15), fast, verdict(fast, 0.5, 0.15), low, verdict(low, 0.5, 0.12),
                high, verdict(high, 2.0, 0.12), normal, f0);
  }
  service.closeStdin();
  service.waitExit();
  return failures == 0 ? 0 : 1;
}
