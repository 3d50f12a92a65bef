// The task ledger: the agent's own list of the tasks of its current work,
// replaced whole through the task-ledger tool, which checks every list with
// `TaskLedgerSnapshot::validate` before accepting it. Keys are snake_case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::task_ledger {

enum class TaskLedgerStatus : std::uint8_t { Pending, InProgress, Completed, Blocked };
constexpr auto json_enum(kelvo_base::JsonTag<TaskLedgerStatus>) {
  using S = TaskLedgerStatus;
  return kelvo_base::enum_names<S>("TaskLedgerStatus", {{S::Pending, "pending"},
                                                        {S::InProgress, "in_progress"},
                                                        {S::Completed, "completed"},
                                                        {S::Blocked, "blocked"}});
}

enum class TaskLedgerErrorKind : std::uint8_t { EmptyField, DuplicateId, MultipleInProgress, MissingEvidence };

// A failed validation. what() is the message:
//   EmptyField          "task ledger <key> must not be empty" (key "id" or "content")
//   DuplicateId         "duplicate task ledger id <quoted id>"
//   MultipleInProgress  "task ledger accepts at most one in_progress task"
//   MissingEvidence     "completed task ledger item <quoted id> requires evidence"
// A quoted id is written as kelvo_base::debug_quote writes it.
class TaskLedgerError : public kelvo_base::Error {
 public:
  TaskLedgerError(TaskLedgerErrorKind kind, std::string subject);

  TaskLedgerErrorKind kind() const noexcept { return kind_; }
  // The field key (EmptyField) or the task id (DuplicateId,
  // MissingEvidence); empty for MultipleInProgress.
  const std::string& subject() const noexcept { return subject_; }

  static std::string message(TaskLedgerErrorKind kind, std::string_view subject);

 private:
  TaskLedgerErrorKind kind_;
  std::string subject_;
};

// One task. The id is the agent's and unique within a snapshot. The array
// form may leave out the evidence (three elements).
struct TaskLedgerItem {
  std::string id;
  std::string content;
  TaskLedgerStatus status = TaskLedgerStatus::Pending;
  std::optional<std::string> evidence;  // what shows the task is done

  // Checks this task alone; throws TaskLedgerError. Emptiness is judged after
  // trimming Unicode white space; nothing is changed.
  void validate(bool require_completion_evidence) const;

  friend bool operator==(const TaskLedgerItem&, const TaskLedgerItem&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskLedgerItem>) {
  using kelvo_base::field;
  using I = TaskLedgerItem;
  return kelvo_base::record<I>("TaskLedgerItem", field("id", &I::id), field("content", &I::content),
                               field("status", &I::status),
                               field("evidence", &I::evidence).skip_if_absent().with_default());
}

// The whole ledger at one moment, in the agent's order.
struct TaskLedgerSnapshot {
  std::vector<TaskLedgerItem> tasks;

  // Checks the whole ledger; the first failure wins: tasks in order, each
  // task's own check before its duplicate id, and more than one task in
  // progress only once every task passed. Throws TaskLedgerError.
  void validate(bool require_completion_evidence) const;

  // The number of completed tasks.
  std::size_t completed_count() const noexcept;

  friend bool operator==(const TaskLedgerSnapshot&, const TaskLedgerSnapshot&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskLedgerSnapshot>) {
  return kelvo_base::record<TaskLedgerSnapshot>("TaskLedgerSnapshot",
                                                kelvo_base::field("tasks", &TaskLedgerSnapshot::tasks));
}

// Event payload of "task_ledger.updated": a snapshot the task-ledger tool
// accepted, published by the runtime. Every key is always written.
struct TaskLedgerUpdated {
  std::string thread_id;
  std::string turn_id;
  std::vector<TaskLedgerItem> tasks;
  std::uint64_t completed_count = 0;
  kelvo_base::DateTime timestamp;  // when the event was made
  friend bool operator==(const TaskLedgerUpdated&, const TaskLedgerUpdated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskLedgerUpdated>) {
  using kelvo_base::field;
  using U = TaskLedgerUpdated;
  return kelvo_base::record<U>("TaskLedgerUpdated", field("thread_id", &U::thread_id),
                               field("turn_id", &U::turn_id), field("tasks", &U::tasks),
                               field("completed_count", &U::completed_count), field("timestamp", &U::timestamp));
}

}  // namespace kelvo_api::task_ledger
