#include "service/pool/worker_memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace zo::service {
namespace {

using Decision = WorkerMemory::Decision;

// A budget of 1,000 kB; 32 kB and up is large; large voices come in with room
// for half their cost again.
constexpr WorkerMemoryLimits kLimits{1000, 32, 1.5, std::chrono::seconds(2)};

struct Step {
  enum Kind { kTake, kMeasure, kEmpty } kind;
  unsigned slot;
  const char* voice;
  std::size_t kb;  // for kMeasure: the footprint measured after the job
};

Step take(unsigned slot, const char* voice) { return {Step::kTake, slot, voice, 0}; }
Step measure(unsigned slot, const char* voice, std::size_t kb) { return {Step::kMeasure, slot, voice, kb}; }
Step empty(unsigned slot) { return {Step::kEmpty, slot, "", 0}; }

// A worker in `slot` that has loaded `voice` and measures `kb` after it.
std::vector<Step> holding(unsigned slot, const char* voice, std::size_t kb) {
  return {take(slot, voice), measure(slot, voice, kb)};
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* what;
  std::vector<Step> steps;
  unsigned slot;  // the worker that looks at a job
  const char* voice;
  bool late;
  Decision expected;
};

TEST(WorkerMemory, DecidesWhichWorkerMayTakeAVoice) {
  const Case cases[] = {
      {"a voice of unknown cost: the first worker may load it", {}, 0, "big", false, Decision::kTake},
      {"a voice of unknown cost is loaded by one worker at a time", {take(0, "big")}, 1, "big", false,
       Decision::kWait},
      {"a voice of unknown cost loads where half the budget is free", holding(0, "a", 500), 1, "unknown", false,
       Decision::kTake},
      {"and not where less is", holding(0, "a", 501), 1, "unknown", false, Decision::kWait},
      {"or in place of a worker's other large voice", holding(0, "a", 400) + holding(1, "b", 200), 1, "unknown",
       false, Decision::kTakeFresh},
      {"a flite or espeak-ng voice needs no probe", {take(0, "espeak-ng:gmw/en-US")}, 1, "espeak-ng:gmw/en-US",
       false, Decision::kTake},
      {"nor does a flite one", {take(0, "flite:cmu_us_slt")}, 1, "flite:cmu_us_slt", false, Decision::kTake},
      {"nor is an espeak-ng voice held back by what its workers measure",
       holding(0, "espeak-ng:gmw/en-US", 900) + holding(1, "espeak-ng:gmw/en-US", 900), 2, "espeak-ng:gmw/en-US",
       false, Decision::kTake},
      {"a Festival voice does", {take(0, "festival:ked_diphone")}, 1, "festival:ked_diphone", false,
       Decision::kWait},
      {"the probe's worker went away: another may try", {take(0, "big"), empty(0)}, 1, "big", false,
       Decision::kTake},
      {"a job that failed ends the probe", {take(0, "big"), measure(0, "big", 0)}, 1, "big", false,
       Decision::kTake},
      {"measured, a second worker may load it while it fits", holding(0, "big", 300), 1, "big", false,
       Decision::kTake},
      {"measured once, it has room for its cost again", holding(0, "big", 400), 1, "big", false,
       Decision::kWait},
      {"measured twice, room for the growth allowed", holding(0, "big", 400) + std::vector{measure(0, "big", 400)},
       1, "big", false, Decision::kTake},
      {"a worker that took it counts before it is measured", holding(0, "big", 300) + std::vector{take(1, "big")},
       2, "big", false, Decision::kWait},
      {"a worker that holds the voice always takes it", holding(0, "big", 300) + holding(1, "big", 600), 1, "big",
       false, Decision::kTake},
      {"a small voice is never held back", holding(0, "big", 500) + holding(1, "big", 500) + holding(2, "small", 5),
       3, "small", false, Decision::kTake},
      {"a fresh worker in place of one holding another large voice",
       holding(0, "a", 400) + holding(1, "b", 400) + holding(2, "c", 300) + std::vector{empty(2)}, 1, "c", false,
       Decision::kTakeFresh},
      {"a worker with little to give back does not make room", holding(0, "a", 600) + holding(1, "c", 300) +
       std::vector{empty(1)} + holding(1, "small", 5), 1, "c", false, Decision::kWait},
      {"one worker may load a voice above the budget when no other holds a large footprint",
       holding(0, "huge", 900) + std::vector{empty(0)} + holding(1, "small", 5), 1, "huge", false, Decision::kTake},
      {"the same in a worker holding a large footprint: a fresh one",
       holding(0, "huge", 900) + std::vector{empty(0)} + holding(1, "a", 100), 1, "huge", false,
       Decision::kTakeFresh},
      {"the oldest job, not yet late, waits", holding(0, "a", 500) + holding(1, "b", 500) + holding(2, "c", 600) +
       std::vector{empty(2)}, 1, "c", false, Decision::kWait},
      {"the oldest job, late, has a worker holding another large voice let it go, never passing the budget",
       holding(0, "a", 500) + holding(1, "b", 500) + holding(2, "c", 600) + std::vector{empty(2)}, 1, "c", true,
       Decision::kGiveUp},
      {"late, once room has been let go: a fresh worker in place of the last one",
       holding(0, "a", 100) + holding(1, "b", 300) + holding(2, "c", 600) + std::vector{measure(2, "c", 600), empty(2)},
       1, "c", true,
       Decision::kTakeFresh},
      {"late, in a worker that has let go what it held: it waits for more room",
       holding(0, "a", 500) + holding(1, "b", 500) + holding(2, "c", 600) + std::vector{empty(2), empty(1)}, 1,
       "c", true, Decision::kWait},
      {"late, with the other large footprints let go: the worker loads it",
       holding(0, "a", 500) + holding(1, "c", 600) + std::vector{empty(1), empty(0)}, 1, "c", true,
       Decision::kTake},
      {"late, but a worker holding its voice takes it in its turn: nothing is let go",
       holding(0, "a", 500) + holding(1, "b", 500) + holding(2, "c", 600), 1, "c", true, Decision::kWait},
      {"while a voice of unknown cost loads, no other voice that may cost much loads",
       holding(0, "a", 100) + std::vector{take(1, "unknown")}, 2, "a", false, Decision::kWait},
      {"nor another voice of unknown cost", {take(1, "unknown")}, 2, "other", false, Decision::kWait},
      {"but a worker takes a voice it holds", holding(0, "a", 100) + std::vector{take(1, "unknown")}, 0, "a", false,
       Decision::kTake},
      {"and flite and espeak-ng voices", {take(1, "unknown")}, 2, "flite:cmu_us_kal", false, Decision::kTake},
      {"and a voice known to cost little", holding(0, "small", 5) + std::vector{empty(0), take(1, "unknown")}, 2,
       "small", false, Decision::kTake},
      {"late, but not from a worker with nothing large",
       holding(0, "a", 500) + holding(1, "b", 500) + holding(2, "c", 600) + std::vector{empty(2)} +
           holding(2, "small", 5),
       2, "c", true, Decision::kWait},
  };
  for (const Case& c : cases) {
    WorkerMemory memory(kLimits);
    for (int i = 0; i < 4; ++i) memory.addSlot();
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kTake: memory.take(s.slot, s.voice); break;
        case Step::kMeasure: memory.measured(s.slot, s.voice, s.kb); break;
        case Step::kEmpty: memory.emptied(s.slot); break;
      }
    }
    EXPECT_EQ(memory.decide(c.slot, c.voice, c.late), c.expected) << c.what;
  }
}

