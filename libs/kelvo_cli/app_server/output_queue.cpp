#include "kelvo_cli/app_server/output_queue.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvo::app_server {

OutputQueue::OutputQueue(int fd, WriteFn write) : fd_(fd), write_(std::move(write)) {
  if (!write_) write_ = [](int out, const iovec* iov, int count) { return ::writev(out, iov, count); };
  writer_ = std::thread([this] { write_loop(); });
}

OutputQueue::~OutputQueue() { finish(); }

bool OutputQueue::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (failed_ || closed_) return false;
  unwritten_.fetch_add(line.size() + 1, std::memory_order_acq_rel);
  pending_.push_back(std::move(line));
  cv_.notify_one();
  return true;
}

std::optional<std::string> OutputQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

void OutputQueue::write_loop() {
  std::unique_lock lock(mutex_);
  std::deque<std::string> batch;
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return;
    // Take the messages themselves; what arrives meanwhile waits for the
    // next round.
    batch.swap(pending_);
    lock.unlock();
    std::optional<std::string> error = write_batch(batch);
    lock.lock();
    if (error) {
      failed_ = true;
      failure_ = std::move(error);
      pending_.clear();
      unwritten_.store(0, std::memory_order_release);
      return;
    }
  }
}

// Writes each message followed by a line feed, popping (and so freeing)
// every message as soon as all of it is written.
std::optional<std::string> OutputQueue::write_batch(std::deque<std::string>& batch) {
  static constexpr char kLineFeed = '\n';
  std::size_t done = 0;  // bytes of batch.front() and its line feed already written
  std::array<iovec, 2 * kMessagesPerWrite> iov{};
  while (!batch.empty()) {
    int count = 0;
    for (std::size_t i = 0; i < batch.size() && i < kMessagesPerWrite; ++i) {
      const std::string& message = batch[i];
      const std::size_t skip = i == 0 ? done : 0;
      if (skip < message.size()) {
        iov[static_cast<std::size_t>(count++)] = {const_cast<char*>(message.data() + skip), message.size() - skip};
      }
      iov[static_cast<std::size_t>(count++)] = {const_cast<char*>(&kLineFeed), 1};
    }
    ssize_t n = write_(fd_, iov.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::string("write app-server output: ") + std::strerror(errno);
      batch.clear();
      return error;
    }
    if (n == 0) {
      batch.clear();
      return std::string("write app-server output: nothing was written");
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = batch.front().size() + 1 - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      done = 0;
      unwritten_.fetch_sub(batch.front().size() + 1, std::memory_order_acq_rel);
      batch.pop_front();
    }
  }
  return std::nullopt;
}

}  // namespace kelvo::app_server
