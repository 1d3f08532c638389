/*
 * Runs the service as a child process over two pipes and multiplexes them with poll. start spawns
 * it and takes the first reply as the ready line; after that send only queues text, and nextReply
 * or flush moves it into the pipe. nextReply collects output in inbox_ until a whole line is
 * there. Closing the input tells the service to end, and reaped_ records that its pid must no
 * longer be signalled or waited for.
 */
#include "service_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol.h"

extern char** environ;

namespace zo::say {

std::variant<ServiceClient, ServiceFailure> ServiceClient::start(const std::string& binary) {
  ::signal(SIGPIPE, SIG_IGN);
  // Named from the child's side: it reads in[0] and writes out[1], while this process keeps in[1]
  // and out[0]. O_CLOEXEC keeps the originals out of the child; the copies dup2 makes below stay
  // open there.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return ServiceFailure{std::string("cannot make a pipe: ") + std::strerror(errno)};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(in[0]);
    ::close(in[1]);
    return ServiceFailure{std::string("cannot make a pipe: ") + std::strerror(error)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the SIG_IGN set above would otherwise reach
  // the service.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  ServiceClient client;
  client.binary_ = binary;
  // Takes the path as given, without a PATH search, and returns the error number itself.
  const int spawned = ::posix_spawn(&client.pid_, binary.c_str(), &actions, &attributes, argv, environ);
  // The child's pipe ends are closed here as well: while this process held out[1], read would
  // never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  client.in_ = in[1];
  client.out_ = out[0];
  if (spawned != 0) {
    // With no pid the destructor neither kills nor waits; it still closes both pipe ends.
    client.pid_ = -1;
    return ServiceFailure{"cannot start " + binary + ": " + std::strerror(spawned)};
  }
  ::fcntl(client.in_, F_SETFL, ::fcntl(client.in_, F_GETFL) | O_NONBLOCK);

  auto first = client.nextReply();
  if (auto* failure = std::get_if<ServiceFailure>(&first)) {
    // Extends the reason nextReply gave, as in "zo-tts exited with status 1 before its ready
    // line".
    failure->message += " before its ready line";
    return std::move(*failure);
  }
  if (std::holds_alternative<NoReply>(first)) return ServiceFailure{binary + " was not waited for: interrupted"};
  const std::optional<Reply> ready = parseReply(std::get<std::string>(first));
  if (!ready || !ready->ready)
    return ServiceFailure{binary + " did not start with the ready line: " + std::get<std::string>(first)};
  return client;
}

// The source's pid and descriptors become -1, so destroying it does not kill the service or close
// pipes the new object now owns.
ServiceClient::ServiceClient(ServiceClient&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      reaped_(other.reaped_),
      outbox_(std::move(other.outbox_)),
      written_(other.written_),
      inbox_(std::move(other.inbox_)),
      scanned_(other.scanned_),
      binary_(std::move(other.binary_)),
      watched_(other.watched_) {}

ServiceClient::~ServiceClient() {
  closeInput();
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    // Waiting after the kill keeps the child from staying behind as a zombie.
    reap(nullptr);
  }
  if (out_ >= 0) ::close(out_);
}

void ServiceClient::send(std::string_view line) {
  outbox_.append(line);
  outbox_.push_back('\n');
}

// May be called repeatedly. The -1 also stops nextReply from polling for writing and makes flush
// return false.
void ServiceClient::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::string ServiceClient::exitDescription() {
  if (pid_ <= 0) return binary_ + " is not running";
  int status = 0;
  if (!reaped_) {
    // The output has ended, so the service has closed it or died; it
    // exits right after.
    if (!reap(&status)) return binary_ + " ended its output";
  }
  if (WIFSIGNALED(status))
    return binary_ + " was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  return binary_ + " exited with status " + std::to_string(WEXITSTATUS(status));
}

namespace {

// poll's timeout for a wait until `deadline`: -1 for none, else the
// milliseconds left, rounded up so that the deadline has passed on waking.
int pollTimeout(std::optional<ServiceClient::Clock::time_point> deadline) {
  // With 0.3 ms left this gives 1, where 0 would make the caller spin. With 90 s left it gives
  // 60000, and nextReply's loop then polls again for the rest.
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ServiceClient::Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

std::variant<std::string, ServiceFailure, NoReply> ServiceClient::nextReply(std::optional<Clock::time_point> deadline) {
  for (;;) {
    // A reply may be megabytes long: look for its end only in what is new.
    const std::size_t lineFeed = inbox_.find('\n', scanned_);
    // Without a line feed, "abc" sets this to 3, so after "d\n" arrives the search resumes at 3
    // and finds the end at 4. After a hit it returns to 0, because the bytes behind that line are
    // still unsearched.
    scanned_ = lineFeed == std::string::npos ? inbox_.size() : 0;
    if (lineFeed != std::string::npos) {
      std::string line = inbox_.substr(0, lineFeed);
      inbox_.erase(0, lineFeed + 1);
      if (!line.starts_with(kReplyMarker)) {
        if (line.size() > 200) line = line.substr(0, 200) + "...";
        return ServiceFailure{binary_ + " printed a line that is not a reply: \"" + line + "\""};
      }
      return line.substr(kReplyMarker.size());
    }

    // Checked only after the buffer, so a complete reply already read is returned even when the
    // deadline has passed.
    if (deadline && Clock::now() >= *deadline) return NoReply{};
    // An idle pipe is nearly always writable, so polling it with nothing queued would wake the
    // loop at once, over and over. A watched_ of -1 is simply ignored by poll.
    const bool writing = in_ >= 0 && written_ < outbox_.size();
    // The watched descriptor, then the output, then the input when there
    // is something to write.
    pollfd fds[3] = {{watched_, POLLIN, 0}, {out_, POLLIN, 0}, {in_, POLLOUT, 0}};
    if (::poll(fds, writing ? 3 : 2, pollTimeout(deadline)) < 0) {
      if (errno == EINTR) continue;
      return ServiceFailure{std::string("cannot wait for the service: ") + std::strerror(errno)};
    }
    // Takes precedence over output that is ready too; that output stays in the pipe for the next
    // call.
    if (fds[0].revents != 0) return NoReply{};
    // An error or hang-up also goes to writeSome, whose failing write then closes the input.
    if (writing && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) writeSome();
    if (fds[1].revents == 0) continue;
    {
      char chunk[1 << 16];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // Must precede exitDescription, which waits without limit: a service still reading its
        // input would otherwise not see it end.
        closeInput();
        return ServiceFailure{exitDescription() + (inbox_.empty() ? "" : " in the middle of a line")};
      }
      inbox_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

// Makes one non-blocking write, which may be partial: if 60 of 100 bytes go, written_ becomes 60
// and the next call starts there. The queue is cleared only once all of it is written.
void ServiceClient::writeSome() {
  const ssize_t n = ::write(in_, outbox_.data() + written_, outbox_.size() - written_);
  if (n > 0) {
    written_ += static_cast<std::size_t>(n);
    if (written_ == outbox_.size()) {
      outbox_.clear();
      written_ = 0;
    }
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    // The service no longer reads: what it still prints tells why.
    closeInput();
  }
}

// Does not read replies meanwhile, so a service stuck writing its own output can use up the
// deadline. An empty queue with the input open gives true at once.
bool ServiceClient::flush(Clock::time_point deadline) {
  while (in_ >= 0 && written_ < outbox_.size()) {
    pollfd fd = {in_, POLLOUT, 0};
    const int ready = ::poll(&fd, 1, pollTimeout(deadline));
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) return false;
    if (ready > 0) writeSome();
  }
  return in_ >= 0;
}

// Lines still queued are not sent, so call flush first if they matter.
void ServiceClient::finish(std::optional<std::chrono::milliseconds> grace) {
  closeInput();
  if (pid_ <= 0 || reaped_) return;
  if (grace) {
    const Clock::time_point deadline = Clock::now() + *grace;
    for (;;) {
      const pid_t waited = ::waitpid(pid_, nullptr, WNOHANG);
      // Zero means it still runs. An error other than an interrupt means there is no child left to
      // wait for, so it counts as gone.
      if (waited == pid_ || (waited < 0 && errno != EINTR)) {
        reaped_ = true;
        return;
      }
      // Tested after waitpid, so even a grace of 0 ms notices a service that has already exited.
      if (Clock::now() >= deadline) break;
      ::usleep(5'000);
    }
    ::kill(pid_, SIGKILL);
  }
  reap(nullptr);
}

bool ServiceClient::reap(int* status) {
  // An interrupt caught meanwhile (interrupt.h) does not end the wait.
  pid_t waited;
  do {
    waited = ::waitpid(pid_, status, 0);
  } while (waited < 0 && errno == EINTR);
  // Set even when waitpid failed, so that no later call signals a pid the system may have given to
  // another process.
  reaped_ = true;
  return waited == pid_;
}

}  // namespace zo::say
