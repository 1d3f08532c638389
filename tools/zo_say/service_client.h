// ServiceClient: one zo-tts child process, spoken to over its standard input
// and output as any host would.
//
// Lines to send are queued and written while replies are read, so a host
// that sends many requests at once never blocks on a full pipe while the
// service waits to write its replies. Not thread-safe: one thread uses a
// client. The client ignores SIGPIPE in this process (a service that died is
// seen as the end of its output instead); the service itself starts with the
// default action.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace zo::say {

struct ServiceFailure {
  std::string message;  // says what happened: could not start, exited, printed a stray line
};

// What nextReply gives when its wait ends without a reply: the watched
// descriptor became readable, or the deadline passed.
struct NoReply {};

class ServiceClient {
 public:
  // Starts `binary` with no arguments and waits for its ready line.
  static std::variant<ServiceClient, ServiceFailure> start(const std::string& binary);

  ServiceClient(ServiceClient&& other) noexcept;
  ServiceClient& operator=(ServiceClient&&) = delete;
  ServiceClient(const ServiceClient&) = delete;
  // Kills the service if it still runs and waits for it.
  ~ServiceClient();

  // Queues `line` (no line feed) to be written by the next calls to nextReply.
  void send(std::string_view line);

  // Makes nextReply give NoReply once `fd` is readable (an interrupt's
  // descriptor); -1 watches nothing. The client does not own `fd`.
  void watch(int fd) { watched_ = fd; }

  using Clock = std::chrono::steady_clock;

  // The JSON of the next reply line (after the marker, without the line feed),
  // writing queued lines meanwhile. A failure when the service's output ends
  // or it prints a line without the marker; the client is unusable then.
  // NoReply when the watched descriptor is readable or `deadline` passes
  // first (none: wait as long as it takes).
  std::variant<std::string, ServiceFailure, NoReply> nextReply(std::optional<Clock::time_point> deadline = {});

  // Writes what is queued, for at most until `deadline`; false when some of
  // it could not be written by then (or the service stopped reading).
  bool flush(Clock::time_point deadline);

  // Closes the service's standard input, which ends it, and waits for it to
  // exit: for as long as it takes, or when `grace` is given, for that long
  // before killing it.
  void finish(std::optional<std::chrono::milliseconds> grace = {});

  pid_t pid() const { return pid_; }

 private:
  ServiceClient() = default;
  std::string exitDescription();
  void closeInput();
  void writeSome();
  // Waits for the service to exit, through interrupts; whether it was reaped.
  bool reap(int* status);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string outbox_;
  std::size_t written_ = 0;
  std::string inbox_;
  std::size_t scanned_ = 0;  // inbox_ holds no line feed before this
  std::string binary_;
  int watched_ = -1;
};

}  // namespace zo::say
