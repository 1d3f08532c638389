// The stop of one rendering, which a cancel request pulls.
//
// Every job of the rendering (each piece, the range that continues them,
// the next voice's rendering) carries it. A pool thread enters it with the
// worker that renders one of the jobs and leaves it when the job is over;
// stop() kills every worker entered (and, with it, what that worker runs for
// the job: a renderer, a Festival voice's holder), then and for any that
// would enter after it, so that no processor works for the rendering a
// moment longer. A job that has not reached a worker is dropped when one
// takes it. Thread-safe.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace zo::service {

class RenderingStop {
 public:
  // Kills the workers that render the rendering's jobs; later ones are
  // refused. Idempotent.
  void stop();
  bool stopped();

  // A worker (`pid`) takes up a job of the rendering; false when the
  // rendering is stopped: the job is not to be sent.
  bool enter(pid_t pid);
  // The worker is done with the job, and is not killed for the rendering
  // from now on. Before the worker is reaped: its pid may then be reused.
  void leave(pid_t pid);

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<pid_t> working_;
};

}  // namespace zo::service
