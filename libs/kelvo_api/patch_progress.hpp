// Patch progress: while a patch-applying tool call's arguments stream in,
// the runtime parses the patch text received so far and reports the changes
// it proposes, before the call runs.
//
// A PatchProgress is the payload of the "patch/progress" event and is
// forwarded to clients as a notification. Keys are camelCase.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_api::patch_progress {

struct ProposedPatchChange {
  std::string path;
  // Free text: the runtime writes "add", "delete" or "update", and readers
  // keep any other value unchanged.
  std::string change_type;
  std::optional<std::string> move_to;  // the new path when an update also moves the file
  std::vector<std::string> old_lines;  // lines the change removes
  std::vector<std::string> new_lines;  // lines it adds; an added file's content
  friend bool operator==(const ProposedPatchChange&, const ProposedPatchChange&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProposedPatchChange>) {
  using kelvo_base::field;
  using C = ProposedPatchChange;
  return kelvo_base::record<C>("ProposedPatchChange", field("path", &C::path), field("changeType", &C::change_type),
                               field("moveTo", &C::move_to).skip_if_absent(), field("oldLines", &C::old_lines),
                               field("newLines", &C::new_lines));
}

struct PatchProgress {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;  // the call whose arguments carry the patch
  std::string patch;    // the patch text received so far
  std::vector<ProposedPatchChange> changes;  // in patch order
  bool complete = false;  // the call's patch text is complete; required on read
  friend bool operator==(const PatchProgress&, const PatchProgress&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PatchProgress>) {
  using kelvo_base::field;
  using P = PatchProgress;
  return kelvo_base::record<P>("PatchProgress", field("threadId", &P::thread_id), field("turnId", &P::turn_id),
                               field("toolId", &P::tool_id), field("patch", &P::patch),
                               field("changes", &P::changes), field("complete", &P::complete));
}

}  // namespace kelvo_api::patch_progress
