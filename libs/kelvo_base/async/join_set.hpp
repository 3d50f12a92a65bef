// JoinSet: the spawned tasks of one scope. Dropping the set (an error, a
// cancelled caller) aborts those still running, so no task outlives the work
// that started it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"

namespace kelvo_base {

template <typename T = void>
class JoinSet {
 public:
  JoinSet() = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  void add(JoinHandle<T> handle) { handles_.push_back(std::move(handle)); }
  // Aborts every task that has not finished; the handles stay joinable.
  void abort_all() {
    for (auto& handle : handles_) {
      if (handle.valid() && !handle.is_finished()) handle.abort();
    }
  }

  std::size_t size() const noexcept { return handles_.size(); }
  bool empty() const noexcept { return handles_.empty(); }
  // In the order added, for joining one by one.
  auto begin() noexcept { return handles_.begin(); }
  auto end() noexcept { return handles_.end(); }

 private:
  std::vector<JoinHandle<T>> handles_;
};

}  // namespace kelvo_base
