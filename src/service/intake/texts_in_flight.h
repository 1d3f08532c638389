// The texts in flight: what the speak requests read but not yet answered
// hold, and the pause in reading that bounds it.
//
// Each request is charged its text's bytes and kRequestBytes more for what
// else it holds (its queued jobs, utterance and capture) when the request
// loop hands it on; the charge is given back when the request's last holder
// lets its Hold go (render passes it on to the utterance, which every piece
// and the capture share). The request loop reads no further line while the
// charges pass the bound, so a host that writes faster than the service
// renders is slowed by its pipe instead of growing the service.
// Thread-safe: charge() and waitForRoom() on the request loop's thread, a
// Hold released on any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace zo::service {

// 32 MiB: some 280 requests of the longest texts (113 KB, a letter with
// thirty combining marks counting as one character), or 16,000 short ones;
// far more than the workers render at once.
inline constexpr std::size_t kTextsInFlightBytes = 32u << 20;
// What a request holds besides its text, at the least.
inline constexpr std::size_t kRequestBytes = 2048;

class TextsInFlight {
 public:
  explicit TextsInFlight(std::size_t boundBytes = kTextsInFlightBytes) : bound_(boundBytes) {}
  TextsInFlight(const TextsInFlight&) = delete;
  TextsInFlight& operator=(const TextsInFlight&) = delete;

  // One request's charge, given back when the last copy is destroyed. An
  // empty Hold holds nothing. The TextsInFlight must outlive it.
  using Hold = std::shared_ptr<void>;

  // Charges a request of `textBytes`, whatever is held already. Never
  // throws: with no memory for the Hold, the request goes uncharged.
  Hold charge(std::size_t textBytes) noexcept;
  // Returns once the charges are within the bound, or at once when `fd`
  // (the loop's input) has hung up: its writer is gone, what is left to
  // read is at most a pipe's worth, and the end must be seen at once.
  void waitForRoom(int fd);
  std::size_t heldBytes();

 private:
  void release(std::size_t bytes);

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::size_t held_ = 0;
};

}  // namespace zo::service
