// Work that waits for someone outside its turn. So far: tool calls that a
// client executes, which wait for the client's result on a one-shot channel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/core_events_waits.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_core::runtime {

// A client's answer to an external tool call.
struct ExternalToolResolution {
  std::string output;
  bool is_error = false;
  friend bool operator==(const ExternalToolResolution&, const ExternalToolResolution&) = default;
};

// One tool call waiting for a client; the runtime keys these by request id.
struct PendingExternalToolCall {
  std::string thread_id;  // thread of the calling turn
  std::string turn_id;    // the calling turn
  std::string tool_id;    // id of the tool call
  std::string tool_name;
  // Wakes the waiting execution; dropping it unsent tells the execution the
  // call was cancelled (its receive fails with ChannelClosed).
  std::optional<kelvo_base::OneshotSender<ExternalToolResolution>> responder;
};

// One tool call waiting for the user's approval; the runtime keys these by
// thread, turn and approval id (the call id), so that an answer reaches only
// its own call.
struct PendingToolApproval {
  kelvo_api::events::core_events::ApprovalRequested request;  // as announced
  // Never null. Shared with the call's routing, which waits on the answer:
  // its arguments may be a whole file, and every snapshot would copy them.
  std::shared_ptr<const kelvo_api::tools::ToolCall> call;
  // The call's context; none for approvals that app-server methods ask for.
  std::optional<kelvo_api::tools::ToolExecutionContext> context;
  // true: approved. Whoever removes the entry owns it; dropping it unsent
  // tells the waiter its request was cancelled (never an approval).
  std::optional<kelvo_base::OneshotSender<bool>> responder;
};

// A tool's question to the user, waiting for the answers; keyed by thread,
// turn and request id.
struct PendingUserInput {
  kelvo_api::events::core_events::UserInputRequested request;  // as announced
  // Carries the answers. Dropping it unsent tells the waiting call that the
  // request was cancelled (the call then fails; it never reads an empty answer).
  std::optional<kelvo_base::OneshotSender<kelvo_base::Json>> responder;
};

// A plan-mode agent's request to leave plan mode, waiting for the user; at
// most one per thread. New turns of its thread are refused while it waits.
struct PendingPlanExit {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  kelvo_api::policy_mode::PolicyMode target_mode = kelvo_api::policy_mode::PolicyMode::Default;
  std::optional<std::string> plan_summary;
  std::vector<std::string> next_steps;
  kelvo_base::DateTime expires_at;  // 600 seconds after the request

  bool is_expired(kelvo_base::DateTime now) const noexcept { return expires_at <= now; }
};

}  // namespace kelvo_core::runtime
