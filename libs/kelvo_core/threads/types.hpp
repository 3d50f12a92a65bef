// The records the runtime's thread operations take: what a new thread asks
// for and an explicit runner choice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::threads {

// An explicit remote-runner choice for a new thread.
struct ThreadRunnerSelection {
  std::string provider_id;
  std::string workspace;  // working folder on the runner; absolute
  std::vector<std::string> read_roots;
  kelvo_base::Json config;
  friend bool operator==(const ThreadRunnerSelection&, const ThreadRunnerSelection&) = default;
};

// The arguments of Runtime::create_thread_with; each named after the
// metadata field it fills.
struct CreateThreadRequest {
  std::string workspace;  // absolute; surrounding blanks are trimmed
  std::vector<std::string> tool_allowlist;
  std::vector<kelvo_api::tools::ToolSpec> external_tools;
  std::optional<std::string> service_tier;
  std::optional<std::string> title;
  std::optional<std::string> workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> provider;  // absent: the settings' default provider
  std::optional<std::string> model;     // absent: the settings' default model
  std::optional<std::string> developer_instructions;
  std::optional<ThreadRunnerSelection> runner;
  std::optional<kelvo_api::inference_routing::ModelSelectionMode> selection_mode;
};

struct ThreadsState;
// The runtime's thread, event and hook state; made once per runtime.
std::shared_ptr<ThreadsState> new_threads_state();

}  // namespace kelvo_core::threads
