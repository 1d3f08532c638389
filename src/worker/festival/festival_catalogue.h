// Festival's catalogue: the voices it finds on its voice path, described by
// their own declarations.
//
// The catalogue is read in a child process of the worker with a heap of its
// own, small enough to start in a few milliseconds: the worker that lists
// the voices at the service's start pays nothing for the heap that speaking
// needs, and keeps no trace of the listing. Used by the worker's one thread.
#pragma once

#include <string>
#include <vector>

#include "wire/speech_voice.h"
#include "worker/child_process.h"
#include "worker/festival/festival_text.h"

namespace zo::worker {

class FestivalCatalogue {
 public:
  // Starts reading the catalogue in a child process, if not yet started or
  // read, so that the other engines can list theirs meanwhile.
  void prepare();

  // The voices in catalogue order (English first, then by language tag;
  // Festival's order within one), identifiers prefixed "festival:"; empty
  // when Festival cannot start or finds none. Reads them the first time
  // (waiting for the child prepare() started).
  const std::vector<wire::SpeechVoice>& voices();

 private:
  void collect();

  bool read_ = false;
  ChildProcess lister_;
  std::vector<wire::SpeechVoice> voices_;
};

// The character set of the voice Festival knows as `key`: the one it
// declares, else that of the Finnish and Italian voices' lexicons, which
// declare none, else UTF-8. Needs festivalStarted.
FestivalCoding festivalCodingOf(const std::string& key);

}  // namespace zo::worker
