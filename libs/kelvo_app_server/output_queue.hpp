// The output of a server on standard output (the stdio app server, the ACP
// adapter): whole lines written by a thread of its own, so that a slow
// reader on the other end of the pipe never holds a runtime thread and lines
// never interleave.
//
//   OutputQueue out(STDOUT_FILENO);
//   out.push(kelvo_base::to_json_string(response));   // false once output failed
//   if (auto failure = out.finish()) ...              // writes the rest, stops
//
// A backlog (a client that stopped reading) is written as the messages it
// holds, a few dozen per writev call, never joined into one string: a
// stalled reader costs the queued messages and nothing more, and each one is
// freed once it is out. A message can also be queued as the means to make
// it (push_made): the writer then makes it as it writes it, a piece at a
// time, so that a long line is never held whole.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/outgoing_text.hpp"

namespace kelvo_app_server {

class OutputQueue {
 public:
  // The vectored write; ::writev unless a test puts its own in.
  using WriteFn = std::function<ssize_t(int fd, const iovec* iov, int count)>;

  // Most messages handed to one write call.
  static constexpr std::size_t kMessagesPerWrite = 32;

  // `what` names the output in its failures ("write app-server output: ...").
  explicit OutputQueue(int fd, WriteFn write = {}, std::string what = "app-server output");
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues one line, without its line feed, whole or to be made (as
  // push_made). False once the writer has failed or the queue is finished:
  // the output is gone.
  bool push(kelvo_base::OutgoingText line);

  // Appends a line's text (without its line feed) to `out`, handing `out` to
  // `spill` (which empties it) whenever it has grown past a piece.
  using LineMaker = kelvo_base::TextMaker;
  // Queues a line that the writer makes when its turn comes, as push does.
  // `held`: about the bytes of what only the maker holds (an answer's own
  // tree), counted as unwritten until the line is out.
  bool push_made(LineMaker make, std::size_t held = 0);

  // Bytes queued and not yet written (line feeds included): what a client
  // that stopped reading costs. A line still to be made counts its line feed
  // and what it was said to hold: what else it is made from is held
  // elsewhere anyway.
  std::size_t unwritten_bytes() const noexcept { return unwritten_.load(std::memory_order_acquire); }

  // Writes what is queued, then stops the writer. Returns its failure
  // ("write app-server output: ..."), if any.
  std::optional<std::string> finish();

  // As finish, for a server asked to stop: once the reader has taken
  // nothing for `grace` (counted from this call), the rest is given up and
  // `given_up` set. The writer is then left where its write waits, so the
  // queue must never be destroyed (the caller keeps it for the process's
  // life).
  std::optional<std::string> finish_unless_stalled(std::chrono::milliseconds grace, bool& given_up);

 private:
  // A queued line: its text, or the means to make it.
  struct Message {
    std::string text;
    LineMaker make;
    std::size_t counted = 0;  // what it added to unwritten_
  };

  bool enqueue(Message message);
  void write_loop();
  std::optional<std::string> write_batch(std::deque<Message>& batch);
  std::optional<std::string> write_made(Message& message);
  std::optional<std::string> write_all(std::string_view bytes);
  void progressed();

  int fd_;
  WriteFn write_;
  const std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> pending_;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<std::string> failure_;
  std::atomic<std::size_t> unwritten_{0};
  // When a write last took bytes (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> progress_{0};
  bool done_ = false;  // the writer has stopped
  std::thread writer_;
};

}  // namespace kelvo_app_server
