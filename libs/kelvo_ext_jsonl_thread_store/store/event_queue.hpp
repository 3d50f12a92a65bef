// Event records held in memory for a moment and written in batches: the
// records a loop worker appends during one busy stretch of the loop go to
// the log in one write (one lock, one stat, one writev) once the loop has
// nothing else to do, instead of four system calls each on the path of the
// work that follows them.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo_api/thread_store.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace fs = std::filesystem;

class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  using FailureHandler = std::shared_ptr<const kelvo_api::thread::AppendFailureHandler>;

  // A thread's queued records are written at once past either bound.
  static constexpr std::size_t kMaxRecords = 64;
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  // `before_open(thread_id)` runs where an append would run it (before the
  // log is opened anew) and may throw to refuse the write.
  explicit EventQueue(std::function<void(const std::string&)> before_open);

  // Queues `record` (compact JSON, no line feed) for the events log `events`
  // of `thread_id`, after the thread's records queued before it, and has the
  // calling worker's loop write the queue when it is next idle. Only on a
  // runtime worker.
  void push(const std::string& thread_id, const fs::path& events, std::string_view record,
            const std::optional<std::string>& turn_id, const FailureHandler& on_failure);

  // Writes every queued record, and waits for the ones another thread is
  // writing: the logs then hold every record pushed before the call. A
  // failed write is told to the records' handlers, one call per record.
  // One load when nothing is queued.
  void write_all() noexcept {
    if (unwritten_.load(std::memory_order_acquire) != 0) write_queued();
  }

 private:
  // Consecutive records of one turn and one handler: told together.
  struct FailureRun {
    FailureHandler handler;
    std::optional<std::string> turn_id;
    std::size_t count = 0;
  };
  struct ThreadLog {
    std::string thread_id;
    fs::path events;
    // Held from taking the records until they are written, so that a
    // thread's batches reach its log in the order they were queued.
    std::mutex writing;
    // Under EventQueue::mutex_.
    std::string text;               // the records one after another
    std::vector<std::size_t> ends;  // where each record ends in `text`
    std::vector<FailureRun> runs;
    std::size_t unwritten = 0;  // queued and being written
  };

  void write_queued() noexcept;
  void write(ThreadLog& log) noexcept;

  const std::function<void(const std::string&)> before_open_;
  std::mutex mutex_;
  // The threads with records queued or being written; entries go once all
  // is written.
  std::unordered_map<std::string, std::shared_ptr<ThreadLog>> logs_;
  bool idle_write_asked_ = false;
  std::atomic<std::size_t> unwritten_{0};
};

}  // namespace kelvo_ext_jsonl_thread_store::store
