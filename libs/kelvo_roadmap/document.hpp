// The records of a roadmap: a parsed document with its tasks, acceptance
// items and diagnostics, the summary a listing gives, and the working state
// the runtime keeps per document. JSON keys are the snake_case field names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_roadmap {

// Error comes first and is also the default in Diagnostic, so a finding whose severity was not set
// counts as the stricter kind.
enum class DiagnosticSeverity : std::uint8_t { Error, Warning };
constexpr auto json_enum(kelvo_base::JsonTag<DiagnosticSeverity>) {
  using S = DiagnosticSeverity;
  return kelvo_base::enum_names<S>("DiagnosticSeverity", {{S::Error, "error"}, {S::Warning, "warning"}});
}

struct LineRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  friend bool operator==(const LineRange&, const LineRange&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<LineRange>) {
  using kelvo_base::field;
  return kelvo_base::record<LineRange>("LineRange", field("start", &LineRange::start), field("end", &LineRange::end));
}

struct Diagnostic {
  std::string path;  // the document's path as text
  std::optional<std::uint64_t> line;  // none for findings about the whole document
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  std::string message;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Diagnostic>) {
  using kelvo_base::field;
  using D = Diagnostic;
  return kelvo_base::record<D>("Diagnostic", field("path", &D::path), field("line", &D::line).with_default(),
                               field("severity", &D::severity), field("message", &D::message));
}

