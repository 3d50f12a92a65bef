// Work put off until a runtime's workers have nothing else to do.
//
//   if (kelvo_base::on_runtime_worker()) {
//     queue_record(line);                                    // cheap, now
//     kelvo_base::run_when_idle([queue] { queue->write(); });  // once, later
//   }
//
// A worker runs its ready work first and the waiting callbacks once none is
// left, before it waits for more: work that can wait (a batch of log lines)
// is done where the loop would otherwise sit idle, not on the path of the
// work that follows it.
#pragma once

#include <functional>

namespace kelvo_base {

// Whether the calling thread is one of a Runtime's workers (not its blocking
// pool, not a thread of its own).
bool on_runtime_worker() noexcept;

// Has `callback` run once on a worker of the calling worker's runtime, when
// no work is ready: after the calling handler, the work ready then, and
// whatever becomes ready while that runs (up to a few hundred handlers:
// work that never lets up holds it back that long, not for good). Whichever worker comes to it first
// runs it (often another one already running, which takes the work off the
// caller's path); none is woken for it, so at the latest the calling worker
// does, once its busy stretch ends. A worker
// that leaves (the runtime stopping) runs those still waiting; the runtime
// destroyed first drops them. The callback must not throw. From a thread
// that is not a worker: std::logic_error.
void run_when_idle(std::function<void()> callback);

}  // namespace kelvo_base
