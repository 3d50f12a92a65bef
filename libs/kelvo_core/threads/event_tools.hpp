// The four model-facing tools over thread-event subscriptions:
// "subscribe_event", "list_event_subscriptions",
// "cancel_event_subscription" and "publish_event". Tool execution
// recognises them by name (is_event_tool) and runs them through
// Runtime::execute_event_tool for the calling thread; their own execute
// only refuses.
#pragma once

#include <string>
#include <string_view>

#include "kelvo_api/tools.hpp"

namespace kelvo_core::threads {

bool is_event_tool(std::string_view name) noexcept;

class EventTool final : public kelvo_api::tools::ToolExecutor {
 public:
  explicit EventTool(std::string name) : name_(std::move(name)) {}
  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  // Throws "thread event tools require the Kelvo runtime".
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

 private:
  std::string name_;
};

// Registers the four tools in order; throws the first registration error.
void contribute_event_tools(kelvo_api::tools::ToolRegistry& registry);

}  // namespace kelvo_core::threads