// Built from one checkbox in the tasks part of a document. Equality compares the position too, so
// the same task moved down by one line is unequal to its earlier self.
struct Task {
  // Derived from the heading by unique_task_id and unique within the document. Saved state refers
  // to tasks by this id, so rewording a heading cuts the task off from its recorded focus,
  // evidence and threads.
  std::string id;
  std::string heading;
  bool checked = false;
  // Counted from 1; set_task_checked subtracts 1 to find the line it must change.
  std::uint64_t line = 0;
  // Half the leading white-space characters, rounded down: four spaces give 2, three give 1 and a
  // single tab gives 0.
  std::uint64_t level = 0;
  LineRange body_range;
  // One entry for each non-empty "Run:" block, its lines joined by "\n" with the code fences left
  // out.
  std::vector<std::string> run_blocks;
  // Taken from the Create and Modify bullets below the task, in file order and with duplicates
  // kept.
  std::vector<std::string> paths;
  friend bool operator==(const Task&, const Task&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Task>) {
  using kelvo_base::field;
  using T = Task;
  return kelvo_base::record<T>(
      "Task", field("id", &T::id).with_default(), field("heading", &T::heading).with_default(),
      field("checked", &T::checked).with_default(), field("line", &T::line).with_default(),
      field("level", &T::level).with_default(), field("body_range", &T::body_range).with_default(),
      field("run_blocks", &T::run_blocks).with_default(), field("paths", &T::paths).with_default());
}

struct ChecklistItem {
  // Contains the line number, so two items with the same text still differ, but a line inserted
  // above changes the id.
  std::string id;
  std::string text;
  bool checked = false;
  std::uint64_t line = 0;
  friend bool operator==(const ChecklistItem&, const ChecklistItem&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChecklistItem>) {
  using kelvo_base::field;
  using C = ChecklistItem;
  return kelvo_base::record<C>("ChecklistItem", field("id", &C::id).with_default(),
                               field("text", &C::text).with_default(), field("checked", &C::checked).with_default(),
                               field("line", &C::line).with_default());
}

struct Document {
  std::string id;
  std::string path;  // as the parser was given it
  // The first non-empty "# " heading. For goal, architecture and tech_stack the last non-empty
  // line wins instead; an empty string means none was found.
  std::string title;
  std::string goal;
  std::string architecture;
  std::string tech_stack;
  // From the bullets under "## Owned Paths"; paths named below a task go to that task instead.
  std::vector<std::string> owned_paths;
  std::vector<Task> tasks;
  std::vector<ChecklistItem> acceptance;
  // Filled as the last step of parse_document, after all other fields are set.
  std::vector<Diagnostic> diagnostics;
  friend bool operator==(const Document&, const Document&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Document>) {
  using kelvo_base::field;
  using D = Document;
  return kelvo_base::record<D>(
      "Document", field("id", &D::id).with_default(), field("path", &D::path).with_default(),
      field("title", &D::title).with_default(), field("goal", &D::goal).with_default(),
      field("architecture", &D::architecture).with_default(), field("tech_stack", &D::tech_stack).with_default(),
      field("owned_paths", &D::owned_paths).with_default(), field("tasks", &D::tasks).with_default(),
      field("acceptance", &D::acceptance).with_default(), field("diagnostics", &D::diagnostics).with_default());
}

struct ValidationResult {
  std::string document_id;
  std::vector<Diagnostic> diagnostics;
  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ValidationResult>) {
  using kelvo_base::field;
  using V = ValidationResult;
  return kelvo_base::record<V>("ValidationResult", field("document_id", &V::document_id).with_default(),
                               field("diagnostics", &V::diagnostics).with_default());
}

// What list_documents keeps of a parsed file, without its tasks or text.
struct DocumentSummary {
  std::string id;
  // Begins with the workspace path as it was passed to list_documents.
  std::string path;
  std::string title;
  // Counts tasks only, not acceptance items: five tasks with two ticked give 2 here and 3 below.
  std::uint64_t checked_tasks = 0;
  std::uint64_t unchecked_tasks = 0;
  friend bool operator==(const DocumentSummary&, const DocumentSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DocumentSummary>) {
  using kelvo_base::field;
  using S = DocumentSummary;
  return kelvo_base::record<S>("DocumentSummary", field("id", &S::id).with_default(),
                               field("path", &S::path).with_default(), field("title", &S::title).with_default(),
                               field("checked_tasks", &S::checked_tasks).with_default(),
                               field("unchecked_tasks", &S::unchecked_tasks).with_default());
}

// attach_roadmap_thread appends these to the saved state, so their order there is the order of
// attaching.
struct ThreadAttachment {
  std::string thread_id;
  std::optional<std::string> task_id;
  std::optional<std::string> title;
  // Free text, not an enum; attaching a thread writes "attached".
  std::optional<std::string> status;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  friend bool operator==(const ThreadAttachment&, const ThreadAttachment&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadAttachment>) {
  using kelvo_base::field;
  using A = ThreadAttachment;
  return kelvo_base::record<A>("ThreadAttachment", field("thread_id", &A::thread_id),
                               field("task_id", &A::task_id).with_default(),
                               field("title", &A::title).with_default(), field("status", &A::status).with_default(),
                               field("created_at", &A::created_at), field("updated_at", &A::updated_at));
}

// The working state of a single document. The runtime matches it to a document by path, not by
// document_id.
struct RoadmapState {
  std::string document_id;
  std::string path;
  std::optional<std::string> focused_task_id;
  std::optional<std::string> primary_thread_id;
  // Overwritten by each attach, so it names the latest attached thread, while the threads list
  // keeps the earlier ones.
  std::optional<std::string> attached_thread_id;
  std::vector<ThreadAttachment> threads;
  std::optional<kelvo_base::DateTime> last_validation;  // null when none was recorded
  // Replaced by validate_roadmap and not by opening a document, so it describes the file as it was
  // at that validation.
  std::vector<Diagnostic> last_diagnostics;
  kelvo_base::DateTime updated_at;
  // What the user recorded when checking each task off, by task id; kept
  // until the task is reopened without new evidence.
  std::map<std::string, std::string> task_evidence;
  friend bool operator==(const RoadmapState&, const RoadmapState&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapState>) {
  using kelvo_base::field;
  using R = RoadmapState;
  // last_validation is marked required_key where the other optionals have with_default; keep that
  // difference when editing the list, since the key is meant to be present even when null.
  return kelvo_base::record<R>(
      "RoadmapState", field("document_id", &R::document_id), field("path", &R::path),
      field("focused_task_id", &R::focused_task_id).with_default(),
      field("primary_thread_id", &R::primary_thread_id).with_default(),
      field("attached_thread_id", &R::attached_thread_id).with_default(), field("threads", &R::threads),
      field("last_validation", &R::last_validation).required_key(), field("last_diagnostics", &R::last_diagnostics),
      field("updated_at", &R::updated_at), field("task_evidence", &R::task_evidence).with_default().skip_if_empty());
}

}  // namespace kelvo_roadmap
