// The runtime's tool execution lock: one shared/exclusive lock per runtime.
// Shared tool calls hold it together; an exclusive call waits for every
// running shared call and keeps new ones out while it runs. Waiting writers
// are preferred so that a stream of shared calls cannot starve one.
//
// Thread-safe. Guards may be dropped on any thread; a cancelled wait takes
// nothing.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_core::tool_calls {

class ToolExecutionLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() noexcept;

   private:
    friend class ToolExecutionLock;
    Guard(ToolExecutionLock* lock, bool exclusive) noexcept : lock_(lock), exclusive_(exclusive) {}
    ToolExecutionLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  ToolExecutionLock() = default;
  ToolExecutionLock(const ToolExecutionLock&) = delete;
  ToolExecutionLock& operator=(const ToolExecutionLock&) = delete;

  kelvo_base::Task<Guard> lock_shared();
  kelvo_base::Task<Guard> lock_exclusive();

  std::size_t shared_holders() const;
  bool is_held_exclusively() const;

 private:
  void unlock(bool exclusive) noexcept;

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
  kelvo_base::Notify changed_;
};

}  // namespace kelvo_core::tool_calls
