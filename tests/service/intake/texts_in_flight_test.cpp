#include "service/intake/texts_in_flight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zo::service {
namespace {

TEST(TextsInFlight, AChargeLastsAsLongAsAnyCopyOfItsHold) {
  TextsInFlight inFlight(1 << 20);
  TextsInFlight::Hold first = inFlight.charge(100);
  TextsInFlight::Hold second = inFlight.charge(0);
  EXPECT_EQ(inFlight.heldBytes(), 100 + 2 * kRequestBytes);
  TextsInFlight::Hold copy = first;  // the utterance, shared by the pieces and the capture
  first.reset();
  EXPECT_EQ(inFlight.heldBytes(), 100 + 2 * kRequestBytes);
  copy.reset();
  EXPECT_EQ(inFlight.heldBytes(), kRequestBytes);
  second.reset();
  EXPECT_EQ(inFlight.heldBytes(), 0u);
}

class TextsInFlightWait : public ::testing::Test {
 protected:
  TextsInFlightWait() { EXPECT_EQ(::pipe(fds_), 0); }
  ~TextsInFlightWait() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Whether waitForRoom() returned within `ms`; if not, it is let out by
  // closing the input's write end before this returns.
  bool returnsWithin(TextsInFlight& inFlight, int ms) {
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      inFlight.waitForRoom(fds_[0]);
      returned = true;
    });
    for (int waited = 0; !returned && waited < ms; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool inTime = returned;
    if (!returned) hangUp();
    waiter.join();
    return inTime;
  }
  void hangUp() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(TextsInFlightWait, WaitsOnlyWhileTheChargesPassTheBound) {
  TextsInFlight inFlight(kRequestBytes + 10);
  TextsInFlight::Hold within = inFlight.charge(10);
  EXPECT_TRUE(returnsWithin(inFlight, 1000)) << "at the bound";
  TextsInFlight::Hold over = inFlight.charge(1);
  EXPECT_FALSE(returnsWithin(inFlight, 100)) << "past it";
}

TEST_F(TextsInFlightWait, AnsweredRequestsEndTheWait) {
  TextsInFlight inFlight(kRequestBytes);
  TextsInFlight::Hold first = inFlight.charge(0), second = inFlight.charge(0);
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second.reset();
  });
  EXPECT_TRUE(returnsWithin(inFlight, 5000));
  answer.join();
}

// An input whose writer has gone holds a pipe's worth at most, and its end
// must be seen at once: the wait ends whatever is held.
TEST_F(TextsInFlightWait, AnInputWhoseWriterLeftEndsTheWait) {
  TextsInFlight inFlight(0);
  TextsInFlight::Hold held = inFlight.charge(0);
  ASSERT_EQ(::write(fds_[1], "{}\n", 3), 3);
  hangUp();
  EXPECT_TRUE(returnsWithin(inFlight, 1000));
}

}  // namespace
}  // namespace zo::service
