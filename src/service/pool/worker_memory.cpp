#include "service/pool/worker_memory.h"

#include <algorithm>

namespace zo::service {

WorkerMemory::Slot WorkerMemory::addSlot() {
  const Slot slot = next_++;
  workers_[slot];
  return slot;
}

void WorkerMemory::removeSlot(Slot slot) { workers_.erase(slot); }

namespace {

// flite and espeak-ng render in the worker and cost it a few MB at most:
// any worker may take their voices, without a probe first (which
// would hold the first long text in such a voice to one worker) and whatever
// a measurement says (a sanitizer build's workers measure tens of MB).
bool renderedInWorker(const std::string& voice) {
  return voice.rfind("flite:", 0) == 0 || voice.rfind("espeak-ng:", 0) == 0;
}

}  // namespace

bool heldInChild(const std::string& voice) { return !renderedInWorker(voice); }

WorkerMemory::Decision WorkerMemory::decide(Slot slot, const std::string& voice, bool late) const {
  auto self = workers_.find(slot);
  if (self == workers_.end()) return Decision::kWait;
  const Worker& me = self->second;
  if (me.voices.count(voice) != 0) return Decision::kTake;
  const bool meLarge = me.footprintKb >= limits_.largeKb;
  if (renderedInWorker(voice)) return Decision::kTake;
  auto known = costs_.find(voice);
  if (known != costs_.end() && known->second < limits_.largeKb) return Decision::kTake;
  // A voice of unknown cost being loaded elsewhere counts nothing yet: the
  // Russian voice's units grow its worker by some 300 MB over seconds. No
  // other voice that may cost much loads until it is measured.
  for (const auto& [other, worker] : workers_)
    if (other != slot && !worker.probing.empty()) return Decision::kWait;
  // A voice of unknown cost may cost as much as the Russian voice, 40% of
  // the budget: it loads where half the budget is free.
  // Measured once (after the probe's first job), a voice may still grow
  // well past the growth allowed for: ked's child grew from 46 to 73 MB
  // after its first piece. Until measured again, it has room for its cost
  // twice over.
  const double growth = measurements(voice) < 2 ? std::max(2.0, limits_.growth) : limits_.growth;
  const auto room = known != costs_.end() ? static_cast<std::size_t>(static_cast<double>(known->second) * growth)
                                          : limits_.budgetKb / 2;
  const std::size_t total = totalKb();
  if (total + room <= limits_.budgetKb) return Decision::kTake;
  if (meLarge && total - me.footprintKb + room <= limits_.budgetKb) return Decision::kTakeFresh;
  bool othersLarge = false;
  for (const auto& [other, worker] : workers_)
    if (other != slot && worker.footprintKb >= limits_.largeKb) othersLarge = true;
  if (!othersLarge) return meLarge ? Decision::kTakeFresh : Decision::kTake;
  // Room for the oldest job is made by the workers holding other large
  // voices, one after another, never by passing the budget.
  if (late && meLarge && !heldElsewhere(slot, voice)) return Decision::kGiveUp;
  return Decision::kWait;
}

bool WorkerMemory::reservesRoom(Slot slot, const std::string& voice, bool late, Decision decision) const {
  if (!late || (decision != Decision::kWait && decision != Decision::kGiveUp)) return false;
  auto self = workers_.find(slot);
  if (self != workers_.end() && self->second.voices.count(voice) != 0) return false;
  return loads(slot, voice) && !heldElsewhere(slot, voice);
}

bool WorkerMemory::loads(Slot slot, const std::string& voice) const {
  if (renderedInWorker(voice)) return false;
  auto self = workers_.find(slot);
  if (self != workers_.end() && self->second.voices.count(voice) != 0) return false;
  auto known = costs_.find(voice);
  return known == costs_.end() || known->second >= limits_.largeKb;
}

unsigned WorkerMemory::measurements(const std::string& voice) const {
  auto counted = measurements_.find(voice);
  return counted == measurements_.end() ? 0 : counted->second;
}

bool WorkerMemory::heldElsewhere(Slot slot, const std::string& voice) const {
  for (const auto& [other, worker] : workers_)
    if (other != slot && worker.voices.count(voice) != 0) return true;
  return false;
}

void WorkerMemory::take(Slot slot, const std::string& voice) {
  auto self = workers_.find(slot);
  if (self == workers_.end()) return;
  Worker& me = self->second;
  if (me.voices.count(voice) != 0) return;
  me.voices.emplace(voice, me.footprintKb);
  auto known = costs_.find(voice);
  if (known == costs_.end()) {
    me.probing = voice;
  } else {
    // Counted at once, before the worker has loaded it: the workers that
    // take the voice next must see it.
    me.footprintKb += known->second;
  }
}

void WorkerMemory::measured(Slot slot, const std::string& voice, std::size_t footprintKb) {
  auto self = workers_.find(slot);
  if (self == workers_.end()) return;
  Worker& me = self->second;
  if (me.probing == voice) me.probing.clear();
  if (footprintKb == 0) return;  // unread: keep what was known
  if (renderedInWorker(voice)) me.settled.insert(voice);
  // The highest seen is kept: a measurement taken while the worker is
  // between renderings, or early in one, misses the peak of the next.
  if (footprintKb > me.footprintKb) me.footprintKb = footprintKb;
  auto held = me.voices.find(voice);
  if (held == me.voices.end()) return;
  // What the worker grew by since it took the voice on: the voice's cost,
  // or more when other voices came in since; the highest seen is kept, as a
  // voice's data grows as it is used.
  ++measurements_[voice];
  const std::size_t grown = footprintKb > held->second ? footprintKb - held->second : 0;
  std::size_t& cost = costs_[voice];
  if (grown > cost) cost = grown;
}

void WorkerMemory::emptied(Slot slot) {
  auto self = workers_.find(slot);
  if (self == workers_.end()) return;
  self->second = Worker{};
}

bool WorkerMemory::worthMeasuring(Slot slot, const std::string& voice) const {
  auto self = workers_.find(slot);
  return self == workers_.end() || !renderedInWorker(voice) || self->second.settled.count(voice) == 0;
}

bool WorkerMemory::large(Slot slot) const {
  auto self = workers_.find(slot);
  if (self == workers_.end() || self->second.footprintKb < limits_.largeKb) return false;
  // Only a voice of an engine that may cost much makes a worker large: a
  // worker that has spoken only flite and espeak-ng measures tens of MB
  // under a sanitizer, and it is no reason to stop it sooner.
  for (const auto& [voice, before] : self->second.voices)
    if (!renderedInWorker(voice)) return true;
  return false;
}

bool WorkerMemory::costly(Slot slot, const std::string& voice) const {
  if (renderedInWorker(voice) && !large(slot)) return false;
  auto known = costs_.find(voice);
  return known == costs_.end() || known->second >= limits_.largeKb || large(slot);
}

std::size_t WorkerMemory::costKb(const std::string& voice) const {
  auto known = costs_.find(voice);
  return known == costs_.end() ? 0 : known->second;
}

std::size_t WorkerMemory::totalKb() const {
  std::size_t total = serviceKb_;
  for (const auto& [slot, worker] : workers_) total += worker.footprintKb;
  return total;
}

}  // namespace zo::service
