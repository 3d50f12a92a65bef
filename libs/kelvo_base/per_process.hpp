#pragma once

#include <pthread.h>

#include <atomic>

namespace kelvo_base {

// One T for the process, made on first use and never destroyed (its thread
// may still be working at exit). A forked child has none of its parent's
// threads, so a lock or a queue that one of them served would never move
// there: the child makes its own, and what the parent's holds is left as it is.
template <class T>
class PerProcess {
 public:
  static T& get() {
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, start_over_in_child);
      return true;
    }();
    (void)registered;
    T* current = instance_.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    auto* made = new T;
    if (instance_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *current;
  }

 private:
  static void start_over_in_child() noexcept { instance_.store(nullptr, std::memory_order_relaxed); }

  static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace kelvo_base
