#include "worker/espeak/library_state.h"

#include <gtest/gtest.h>

#include <memory>

extern "C" {
int zoProbeNext();
int zoProbeTableAt(int i);
void zoProbeSetTable(int i, int value);
int* zoProbePointer();
void zoProbeSetPointer(int* p);
}

namespace zo::worker {
namespace {

// The probe library's variables, back as they were when saved, in .bss and
// .data alike; what they point at is not the library's and stays as it is.
TEST(LibraryState, RestorePutsTheLibrarysVariablesBackAsSaved) {
  LibraryState state(reinterpret_cast<const void*>(&zoProbeNext));
  ASSERT_TRUE(state.found());
  // Its writable segment holds the table (8 kB) and the two others, and
  // nothing of this test's own.
  EXPECT_GE(state.size(), 2048 * sizeof(int));
  EXPECT_LT(state.size(), 64u << 10);

  int mine = 1;
  zoProbeSetPointer(&mine);
  zoProbeNext();
  state.save();
  const int first = zoProbeNext();
  for (int i = 0; i < 5; ++i) zoProbeNext();
  zoProbeSetTable(1000, 42);
  zoProbeSetPointer(nullptr);
  mine = 2;

  state.restore();
  EXPECT_EQ(zoProbeNext(), first);
  EXPECT_EQ(zoProbeTableAt(1000), 0);
  EXPECT_EQ(zoProbeTableAt(0), 7);
  EXPECT_EQ(zoProbePointer(), &mine);
  EXPECT_EQ(mine, 2);

  // Again from the same copy.
  zoProbeNext();
  state.restore();
  EXPECT_EQ(zoProbeNext(), first);
}

TEST(LibraryState, NothingBeforeTheFirstSaveAndNothingOutsideALibrary) {
  LibraryState state(reinterpret_cast<const void*>(&zoProbeNext));
  const int before = zoProbeNext();
  state.restore();
  EXPECT_EQ(zoProbeNext(), before + 1);

  // An address in no loaded object (the heap) names no library.
  auto heap = std::make_unique<int>(0);
  LibraryState none(heap.get());
  EXPECT_FALSE(none.found());
  EXPECT_EQ(none.size(), 0u);
  none.save();
  none.restore();
}

}  // namespace
}  // namespace zo::worker
