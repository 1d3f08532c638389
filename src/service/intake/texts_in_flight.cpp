#include "service/intake/texts_in_flight.h"

#include <poll.h>

#include <new>

namespace zo::service {

namespace {

// While paused, the input is looked at this often for a writer that left.
constexpr auto kHangUpPollInterval = std::chrono::milliseconds(20);

bool hungUp(int fd) {
  pollfd input{fd, 0, 0};
  return ::poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

TextsInFlight::Hold TextsInFlight::charge(std::size_t textBytes) noexcept {
  const std::size_t bytes = textBytes + kRequestBytes;
  {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }
  try {
    return Hold(static_cast<void*>(this), [bytes](void* self) { static_cast<TextsInFlight*>(self)->release(bytes); });
  } catch (const std::bad_alloc&) {
    // The Hold's constructor gave the charge back through its deleter.
    return nullptr;
  }
}

void TextsInFlight::release(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  if (held_ <= bound_) released_.notify_all();
}

void TextsInFlight::waitForRoom(int fd) {
  std::unique_lock lock(mutex_);
  while (held_ > bound_) {
    lock.unlock();
    if (hungUp(fd)) return;
    lock.lock();
    released_.wait_for(lock, kHangUpPollInterval, [this] { return held_ <= bound_; });
  }
}

std::size_t TextsInFlight::heldBytes() {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace zo::service
