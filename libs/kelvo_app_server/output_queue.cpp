#include "kelvo_app_server/output_queue.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvo_app_server {

OutputQueue::OutputQueue(int fd, WriteFn write, std::string what)
    : fd_(fd), write_(std::move(write)), what_(std::move(what)) {
  if (!write_) write_ = [](int out, const iovec* iov, int count) { return ::writev(out, iov, count); };
  writer_ = std::thread([this] { write_loop(); });
}

OutputQueue::~OutputQueue() { finish(); }

void OutputQueue::progressed() {
  progress_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
}

bool OutputQueue::push(kelvo_base::OutgoingText line) {
  if (line.is_made()) return push_made(std::move(line.make), line.held);
  return enqueue(Message{std::move(line.text), {}});
}

bool OutputQueue::push_made(LineMaker make, std::size_t held) {
  Message message{{}, std::move(make)};
  message.counted = held;
  return enqueue(std::move(message));
}

bool OutputQueue::enqueue(Message message) {
  std::lock_guard lock(mutex_);
  if (failed_ || closed_) return false;
  message.counted = message.make ? message.counted + 1 : message.text.size() + 1;
  unwritten_.fetch_add(message.counted, std::memory_order_acq_rel);
  pending_.push_back(std::move(message));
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

std::optional<std::string> OutputQueue::finish_unless_stalled(std::chrono::milliseconds grace, bool& given_up) {
  given_up = false;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    progress_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    cv_.notify_all();
    while (!done_) {
      const std::chrono::steady_clock::time_point last{
          std::chrono::steady_clock::duration(progress_.load(std::memory_order_acquire))};
      const auto idle = std::chrono::steady_clock::now() - last;
      if (idle >= grace) {
        given_up = true;
        break;
      }
      cv_.wait_for(lock, grace - idle);
    }
  }
  if (given_up) {
    if (writer_.joinable()) writer_.detach();
    return "write " + what_ + ": the client read nothing for " + std::to_string(grace.count()) +
           " ms after the server was asked to stop; the rest of the output was dropped";
  }
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

void OutputQueue::write_loop() {
  std::unique_lock lock(mutex_);
  std::deque<Message> batch;
  const auto stop = [&] {
    done_ = true;
    cv_.notify_all();
  };
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return stop();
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
      return stop();
    }
  }
}

namespace {

// Thrown through a line maker when a piece could not be written.
struct PieceNotWritten {
  std::string error;
};

}  // namespace

// Every byte of `bytes`, retried after a short write or EINTR.
std::optional<std::string> OutputQueue::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    ssize_t n = write_(fd_, &iov, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + what_ + ": " + std::strerror(errno);
    }
    if (n == 0) return "write " + what_ + ": nothing was written";
    progressed();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Makes a queued line, writing its pieces as they are made; what is left
// becomes the message's text, written with the line feed as any other.
std::optional<std::string> OutputQueue::write_made(Message& message) {
  const LineMaker make = std::move(message.make);
  message.make = nullptr;
  const kelvo_base::detail::JsonSpill spill = [this](std::string_view piece) {
    if (auto error = write_all(piece)) throw PieceNotWritten{std::move(*error)};
  };
  try {
    make(message.text, spill);
  } catch (PieceNotWritten& failed) {
    return std::move(failed.error);
  } catch (const std::exception& e) {
    // Part of the line may be out already: nothing more can follow it.
    return "write " + what_ + ": " + e.what();
  }
  return std::nullopt;
}

// Writes each message followed by a line feed, popping (and so freeing)
// every message as soon as all of it is written. A line to be made is made
// when it is first in line, after everything before it is out.
std::optional<std::string> OutputQueue::write_batch(std::deque<Message>& batch) {
  static constexpr char kLineFeed = '\n';
  std::size_t done = 0;  // bytes of batch.front() and its line feed already written
  std::array<iovec, 2 * kMessagesPerWrite> iov{};
  while (!batch.empty()) {
    if (batch.front().make) {
      if (auto error = write_made(batch.front())) {
        batch.clear();
        return error;
      }
    }
    int count = 0;
    for (std::size_t i = 0; i < batch.size() && i < kMessagesPerWrite && !batch[i].make; ++i) {
      const std::string& message = batch[i].text;
      const std::size_t skip = i == 0 ? done : 0;
      if (skip < message.size()) {
        iov[static_cast<std::size_t>(count++)] = {const_cast<char*>(message.data() + skip), message.size() - skip};
      }
      iov[static_cast<std::size_t>(count++)] = {const_cast<char*>(&kLineFeed), 1};
    }
    ssize_t n = write_(fd_, iov.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = "write " + what_ + ": " + std::strerror(errno);
      batch.clear();
      return error;
    }
    if (n == 0) {
      batch.clear();
      return "write " + what_ + ": nothing was written";
    }
    progressed();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = batch.front().text.size() + 1 - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      done = 0;
      unwritten_.fetch_sub(batch.front().counted, std::memory_order_acq_rel);
      batch.pop_front();
    }
  }
  return std::nullopt;
}

}  // namespace kelvo_app_server
