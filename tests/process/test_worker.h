// An engine worker started the way the service starts one (its socket on
// fd 3, /dev/null on the standard streams), for tests that drive it frame
// by frame. Used by one thread at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "wire/worker_protocol.h"

extern char** environ;

namespace zo::testing {

inline std::string workerPath() {
  std::string service = ZO_TTS_BINARY;
  return service.substr(0, service.rfind('/') + 1) + "zo-tts-worker";
}

// One worker with its socket on fd 3, as the service starts it.
class TestWorker {
 public:
  // `parentPid` is what the worker is told its parent is; by default ours.
  // `sendBufferBytes`, when not 0, is the send buffer of the worker's end of
  // the socket (SO_SNDBUF): small, it makes the kernel queue each frame the
  // worker writes in several pieces, which a reader may see part of.
  explicit TestWorker(std::optional<pid_t> parentPid = std::nullopt, int sendBufferBytes = 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    if (sendBufferBytes > 0) ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], wire::protocol::kWorkerSocketFd);
    std::string path = workerPath();
    std::string parent = std::to_string(parentPid.value_or(::getpid()));
    char* argv[] = {path.data(), parent.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }

  ~TestWorker() {
    closeSocket();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0 && fd_ >= 0; }
  pid_t pid() const { return pid_; }
  // Our end of the worker's socket.
  int descriptor() const { return fd_; }

  bool send(std::uint32_t type, std::string_view payload = {}) {
    return wire::protocol::writeFrame(fd_, type, payload);
  }

  // The next frame, or nullopt at end of input or after `timeout`.
  std::optional<wire::protocol::Frame> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    wire::protocol::Frame frame;
    if (!wire::protocol::readFrame(fd_, frame)) return std::nullopt;
    return frame;
  }

  void closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The exit status, or nullopt if the worker is still running after
  // `timeout` or was killed by a signal.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
};

// Appends the 16-bit little-endian samples of an audio frame's bytes.
inline void appendSamples(std::string_view bytes, std::vector<std::int16_t>& samples) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
}

// What a worker of its own renders for one kSpeak: the whole text in one
// rendering, as the service renders a text too short to cut. ok once the
// worker ended its answer with kEnd.
struct WholeRendering {
  bool ok = false;
  std::uint32_t sampleRate = 0;
  std::vector<std::int16_t> samples;
};

inline WholeRendering renderWhole(const wire::protocol::SpeakJob& job,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(300)) {
  WholeRendering r;
  TestWorker worker;
  if (!worker.started() || !worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(job))) return r;
  while (std::optional<wire::protocol::Frame> frame = worker.receive(timeout)) {
    if (frame->type != wire::protocol::kAudio) {
      r.ok = frame->type == wire::protocol::kEnd;
      break;
    }
    std::optional<wire::protocol::AudioChunk> chunk = wire::protocol::decodeAudio(frame->payload);
    if (!chunk) break;
    r.sampleRate = chunk->sampleRate;
    appendSamples(chunk->sampleBytes, r.samples);
  }
  return r;
}

// One line of /proc/<pid>/limits: its soft and hard values ("unlimited" or a
// number), or empty strings when the line is missing.
inline std::pair<std::string, std::string> limitOf(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// A process's own CPU time in seconds, from /proc/<pid>/stat.
inline double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace zo::testing
