#include "service/intake/request_loop.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <string>
#include <vector>

namespace zo::service {
namespace {

// `input` as a descriptor the loop reads with read(), as it reads standard input.
int inputFile(const std::string& input) {
  const int fd = ::memfd_create("requests", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// What the loop did, in order: "voices 1", "invalid 2", "speak 3 <text>".
class RecordingHooks {
 public:
  RecordingHooks() {
    hooks_.catalogue = [this]() -> const wire::VoiceCatalogue& { return catalogue_; };
    hooks_.reply = [this](const Reply& reply) {
      const auto* error = reply.find("error");
      const std::string kind = error != nullptr ? "invalid " : "voices ";
      outcomes_.push_back(kind + std::to_string(std::get<std::int64_t>(*reply.find("id"))));
    };
    hooks_.post = [this](SpeakRequest request) {
      if (failPosts_ > 0) {
        --failPosts_;
        throw std::bad_alloc();
      }
      outcomes_.push_back("speak " + std::to_string(request.id) + " " + request.text);
    };
  }
  const RequestLoopHooks& hooks() const { return hooks_; }
  const std::vector<std::string>& outcomes() const { return outcomes_; }
  void failPosts(int count) { failPosts_ = count; }

 private:
  wire::VoiceCatalogue catalogue_;
  RequestLoopHooks hooks_;
  std::vector<std::string> outcomes_;
  int failPosts_ = 0;
};

std::vector<std::string> run(const std::string& input, std::size_t wholeLineBytes) {
  RecordingHooks recorder;
  const int fd = inputFile(input);
  runRequestLoop(fd, recorder.hooks(), wholeLineBytes);
  ::close(fd);
  return recorder.outcomes();
}

TEST(RequestLoop, AnswersLinesInOrderWhetherHeldWholeOrInPieces) {
  const std::string padding(5000, ' ');
  const std::string input = std::string(R"({"id":1,"cmd":"voices"})") + "\n" +
                            R"({"id":2,"text":")" + padding + R"(Hi.")" + padding + "}\r\n" +
                            "not json\n" + R"({"id":3,"text":")" + std::string(300'000, 'a') +
                            "\"}\n" + "{\"id\":4,\"x\":[" + padding + "],\"text\":\"\\ud83d\"}\n" +
                            R"({"id":5,"text":"last"})";
  const std::vector<std::string> expected = {"voices 1", "speak 2 Hi.", "invalid 3",
                                             "speak 4 \xEF\xBF\xBD", "speak 5 last"};
  for (std::size_t whole : {kWholeLineBytes, std::size_t{4096}, std::size_t{16}, std::size_t{1}}) {
    EXPECT_EQ(run(input, whole), expected) << "whole-line bound " << whole;
  }
}

TEST(RequestLoop, AHookThatRunsOutOfMemoryLosesOnlyItsLine) {
  // Posting a request allocates (the queue's task); when that fails the
  // line goes unanswered and the loop reads on.
  RecordingHooks recorder;
  recorder.failPosts(1);
  const int fd = inputFile(R"({"id":1,"text":"lost"})"
                           "\n"
                           R"({"id":2})"
                           "\n"
                           R"({"id":3,"text":"spoken"})"
                           "\n");
  EXPECT_NO_THROW(runRequestLoop(fd, recorder.hooks()));
  ::close(fd);
  EXPECT_EQ(recorder.outcomes(), (std::vector<std::string>{"invalid 2", "speak 3 spoken"}));
}

// Reading pauses while the requests posted and not yet answered hold more
// than the bound, goes on as they are answered, and reads an input whose
// writer has gone to its end at once.
TEST(RequestLoop, ReadingPausesWhileTheTextsInFlightPassTheBound) {
  TextsInFlight inFlight(100);  // one request of "Hello" passes it
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SpeakRequest> posted;
  wire::VoiceCatalogue catalogue;
  RequestLoopHooks hooks;
  hooks.catalogue = [&]() -> const wire::VoiceCatalogue& { return catalogue; };
  hooks.reply = [](const Reply&) {};
  hooks.post = [&](SpeakRequest request) {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(request));
    changed.notify_all();
  };
  hooks.inFlight = &inFlight;
  // Waits up to a second for `n` posts; the number seen.
  auto postsAfter = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(1), [&] { return posted.size() >= n; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.lock();
    return posted.size();
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string lines = "{\"id\":1,\"text\":\"Hello\"}\n{\"id\":2,\"text\":\"Hello\"}\n{\"id\":3,\"text\":\"Hello\"}\n";
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::thread loop([&] { runRequestLoop(fds[0], hooks); });
  EXPECT_EQ(postsAfter(1), 1u) << "paused after the first";
  {
    std::lock_guard lock(mutex);
    if (!posted.empty()) posted[0].hold.reset();  // answered
  }
  EXPECT_EQ(postsAfter(2), 2u) << "the next one, once the first was answered";
  ::close(fds[1]);
  loop.join();
  EXPECT_EQ(posted.size(), 3u) << "the rest of an input whose writer left";
  ::close(fds[0]);
  EXPECT_EQ(posted.back().id, 3);
}

}  // namespace
}  // namespace zo::service
