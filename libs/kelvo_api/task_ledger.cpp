#include "kelvo_api/task_ledger.hpp"

#include <unordered_set>

#include "kelvo_base/text.hpp"

namespace kelvo_api::task_ledger {

TaskLedgerError::TaskLedgerError(TaskLedgerErrorKind kind, std::string subject)
    : kelvo_base::Error(message(kind, subject)), kind_(kind), subject_(std::move(subject)) {}

std::string TaskLedgerError::message(TaskLedgerErrorKind kind, std::string_view subject) {
  switch (kind) {
    case TaskLedgerErrorKind::EmptyField:
      return "task ledger " + std::string(subject) + " must not be empty";
    case TaskLedgerErrorKind::DuplicateId:
      return "duplicate task ledger id " + kelvo_base::debug_quote(subject);
    case TaskLedgerErrorKind::MultipleInProgress:
      return "task ledger accepts at most one in_progress task";
    case TaskLedgerErrorKind::MissingEvidence:
      return "completed task ledger item " + kelvo_base::debug_quote(subject) + " requires evidence";
  }
  return "invalid task ledger";
}

void TaskLedgerItem::validate(bool require_completion_evidence) const {
  if (kelvo_base::trim(id).empty()) throw TaskLedgerError(TaskLedgerErrorKind::EmptyField, "id");
  if (kelvo_base::trim(content).empty()) throw TaskLedgerError(TaskLedgerErrorKind::EmptyField, "content");
  if (status == TaskLedgerStatus::Completed && require_completion_evidence &&
      (!evidence || kelvo_base::trim(*evidence).empty())) {
    throw TaskLedgerError(TaskLedgerErrorKind::MissingEvidence, id);
  }
}

void TaskLedgerSnapshot::validate(bool require_completion_evidence) const {
  std::unordered_set<std::string_view> seen;
  std::size_t in_progress = 0;
  for (const TaskLedgerItem& task : tasks) {
    task.validate(require_completion_evidence);
    if (!seen.insert(task.id).second) throw TaskLedgerError(TaskLedgerErrorKind::DuplicateId, task.id);
    if (task.status == TaskLedgerStatus::InProgress) ++in_progress;
  }
  if (in_progress > 1) throw TaskLedgerError(TaskLedgerErrorKind::MultipleInProgress, "");
}

std::size_t TaskLedgerSnapshot::completed_count() const noexcept {
  std::size_t n = 0;
  for (const TaskLedgerItem& task : tasks) {
    if (task.status == TaskLedgerStatus::Completed) ++n;
  }
  return n;
}

}  // namespace kelvo_api::task_ledger
