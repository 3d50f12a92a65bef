/*
 * Collects event records per thread in memory and appends them to each thread's log in batches. A
 * push adds to the thread's buffer under `mutex_`, then leaves the writing to an idle callback, or
 * does it at once when the buffer is full. Writing swaps the buffer out under `mutex_` and does
 * the file work holding only that log's `writing` lock, so pushes go on meanwhile. `writing` is
 * taken before `mutex_`, never while holding it.
 */
#include "kelvo_ext_jsonl_thread_store/store/event_queue.hpp"

#include <exception>
#include <utility>

#include "kelvo_base/async/idle.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

EventQueue::EventQueue(std::function<void(const std::string&)> before_open) : before_open_(std::move(before_open)) {}

void EventQueue::push(const std::string& thread_id, const fs::path& events, std::string_view record,
                      const std::optional<std::string>& turn_id, const FailureHandler& on_failure) {
  std::shared_ptr<ThreadLog> log;
  bool ask_idle = false;
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<ThreadLog>& slot = logs_[thread_id];
    if (!slot) {
      slot = std::make_shared<ThreadLog>();
      slot->thread_id = thread_id;
      slot->events = events;
    }
    log = slot;
    log->text.append(record);
    log->ends.push_back(log->text.size());
    // Handlers compare by pointer, and only the last run can grow: turns A, A, B, A under one
    // handler give counts 2, 1, 1, which keeps reports in push order.
    if (!log->runs.empty() && log->runs.back().handler == on_failure && log->runs.back().turn_id == turn_id) {
      ++log->runs.back().count;
    } else {
      log->runs.push_back(FailureRun{on_failure, turn_id, 1});
    }
    ++log->unwritten;
    unwritten_.fetch_add(1, std::memory_order_release);
    full = log->ends.size() >= kMaxRecords || log->text.size() >= kMaxBytes;
    ask_idle = !std::exchange(idle_write_asked_, true);
  }
  if (ask_idle) {
    // The weak pointer lets the queue be destroyed before the loop goes idle.
    kelvo_base::run_when_idle([weak = weak_from_this()] {
      const std::shared_ptr<EventQueue> queue = weak.lock();
      if (!queue) return;
      {
        std::lock_guard lock(queue->mutex_);
        // Cleared before the write, so a record pushed during it asks for another idle pass.
        queue->idle_write_asked_ = false;
      }
      queue->write_all();
    });
  }
  if (full) write(*log);
}

void EventQueue::write_queued() noexcept {
  // Each thread's log is its own file: they go in any order.
  std::vector<std::shared_ptr<ThreadLog>> logs;
  {
    // Copied because `write` locks `mutex_` itself and may erase from `logs_`.
    std::lock_guard lock(mutex_);
    logs.reserve(logs_.size());
    for (const auto& entry : logs_) logs.push_back(entry.second);
  }
  for (const std::shared_ptr<ThreadLog>& log : logs) write(*log);
}

void EventQueue::write(ThreadLog& log) noexcept {
  std::unique_lock writing(log.writing);
  std::string text;
  std::vector<std::size_t> ends;
  std::vector<FailureRun> runs;
  {
    std::lock_guard lock(mutex_);
    text.swap(log.text);
    ends.swap(log.ends);
    runs.swap(log.runs);
  }
  // Another writer took them first (and is done: it held `writing`).
  if (ends.empty()) return;

  std::vector<std::string_view> records;
  records.reserve(ends.size());
  std::size_t begin = 0;
  // Records of 5 and 3 bytes have ends 5 and 8, giving the slices [0, 5) and [5, 8).
  for (const std::size_t end : ends) {
    records.emplace_back(text.data() + begin, end - begin);
    begin = end;
  }
  std::optional<std::string> failure;
  try {
    append_jsonl_lines(log.events, "event", records, false, [&] { before_open_(log.thread_id); });
  } catch (const kelvo_base::Error& error) {
    failure = error.format_chain();  // the system's reason too ("File too large")
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  {
    std::lock_guard lock(mutex_);
    // A failed batch is subtracted too: its records are reported, not queued again.
    log.unwritten -= ends.size();
    unwritten_.fetch_sub(ends.size(), std::memory_order_release);
    // Erasing earlier would let a push create a second ThreadLog, whose own `writing` lock would
    // not wait for this batch.
    if (log.unwritten == 0) {
      auto found = logs_.find(log.thread_id);
      if (found != logs_.end() && found->second.get() == &log) logs_.erase(found);
    }
  }
  // Handlers run with no lock held, so one may push to this queue again without deadlock.
  writing.unlock();
  if (!failure) return;
  for (const FailureRun& run : runs) {
    for (std::size_t i = 0; i < run.count; ++i) {
      try {
        (*run.handler)(log.thread_id, run.turn_id, *failure);
      } catch (...) {
        // A handler that cannot report has nowhere else to report to.
      }
    }
  }
}

}  // namespace kelvo_ext_jsonl_thread_store::store
