// Runtime events whose notification carries the event's payload unchanged,
// under the method clients know them by.
#include "kelvo_app_server/notifications.hpp"

#include <array>
#include <utility>

#include "kelvo_api/events/kind.hpp"

namespace kelvo_app_server::protocol_domain {

using kelvo_api::events::EventKind;

// Looks `kind` up in a fixed table and returns a pointer to its method name, or null when the kind
// has no entry. Null is an ordinary answer, so a caller must test the pointer before reading it:
// EventKind::HunkRecorded gives a pointer to "hunk/recorded", while a kind that is not listed
// gives nullptr. The function is noexcept and allocates nothing.
const std::string_view* pass_through_method(EventKind kind) noexcept {
  // The table is static because the function returns a pointer into it; with automatic storage
  // that pointer would dangle after the return. The names are written out since they do not follow
  // from the enumerators by one rule: WorkflowImportStale maps to "workflow/importStale" but
  // WorkflowRunDrafted to "workflows/drafted", and PatchProgress to "item/applyPatch/progress". An
  // entry belongs here only if clients can take the event's payload as it is.
  static constexpr std::pair<EventKind, std::string_view> kMethods[] = {
      {EventKind::AgentSwarmModeChanged, "agentSwarm/modeChanged"},
      {EventKind::AgentSwarmStarted, "agentSwarm/started"},
      {EventKind::AgentSwarmProgress, "agentSwarm/progress"},
      {EventKind::AgentSwarmCompleted, "agentSwarm/completed"},
      {EventKind::UltraModeChanged, "ultra/modeChanged"},
      {EventKind::SubagentTraceCreated, "turn/subagentTraceCreated"},
      {EventKind::SubagentTraceDelta, "turn/subagentTraceDelta"},
      {EventKind::SubagentTraceStatusChanged, "turn/subagentTraceStatusChanged"},
      {EventKind::SubagentTraceCompleted, "turn/subagentTraceCompleted"},
      {EventKind::SubagentTraceFailed, "turn/subagentTraceFailed"},
      {EventKind::PlanReviewCreated, "plan/reviewCreated"},
      {EventKind::PlanReviewStatusChanged, "plan/reviewStatusChanged"},
      {EventKind::PlanReviewCommentAdded, "plan/reviewCommentAdded"},
      {EventKind::PlanReviewRewritten, "plan/reviewRewritten"},
      {EventKind::PlanReviewApproved, "plan/reviewApproved"},
      {EventKind::PlanReviewRejected, "plan/reviewRejected"},
      {EventKind::HunkRecorded, "hunk/recorded"},
      {EventKind::WorkspaceChangeObserved, "workspace/changeObserved"},
      {EventKind::HunkRollbackRequested, "hunk/rollbackRequested"},
      {EventKind::HunkRollbackCompleted, "hunk/rollbackCompleted"},
      {EventKind::WorkflowImportsDetected, "workflow/importsDetected"},
      {EventKind::WorkflowImportPreviewed, "workflow/importPreviewed"},
      {EventKind::WorkflowImportEnabled, "workflow/importEnabled"},
      {EventKind::WorkflowImportDisabled, "workflow/importDisabled"},
      {EventKind::WorkflowImportStale, "workflow/importStale"},
      {EventKind::WorkflowImportFailed, "workflow/importFailed"},
      {EventKind::WorkflowRunDrafted, "workflows/drafted"},
      {EventKind::WorkflowApprovalRequested, "workflows/approvalRequested"},
      {EventKind::WorkflowRunApproved, "workflows/approved"},
      {EventKind::WorkflowRunDenied, "workflows/denied"},
      {EventKind::WorkflowRunQueued, "workflows/queued"},
      {EventKind::WorkflowRunStarted, "workflows/started"},
      {EventKind::WorkflowPhaseStarted, "workflows/phaseStarted"},
      {EventKind::WorkflowPhaseCompleted, "workflows/phaseCompleted"},
      {EventKind::WorkflowAgentQueued, "workflows/agentQueued"},
      {EventKind::WorkflowAgentStarted, "workflows/agentStarted"},
      {EventKind::WorkflowAgentCompleted, "workflows/agentCompleted"},
      {EventKind::WorkflowAgentFailed, "workflows/agentFailed"},
      {EventKind::WorkflowOutputRecorded, "workflows/outputRecorded"},
      {EventKind::WorkflowCheckpointRecorded, "workflows/checkpointRecorded"},
      {EventKind::WorkflowRunPaused, "workflows/paused"},
      {EventKind::WorkflowRunResumed, "workflows/resumed"},
      {EventKind::WorkflowRunStopped, "workflows/stopped"},
      {EventKind::WorkflowRunCompleted, "workflows/completed"},
      {EventKind::WorkflowRunFailed, "workflows/failed"},
      {EventKind::MediaArtifactCreated, "media/artifactCreated"},
      {EventKind::MediaArtifactUpdated, "media/artifactUpdated"},
      {EventKind::MediaArtifactDeleted, "media/artifactDeleted"},
      {EventKind::MediaPreviewReady, "media/previewReady"},
      {EventKind::MemorySaved, "memory/saved"},
      {EventKind::MemoryUpdated, "memory/updated"},
      {EventKind::MemoryDeleted, "memory/deleted"},
      {EventKind::MemoryQueried, "memory/queried"},
      {EventKind::MemoryRecallReady, "memory/recallReady"},
      {EventKind::MemoryReembedQueued, "memory/reembedQueued"},
      {EventKind::MemoryProviderChanged, "memory/providerChanged"},
      {EventKind::MemoryObservationRecorded, "memory/observationRecorded"},
      {EventKind::KnowledgeSaved, "knowledge/saved"},
      {EventKind::KnowledgeUpdated, "knowledge/updated"},
      {EventKind::KnowledgeArchived, "knowledge/archived"},
      {EventKind::KnowledgeLinked, "knowledge/linked"},
      {EventKind::PatchProgress, "item/applyPatch/progress"},
      {EventKind::ReviewStarted, "review/started"},
      {EventKind::ReviewCompleted, "review/completed"},
      {EventKind::ReviewFailed, "review/failed"},
      {EventKind::ReviewPublished, "review/published"},
  };
  // The binding must stay a reference. `method` then names the string inside the table, and its
  // address outlives the loop; bound by value it would name a copy that dies with each iteration.
  // The scan is linear and stops at the first match, so if a kind were entered twice the later
  // entry would have no effect.
  for (const auto& [k, method] : kMethods) {
    if (k == kind) return &method;
  }
  // Reached when no entry matched. A newly added event kind ends up here until it gets a row
  // above, and nothing at compile time points that out.
  return nullptr;
}

}  // namespace kelvo_app_server::protocol_domain