// The oldest job, late, that waits for room no worker holding its voice
// will make, keeps the room let go for itself: the jobs behind it may take
// only what loads nothing.
TEST(WorkerMemory, ALateJobWaitingForRoomKeepsItFromTheJobsBehindIt) {
  WorkerMemory memory(kLimits);
  for (int i = 0; i < 4; ++i) memory.addSlot();
  for (const Step& s : holding(0, "a", 500) + holding(1, "b", 500) + holding(2, "c", 600) +
                           std::vector{empty(2), empty(1)} + holding(3, "d", 100) + std::vector{empty(3)}) {
    if (s.kind == Step::kTake) memory.take(s.slot, s.voice);
    if (s.kind == Step::kMeasure) memory.measured(s.slot, s.voice, s.kb);
    if (s.kind == Step::kEmpty) memory.emptied(s.slot);
  }
  // Slot 1 let "b" go for "c" (600, room 900), which does not fit yet.
  ASSERT_EQ(memory.decide(1, "c", true), Decision::kWait);
  static const struct {
    const char* what;
    const char* voice;
    bool late;
    bool reserves;
  } kCases[] = {
      {"late, waiting for room let go", "c", true, true},
      {"not yet late", "c", false, false},
      {"a voice held elsewhere waits for its holder", "a", true, false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(memory.reservesRoom(1, c.voice, c.late, memory.decide(1, c.voice, c.late)), c.reserves) << c.what;
  static const struct {
    const char* voice;
    bool loads;
  } kLoads[] = {
      {"d", true},                  // known large, held by none
      {"never", true},              // unknown cost
      {"flite:cmu_us_kal", false},  // rendered in the worker
      {"espeak-ng:gmw/en-US", false},
  };
  for (const auto& c : kLoads) EXPECT_EQ(memory.loads(1, c.voice), c.loads) << c.voice;
  EXPECT_FALSE(memory.loads(0, "a")) << "a voice the worker holds";
}

TEST(WorkerMemory, LearnsWhatLoadingAVoiceCosts) {
  WorkerMemory memory(kLimits);
  const auto slot = memory.addSlot();
  memory.take(slot, "small");
  memory.measured(slot, "small", 8);
  // What the worker grew by since it took the voice on.
  memory.take(slot, "big");
  memory.measured(slot, "big", 308);
  EXPECT_EQ(memory.costKb("small"), 8u);
  EXPECT_EQ(memory.costKb("big"), 300u);
  // A voice that grows as it is used: the highest seen is kept.
  memory.measured(slot, "big", 408);
  memory.measured(slot, "big", 358);
  EXPECT_EQ(memory.costKb("big"), 400u);
  // The worker's footprint: the highest measured since it was emptied.
  EXPECT_EQ(memory.totalKb(), 408u);
  // A footprint that could not be read changes nothing.
  memory.measured(slot, "big", 0);
  EXPECT_EQ(memory.totalKb(), 408u);
  EXPECT_TRUE(memory.large(slot));
  memory.emptied(slot);
  EXPECT_EQ(memory.totalKb(), 0u);
  EXPECT_FALSE(memory.large(slot));
  EXPECT_EQ(memory.costKb("big"), 400u);
  EXPECT_EQ(memory.costKb("never"), 0u);
  // The service's own memory counts in the total.
  memory.setServiceKb(70);
  EXPECT_EQ(memory.totalKb(), 70u);
}

// A worker is large for holding a voice of an engine that may cost much, not
// for what flite or espeak-ng measure (tens of MB under a sanitizer): such a
// worker keeps its idle lifetime, and its voices their workers, whatever it
// measures.
TEST(WorkerMemory, OnlyAVoiceThatMayCostMuchMakesAWorkerLarge) {
  WorkerMemory memory(kLimits);
  const auto slot = memory.addSlot();
  memory.take(slot, "espeak-ng:gmw/en-US");
  memory.measured(slot, "espeak-ng:gmw/en-US", 900);
  EXPECT_FALSE(memory.large(slot));
  EXPECT_FALSE(memory.costly(slot, "espeak-ng:gmw/en-US"));
  memory.take(slot, "festival:ked_diphone");
  memory.measured(slot, "festival:ked_diphone", 950);
  EXPECT_TRUE(memory.large(slot));
  // With a large voice's process beside it, what the worker renders next
  // counts as costly, whatever the engine.
  EXPECT_TRUE(memory.costly(slot, "espeak-ng:gmw/en-US"));
}

TEST(WorkerMemory, MeasuresAfterAFliteOrEspeakVoiceOnlyUntilTheWorkerHasBeenMeasuredWithIt) {
  WorkerMemory memory(kLimits);
  const auto a = memory.addSlot(), b = memory.addSlot();
  const std::string espeak = "espeak-ng:gmw/en-US", flite = "flite:cmu_us_slt", ked = "festival:ked_diphone";
  for (const std::string& voice : {espeak, flite, ked}) EXPECT_TRUE(memory.worthMeasuring(a, voice)) << voice;
  memory.take(a, espeak);
  memory.measured(a, espeak, 0);
  EXPECT_TRUE(memory.worthMeasuring(a, espeak)) << "a footprint that could not be read is no measurement";
  for (const std::string& voice : {espeak, flite, ked}) {
    memory.take(a, voice);
    memory.measured(a, voice, 900);
  }
  EXPECT_FALSE(memory.worthMeasuring(a, espeak));
  EXPECT_FALSE(memory.worthMeasuring(a, flite));
  EXPECT_TRUE(memory.worthMeasuring(a, ked)) << "a Festival voice's child grows as it renders";
  EXPECT_TRUE(memory.worthMeasuring(b, espeak)) << "another worker";
  memory.emptied(a);
  EXPECT_TRUE(memory.worthMeasuring(a, espeak)) << "a fresh worker in the slot";
}

}  // namespace
}  // namespace zo::service
