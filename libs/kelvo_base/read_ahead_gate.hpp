// Input read ahead of its consumer by a thread of its own, bounded: the
// reader waits in admit() until the consumer has taken enough, so a peer
// that sends faster than it is served waits in its own writes instead of
// filling memory. One item is always let through, however large.
//
//   ReadAheadGate gate(std::size_t{1} << 20);
//   reader thread:  n = read(...); gate.admit(n); queue.send(bytes);
//   consumer:       bytes = co_await queue.recv(); use(bytes); gate.taken(n);
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kelvo_base {

class ReadAheadGate {
 public:
  explicit ReadAheadGate(std::size_t limit) : limit_(limit) {}

  void admit(std::size_t cost) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || queued_ == 0 || queued_ + cost <= limit_; });
    queued_ += cost;
  }
  void taken(std::size_t cost) {
    std::lock_guard lock(mutex_);
    queued_ -= std::min(cost, queued_);
    changed_.notify_all();
  }
  // Nothing more is taken: the reader no longer waits.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

}  // namespace kelvo_base
