// Whether a runtime has anything left to run, for a program that ends
// without stopping it (the stop's joins and the exit's destructors cost more
// than the exit itself):
//
//   int status = runtime.block_on(run(arguments));
//   if (kelvo_base::wait_until_quiet(runtime, std::chrono::milliseconds(50))) {
//     std::fflush(nullptr);
//     ::_exit(status);
//   }
//   runtime.stop();
#pragma once

#include <chrono>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_base {

// Waits up to `limit` until no spawned task is live, no work waits for an
// idle worker (run_when_idle) and the blocking pool holds no job, queued or
// running; true once all of that holds at one moment. False at the limit, or
// for a runtime that does not count its tasks (only one with workers on
// demand does). Work started outside the runtime's tasks (a thread of its
// own, a bare handler posted to the io_context) is not seen. Not from one of
// the runtime's workers (std::logic_error).
bool wait_until_quiet(Runtime& runtime, std::chrono::microseconds limit);

// From a task of the runtime, for one that ends the process itself while
// its other tasks still wait (on events that will not come): up to `limit`
// until no work waits for an idle worker and the blocking pool holds no job,
// letting that work run meanwhile. Live tasks are not looked at. False at
// the limit, or for a runtime that does not count its work (only one with
// workers on demand does).
Task<bool> wait_until_jobs_done(std::chrono::microseconds limit);

}  // namespace kelvo_base
