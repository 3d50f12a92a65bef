// The `exit_plan_mode` tool and its contributor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/tools.hpp"

namespace kelvo_ext_plan_mode::exit_plan_tool {

struct ExitPlanArguments {
  std::string summary;
  std::vector<std::string> next_steps;
  std::optional<kelvo_api::policy_mode::PolicyMode> target_mode;  // none: the default mode
};

// null or absent: none; "default"; "accept_all" or "accept_edits": accept
// all. Throws kelvo_base::Error "unsupported target_mode <quoted>" for any
// other text, the reader's wrong-type message for a non-text value.
std::optional<kelvo_api::policy_mode::PolicyMode> deserialize_target_mode(const kelvo_base::Json* value);

kelvo_api::tools::ToolResult error_result(std::string call_id, std::string tool_name, std::string_view kind,
                                          std::string message);

class ExitPlanModeTool final : public kelvo_api::tools::ToolExecutor {
 public:
  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  // Refusals are results with the error flag set, never failures.
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;
};

class ExitPlanModeToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  std::string id() const override { return "plan-mode-tools"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;
};

}  // namespace kelvo_ext_plan_mode::exit_plan_tool
