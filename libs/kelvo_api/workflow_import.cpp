/*
 * Carries workflow items through their import: a scan becomes a detection record, and an item is
 * then previewed, enabled or found stale. Each step changes the caller's item and returns a record
 * holding a copy of it. No state is kept here, so the caller owns the items and the decision list
 * and passes in the time.
 */
#include "kelvo_api/workflow_import.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::workflow {

std::string_view display_name(WorkflowSourceType type) noexcept {
  switch (type) {
    case WorkflowSourceType::Guidance: return "Guidance";
    case WorkflowSourceType::Skill: return "Skill";
    case WorkflowSourceType::McpServer: return "McpServer";
    case WorkflowSourceType::SlashCommand: return "SlashCommand";
    case WorkflowSourceType::Hook: return "Hook";
    case WorkflowSourceType::Plugin: return "Plugin";
    case WorkflowSourceType::Unknown: return "Unknown";
  }
  // Only a value outside the enumerators gets here; Unknown itself has the name "Unknown".
  return "";
}

WorkflowImportsDetected imports_detected(WorkflowImportScan scan, kelvo_base::DateTime timestamp) {
  return WorkflowImportsDetected{std::move(scan.workspace), std::move(scan.items), std::move(scan.errors), timestamp};
}

WorkflowImportDecision record_decision(std::vector<WorkflowImportDecision>& decisions, WorkflowImportDecision decision,
                                       kelvo_base::DateTime now) {
  // Drops earlier decisions on the same item, so that the list holds at most one for each item and
  // the latest counts.
  std::erase_if(decisions, [&](const WorkflowImportDecision& earlier) { return earlier.item_id == decision.item_id; });
  decision.decided_at = now;
  decisions.push_back(decision);
  return decision;
}

WorkflowImportPreviewed preview_item(WorkflowImportItem& item, kelvo_base::DateTime now) {
  // Set before the copy below, so that the returned record shows the new state.
  item.state = WorkflowImportState::Previewed;
  return WorkflowImportPreviewed{item, now};
}

WorkflowApprovalRequired::WorkflowApprovalRequired(const WorkflowImportItem& item)
    : kelvo_base::Error("workflow import " + kelvo_base::debug_quote(item.id) + " requires approval"),
      item_id_(item.id),
      source_(item.source),
      risk_(item.risk) {}

WorkflowImportEnabled enable_item(WorkflowImportItem& item, bool approve_side_effects, kelvo_base::DateTime now) {
  // Checked before anything is changed, so a refused item keeps its state.
  if (item.approval_required && !approve_side_effects) throw WorkflowApprovalRequired(item);
  item.state = WorkflowImportState::Enabled;
  item.enabled_at = now;
  // Stores the source hash as it is now; refresh_item() later compares against it. The decision is
  // only returned, and the caller has to put it in the list.
  WorkflowImportDecision decision{item.id, WorkflowImportDecisionKind::Enable, item.source.hash, approve_side_effects,
                                  now};
  return WorkflowImportEnabled{item, std::move(decision), now};
}

std::optional<WorkflowImportStale> refresh_item(WorkflowImportItem& item,
                                                std::span<const WorkflowImportDecision> decisions,
                                                kelvo_base::DateTime now) {
  // An item enabled at hash "a1" whose source now has "b2" matches; with equal hashes, or a
  // decision of another kind, it does not.
  const auto enabled = std::find_if(decisions.begin(), decisions.end(), [&](const WorkflowImportDecision& d) {
    return d.item_id == item.id && d.decision == WorkflowImportDecisionKind::Enable &&
           d.source_hash != item.source.hash;
  });
  if (enabled == decisions.end()) return std::nullopt;
  item.state = WorkflowImportState::Stale;
  // Reports the hash that was enabled; the current one is in the item.
  return WorkflowImportStale{item, enabled->source_hash, now};
}

}  // namespace kelvo_api::workflow
