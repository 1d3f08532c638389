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

#include <string>
#include <variant>

namespace zo::say {

struct ServiceFailure {
  std::string message;  // says what happened: could not start, exited, printed a stray line
};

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

  // The JSON of the next reply line (after the marker, without the line feed),
  // writing queued lines meanwhile. A failure when the service's output ends
  // or it prints a line without the marker; the client is unusable then.
  std::variant<std::string, ServiceFailure> nextReply();

  // Closes the service's standard input, which ends it, and waits for it.
  void finish();

  pid_t pid() const { return pid_; }

 private:
  ServiceClient() = default;
  std::string exitDescription();
  void closeInput();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string outbox_;
  std::size_t written_ = 0;
  std::string inbox_;
  std::size_t scanned_ = 0;  // inbox_ holds no line feed before this
  std::string binary_;
};

}  // namespace zo::say
