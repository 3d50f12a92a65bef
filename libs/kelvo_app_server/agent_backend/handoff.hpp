// HandoffWake: wakes one waiting task as a continuation of the waker.
//
// kelvo_base::Notify posts the woken task, and on a runtime with idle workers
// every post wakes a sleeping thread, which can cost more than the work
// handed over. Two tasks that take turns (a handler and the session task it
// waits on) gain nothing from that thread: here, from a runtime worker, the
// woken task runs on the waker's thread as soon as the waker's step ends, and
// no other worker is woken for it. From any other thread, or for a task of
// another runtime, the wake is an ordinary post.
//
// So the waker should be about to wait itself (for the woken task's answer,
// say): a waker that goes on working holds the woken task until its step
// ends.
#pragma once

#include <memory>

#include "kelvo_base/async/task.hpp"

namespace kelvo_app_server::agent_backend {

// One task waits at a time; notify() is thread-safe. Must outlive the wait.
class HandoffWake {
 public:
  HandoffWake();
  ~HandoffWake();
  HandoffWake(const HandoffWake&) = delete;
  HandoffWake& operator=(const HandoffWake&) = delete;

  // Resumes the waiting task, or stores one permit (at most one) that the
  // next wait() takes at once.
  void notify();

  // Completes on a notify() or the stored permit. A waiting task cancelled
  // before a wake reached it throws boost::system::system_error
  // (operation_aborted); the next wake is then kept as the permit.
  kelvo_base::Task<void> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvo_app_server::agent_backend
