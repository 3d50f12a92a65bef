// Claude Code's models: a short-lived `claude` in its stream-JSON mode is
// sent one "initialize" control request, and the model list of its answer
// becomes BackendModels.
#pragma once

#include <filesystem>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_claude_code_backend::catalog {

inline constexpr const char* kProbeRequest =
    R"({"type":"control_request","request_id":"catalog","request":{"subtype":"initialize"}})"
    "\n";

// Runs the probe (15 s at most); the probe is gone when this returns.
kelvo_base::Task<std::vector<kelvo_api::backend::BackendModel>> list(std::filesystem::path program);
// The answer's model list; bad entries are skipped.
std::vector<kelvo_api::backend::BackendModel> parse(const kelvo_base::Json& models);

}  // namespace kelvo_ext_claude_code_backend::catalog
