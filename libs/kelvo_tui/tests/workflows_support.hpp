// A workflow run of the "review-all" script, for the workflow tests.
#pragma once

#include <string>
#include <utility>

#include "kelvo_api/dynamic_workflows.hpp"

namespace kelvo_tui::testing {

inline kelvo_api::dynamic_workflows::WorkflowRun review_all_run(
    std::string id,
    kelvo_api::dynamic_workflows::WorkflowRunStatus status = kelvo_api::dynamic_workflows::WorkflowRunStatus::Running) {
  kelvo_api::dynamic_workflows::WorkflowRun r;
  r.run_id = std::move(id);
  r.script.name = "review-all";
  r.status = status;
  return r;
}

}  // namespace kelvo_tui::testing
