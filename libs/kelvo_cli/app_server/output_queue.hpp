// The stdio server's output: whole lines written by a thread of its own, so
// that a slow reader on the other end of the pipe never holds a runtime
// thread and lines never interleave.
//
//   OutputQueue out(STDOUT_FILENO);
//   out.push(kelvo_base::to_json_string(response));   // false once output failed
//   if (auto failure = out.finish()) ...              // writes the rest, stops
//
// A backlog (a client that stopped reading) is written as the messages it
// holds, a few dozen per writev call, never joined into one string: a
// stalled reader costs the queued messages and nothing more, and each one is
// freed once it is out.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelvo::app_server {

class OutputQueue {
 public:
  // The vectored write; ::writev unless a test puts its own in.
  using WriteFn = std::function<ssize_t(int fd, const iovec* iov, int count)>;

  // Most messages handed to one write call.
  static constexpr std::size_t kMessagesPerWrite = 32;

  explicit OutputQueue(int fd, WriteFn write = {});
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues one line, without its line feed. False once the writer has
  // failed or the queue is finished: the output is gone.
  bool push(std::string line);

  // Bytes queued and not yet written (line feeds included): what a client
  // that stopped reading costs.
  std::size_t unwritten_bytes() const noexcept { return unwritten_.load(std::memory_order_acquire); }

  // Writes what is queued, then stops the writer. Returns its failure
  // ("write app-server output: ..."), if any.
  std::optional<std::string> finish();

 private:
  void write_loop();
  std::optional<std::string> write_batch(std::deque<std::string>& batch);

  int fd_;
  WriteFn write_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<std::string> failure_;
  std::atomic<std::size_t> unwritten_{0};
  std::thread writer_;
};

}  // namespace kelvo::app_server
