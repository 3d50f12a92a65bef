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

// Has `callback` run once on a worker of the calling worker's runtime, the
// first that finds no work ready: at the latest when the calling worker has
// done what is ready on it now (sooner when another worker was idle first).
// A worker that leaves (the runtime stopping) runs those still waiting; the
// runtime destroyed first drops them. One registered by a callback runs at a
// later idle moment. The callback must not throw. From a thread that is not a
// worker: std::logic_error.
void run_when_idle(std::function<void()> callback);

}  // namespace kelvo_base
