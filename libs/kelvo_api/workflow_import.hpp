// Workflow imports: settings that other coding agents left in a project
// (guidance files, skills, MCP servers, slash commands, hooks, plugins),
// offered as items that the user previews, enables, ignores, disables,
// refreshes or removes. A scan lists the items, each choice of the user is a
// decision ("workflow-imports.json" holds them), and six events report the
// flow. Keys are camelCase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::workflow {

// What kind of setting a source is.
enum class WorkflowSourceType { Guidance, Skill, McpServer, SlashCommand, Hook, Plugin, Unknown };
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowSourceType>) {
  using T = WorkflowSourceType;
  return kelvo_base::enum_names<T>("WorkflowSourceType", {{T::Guidance, "guidance"},
                                                          {T::Skill, "skill"},
                                                          {T::McpServer, "mcpServer"},
                                                          {T::SlashCommand, "slashCommand"},
                                                          {T::Hook, "hook"},
                                                          {T::Plugin, "plugin"},
                                                          {T::Unknown, "unknown"}});
}
// "Guidance", "McpServer", ...: the text outside JSON, from which item ids
// are derived, so it must never drift from this table.
std::string_view display_name(WorkflowSourceType type) noexcept;

enum class WorkflowImportState { Detected, Previewed, Enabled, Ignored, Disabled, Removed, Stale, Failed };
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowImportState>) {
  using S = WorkflowImportState;
  return kelvo_base::enum_names<S>("WorkflowImportState", {{S::Detected, "detected"},
                                                           {S::Previewed, "previewed"},
                                                           {S::Enabled, "enabled"},
                                                           {S::Ignored, "ignored"},
                                                           {S::Disabled, "disabled"},
                                                           {S::Removed, "removed"},
                                                           {S::Stale, "stale"},
                                                           {S::Failed, "failed"}});
}

// What enabling an item may do.
enum class WorkflowImportRisk { Passive, ReadsWorkspace, StartsProcess, RunsHook, Unknown };
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowImportRisk>) {
  using R = WorkflowImportRisk;
  return kelvo_base::enum_names<R>("WorkflowImportRisk", {{R::Passive, "passive"},
                                                          {R::ReadsWorkspace, "readsWorkspace"},
                                                          {R::StartsProcess, "startsProcess"},
                                                          {R::RunsHook, "runsHook"},
                                                          {R::Unknown, "unknown"}});
}

enum class WorkflowImportDecisionKind { Preview, Enable, Ignore, Disable, Refresh, Remove };
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowImportDecisionKind>) {
  using K = WorkflowImportDecisionKind;
  return kelvo_base::enum_names<K>("WorkflowImportDecisionKind", {{K::Preview, "preview"},
                                                                  {K::Enable, "enable"},
                                                                  {K::Ignore, "ignore"},
                                                                  {K::Disable, "disable"},
                                                                  {K::Refresh, "refresh"},
                                                                  {K::Remove, "remove"}});
}

