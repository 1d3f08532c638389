#include "worker/festival/festival_engine.h"

// First: the names the Festival headers use must be those of the archives.
#include "worker/festival/festival_symbols.h"

#include <festival/festival.h>

#include <string>
#include <vector>

#include "worker/festival/festival_catalogue.h"
#include "worker/festival/festival_holder.h"
#include "worker/festival/festival_scheme.h"

namespace zo::worker {

namespace {

class FestivalEngine final : public SpeechEngine {
 public:
  const char* name() const override { return "festival"; }

  // The slowest accepted texts (2,000 letters spelled out one by one, read at
  // half speed by the HTS voice: 17 minutes of audio) took 40 ms per code
  // point; numbers 20 ms, and the diphone and clunits voices under 2 ms.
  double cpuSecondsPerCodePoint() const override { return 0.2; }

  void prepareVoices() override { catalogue_.prepare(); }

  const std::vector<wire::SpeechVoice>& voices() override { return catalogue_.voices(); }

  // Renders in the voice's holder (festival_holder.h), forked from this
  // process once Festival has started here as its own start-up leaves it.
  bool speakRange(const std::string& key, const std::string& text, const SpeakSettings& settings,
                  AudioSink& sink, SpeakRange& range) override {
    if (!listed(key) || !festivalReady()) return false;
    return holder_.render(key, text, settings, sink, range);
  }

  ~FestivalEngine() override { holder_.end(); }

 private:
  bool listed(const std::string& key) {
    const std::string identifier = "festival:" + key;
    for (const wire::SpeechVoice& v : catalogue_.voices())
      if (v.identifier == identifier) return true;
    return false;
  }

  FestivalCatalogue catalogue_;
  FestivalHolder holder_;
};

}  // namespace

std::unique_ptr<SpeechEngine> makeFestivalEngine() { return std::make_unique<FestivalEngine>(); }

}  // namespace zo::worker
