// Results of the workflow-import methods ("workflow/*"): finding other
// agents' workflows and settings in the workspace, previewing them and
// enabling, ignoring or removing one item at a time. No key is left out.
#pragma once

#include <string>
#include <vector>

#include "kelvo_api/workflow_import.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Carries the scan record whole under one key, so a change to that record's own JSON shows up here
// without an edit.
struct WorkflowScanResult {
  kelvo_api::workflow::WorkflowImportScan scan;
  friend bool operator==(const WorkflowScanResult&, const WorkflowScanResult&) = default;
};
// The string is the record's name and "scan" is the key clients see; renaming the C++ member
// leaves the JSON as it is, because the key is spelled out separately.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowScanResult>) {
  return kelvo_base::record<WorkflowScanResult>("WorkflowScanResult",
                                                kelvo_base::field("scan", &WorkflowScanResult::scan));
}

// Several items can come back from one preview, unlike the enable answer, which holds exactly one.
struct WorkflowPreviewResult {
  std::vector<kelvo_api::workflow::WorkflowImportItem> items;
  friend bool operator==(const WorkflowPreviewResult&, const WorkflowPreviewResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowPreviewResult>) {
  return kelvo_base::record<WorkflowPreviewResult>("WorkflowPreviewResult",
                                                   kelvo_base::field("items", &WorkflowPreviewResult::items));
}

// Returns the item itself along with the decision, so a client can redraw the entry without asking
// for it again.
struct WorkflowEnableResult {
  kelvo_api::workflow::WorkflowImportItem item;
  kelvo_api::workflow::WorkflowImportDecision decision;
  friend bool operator==(const WorkflowEnableResult&, const WorkflowEnableResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowEnableResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowEnableResult>("WorkflowEnableResult", field("item", &WorkflowEnableResult::item),
                                                  field("decision", &WorkflowEnableResult::decision));
}

// Unlike WorkflowEnableResult, this names the item only by its id; a client that needs the rest
// must already hold the item.
struct WorkflowIgnoreResult {
  std::string item_id;
  kelvo_api::workflow::WorkflowImportDecision decision;
  friend bool operator==(const WorkflowIgnoreResult&, const WorkflowIgnoreResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowIgnoreResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowIgnoreResult>("WorkflowIgnoreResult",
                                                  field("itemId", &WorkflowIgnoreResult::item_id),
                                                  field("decision", &WorkflowIgnoreResult::decision));
}

// Holds the same scan member as WorkflowScanResult, plus the items that no longer match.
struct WorkflowRefreshResult {
  kelvo_api::workflow::WorkflowImportScan scan;
  std::vector<kelvo_api::workflow::WorkflowImportItem> stale;  // found out of date
  friend bool operator==(const WorkflowRefreshResult&, const WorkflowRefreshResult&) = default;
};
// `stale` has no skip mark, so when nothing is out of date the answer still carries "stale":[] and
// clients can read the key without testing for it.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRefreshResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowRefreshResult>("WorkflowRefreshResult", field("scan", &WorkflowRefreshResult::scan),
                                                   field("stale", &WorkflowRefreshResult::stale));
}

// Extends the shape of the ignore answer with the state of the item, since a removal reports that
// as well as the decision.
struct WorkflowRemoveResult {
  std::string item_id;
  // The initialiser gives a default-built result a defined state. It is also a plausible real
  // answer, so forgetting to set the member goes unnoticed in the output.
  kelvo_api::workflow::WorkflowImportState state = kelvo_api::workflow::WorkflowImportState::Detected;
  kelvo_api::workflow::WorkflowImportDecision decision;
  friend bool operator==(const WorkflowRemoveResult&, const WorkflowRemoveResult&) = default;
};
// All three keys are written each time, including a state that equals its initial value.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRemoveResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowRemoveResult>("WorkflowRemoveResult",
                                                  field("itemId", &WorkflowRemoveResult::item_id),
                                                  field("state", &WorkflowRemoveResult::state),
                                                  field("decision", &WorkflowRemoveResult::decision));
}

}  // namespace kelvo_protocol