// The file an item comes from.
struct WorkflowSource {
  WorkflowSourceType source_type = WorkflowSourceType::Unknown;
  std::string path;  // relative to the workspace root when inside it
  std::optional<std::string> name;
  std::string hash;                  // lower-case hex SHA-256 of the file, or "unreadable"
  kelvo_base::DateTime detected_at;  // start of the scan that found it
  friend bool operator==(const WorkflowSource&, const WorkflowSource&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowSource>) {
  using kelvo_base::field;
  using S = WorkflowSource;
  return kelvo_base::record<S>("WorkflowSource", field("sourceType", &S::source_type), field("path", &S::path),
                               field("name", &S::name).skip_if_absent().with_default(), field("hash", &S::hash),
                               field("detectedAt", &S::detected_at));
}

// A clash between what an item would bring in and an existing setting.
struct WorkflowConflict {
  std::string field;
  std::string existing;
  std::string incoming;
  std::string detail;  // a sentence explaining the clash
  friend bool operator==(const WorkflowConflict&, const WorkflowConflict&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowConflict>) {
  using C = WorkflowConflict;
  return kelvo_base::record<C>("WorkflowConflict", kelvo_base::field("field", &C::field),
                               kelvo_base::field("existing", &C::existing), kelvo_base::field("incoming", &C::incoming),
                               kelvo_base::field("detail", &C::detail));
}

// One candidate for import.
struct WorkflowImportItem {
  std::string id;  // "workflow-" and 16 lower-case hex digits
  std::string title;
  std::string summary;
  WorkflowSource source;
  WorkflowImportState state = WorkflowImportState::Detected;
  WorkflowImportRisk risk = WorkflowImportRisk::Unknown;
  bool command_capable = false;
  bool approval_required = false;  // enabling needs approval of its side effects
  kelvo_base::Json preview;        // secret-like values "[redacted]"; always written, null included
  std::vector<WorkflowConflict> conflicts;
  std::optional<kelvo_base::DateTime> enabled_at;  // set with the state "enabled"
  friend bool operator==(const WorkflowImportItem&, const WorkflowImportItem&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportItem>) {
  using kelvo_base::field;
  using I = WorkflowImportItem;
  return kelvo_base::record<I>("WorkflowImportItem", field("id", &I::id), field("title", &I::title),
                               field("summary", &I::summary), field("source", &I::source), field("state", &I::state),
                               field("risk", &I::risk), field("commandCapable", &I::command_capable).with_default(),
                               field("approvalRequired", &I::approval_required).with_default(),
                               field("preview", &I::preview).with_default(),
                               field("conflicts", &I::conflicts).skip_if_empty().with_default(),
                               field("enabledAt", &I::enabled_at).skip_if_absent().with_default());
}

// One decision of the user on one item; a new decision replaces the earlier.
struct WorkflowImportDecision {
  std::string item_id;
  WorkflowImportDecisionKind decision = WorkflowImportDecisionKind::Preview;
  std::string source_hash;  // the source hash when decided
  bool approved_side_effects = false;
  kelvo_base::DateTime decided_at;
  friend bool operator==(const WorkflowImportDecision&, const WorkflowImportDecision&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportDecision>) {
  using kelvo_base::field;
  using D = WorkflowImportDecision;
  return kelvo_base::record<D>("WorkflowImportDecision", field("itemId", &D::item_id), field("decision", &D::decision),
                               field("sourceHash", &D::source_hash),
                               field("approvedSideEffects", &D::approved_side_effects).with_default(),
                               field("decidedAt", &D::decided_at));
}

// A source file that a scan could not handle.
struct WorkflowImportError {
  std::string path;
  std::string message;
  friend bool operator==(const WorkflowImportError&, const WorkflowImportError&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportError>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowImportError>("WorkflowImportError", field("path", &WorkflowImportError::path),
                                                 field("message", &WorkflowImportError::message));
}

// The result of scanning one workspace.
struct WorkflowImportScan {
  std::string workspace;
  std::vector<WorkflowImportItem> items;  // in the scanner's order
  std::vector<WorkflowImportError> errors;
  friend bool operator==(const WorkflowImportScan&, const WorkflowImportScan&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportScan>) {
  using kelvo_base::field;
  using S = WorkflowImportScan;
  return kelvo_base::record<S>("WorkflowImportScan", field("workspace", &S::workspace), field("items", &S::items),
                               field("errors", &S::errors).skip_if_empty().with_default());
}

// ---------------------------------------------------------------------------
// Event payloads. Every key is required unless a field says otherwise.

// "workflow/importsDetected"
struct WorkflowImportsDetected {
  std::string workspace;
  std::vector<WorkflowImportItem> items;
  std::vector<WorkflowImportError> errors;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowImportsDetected&, const WorkflowImportsDetected&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportsDetected>) {
  using kelvo_base::field;
  using D = WorkflowImportsDetected;
  return kelvo_base::record<D>("WorkflowImportsDetected", field("workspace", &D::workspace), field("items", &D::items),
                               field("errors", &D::errors).skip_if_empty().with_default(),
                               field("timestamp", &D::timestamp));
}

// "workflow/importPreviewed"
struct WorkflowImportPreviewed {
  WorkflowImportItem item;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowImportPreviewed&, const WorkflowImportPreviewed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportPreviewed>) {
  using kelvo_base::field;
  using P = WorkflowImportPreviewed;
  return kelvo_base::record<P>("WorkflowImportPreviewed", field("item", &P::item), field("timestamp", &P::timestamp));
}

// "workflow/importEnabled": the item and the decision that enabled it.
struct WorkflowImportEnabled {
  WorkflowImportItem item;
  WorkflowImportDecision decision;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowImportEnabled&, const WorkflowImportEnabled&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportEnabled>) {
  using kelvo_base::field;
  using E = WorkflowImportEnabled;
  return kelvo_base::record<E>("WorkflowImportEnabled", field("item", &E::item), field("decision", &E::decision),
                               field("timestamp", &E::timestamp));
}

// "workflow/importDisabled"
struct WorkflowImportDisabled {
  std::string item_id;
  WorkflowImportDecision decision;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowImportDisabled&, const WorkflowImportDisabled&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportDisabled>) {
  using kelvo_base::field;
  using D = WorkflowImportDisabled;
  return kelvo_base::record<D>("WorkflowImportDisabled", field("itemId", &D::item_id), field("decision", &D::decision),
                               field("timestamp", &D::timestamp));
}

// "workflow/importStale": the item, now "stale" with its current source hash,
// and the hash recorded with its enable decision.
struct WorkflowImportStale {
  WorkflowImportItem item;
  std::string previous_hash;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowImportStale&, const WorkflowImportStale&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportStale>) {
  using kelvo_base::field;
  using S = WorkflowImportStale;
  return kelvo_base::record<S>("WorkflowImportStale", field("item", &S::item), field("previousHash", &S::previous_hash),
                               field("timestamp", &S::timestamp));
}

// "workflow/importFailed"
struct WorkflowImportFailed {
  std::optional<std::string> item_id;  // null when no single item failed; always written
  WorkflowImportError error;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowImportFailed&, const WorkflowImportFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowImportFailed>) {
  using kelvo_base::field;
  using F = WorkflowImportFailed;
  return kelvo_base::record<F>("WorkflowImportFailed", field("itemId", &F::item_id), field("error", &F::error),
                               field("timestamp", &F::timestamp));
}

// ---------------------------------------------------------------------------
// The steps of the flow that the workflow methods share.

// The detected event of a scan.
WorkflowImportsDetected imports_detected(WorkflowImportScan scan, kelvo_base::DateTime timestamp);

// Keeps one decision per item: drops every earlier decision on the same item
// and appends `decision`, stamped `decided_at = now`. Returns the stamped copy.
WorkflowImportDecision record_decision(std::vector<WorkflowImportDecision>& decisions, WorkflowImportDecision decision,
                                       kelvo_base::DateTime now);

// Marks the item "previewed".
WorkflowImportPreviewed preview_item(WorkflowImportItem& item, kelvo_base::DateTime now);

// Refuses to enable an item that needs approval without it. The message is
// "workflow import \"<id>\" requires approval"; the item's id, source and
// risk come along for the caller's error data.
class WorkflowApprovalRequired : public kelvo_base::Error {
 public:
  explicit WorkflowApprovalRequired(const WorkflowImportItem& item);
  const std::string& item_id() const noexcept { return item_id_; }
  const WorkflowSource& source() const noexcept { return source_; }
  WorkflowImportRisk risk() const noexcept { return risk_; }

 private:
  std::string item_id_;
  WorkflowSource source_;
  WorkflowImportRisk risk_;
};

// Enables the item ("enabled", enabled now) and gives its "enable" decision
// with the current source hash, for the caller to record. Throws
// WorkflowApprovalRequired (and changes nothing) when the item requires
// approval and `approve_side_effects` is false.
WorkflowImportEnabled enable_item(WorkflowImportItem& item, bool approve_side_effects, kelvo_base::DateTime now);

// On refresh: when an "enable" decision for the item records another source
// hash than the item's current one, marks the item "stale" and gives the
// event carrying that recorded hash; nothing otherwise.
std::optional<WorkflowImportStale> refresh_item(WorkflowImportItem& item,
                                                std::span<const WorkflowImportDecision> decisions,
                                                kelvo_base::DateTime now);

}  // namespace kelvo_api::workflow
