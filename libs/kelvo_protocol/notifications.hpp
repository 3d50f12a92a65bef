// Params records of the app server's thread and turn notifications.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread.hpp"

namespace kelvo_protocol {

// "thread/started"
struct ThreadStartedNotification {
  // The whole thread travels here, so there is no threadId beside it; each of the other records in
  // this header names its thread by id.
  Thread thread;
  friend bool operator==(const ThreadStartedNotification&, const ThreadStartedNotification&) = default;
};
// The tag argument carries nothing but the type, which lets each record overload the same function
// name, and an unqualified call finds the overload through argument-dependent lookup in this
// namespace. A field added to the struct enters the defaulted equality by itself, but it travels
// only once it is listed in this function too.
constexpr auto json_record(kelvo_base::JsonTag<ThreadStartedNotification>) {
  return kelvo_base::record<ThreadStartedNotification>(
      "ThreadStartedNotification", kelvo_base::field("thread", &ThreadStartedNotification::thread));
}

// "thread/status/changed": always a whole snapshot of the status.
struct ThreadStatusChangedNotification {
  std::string thread_id;
  ThreadStatus status;
  friend bool operator==(const ThreadStatusChangedNotification&, const ThreadStatusChangedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadStatusChangedNotification>) {
  using kelvo_base::field;
  using N = ThreadStatusChangedNotification;
  // The quoted key is the name on the wire, so renaming the member thread_id leaves threadId as it
  // is, while changing the string breaks the peers.
  return kelvo_base::record<N>("ThreadStatusChangedNotification", field("threadId", &N::thread_id),
                               field("status", &N::status));
}

// "turn/started" and "turn/completed" share one shape.
struct TurnStartedNotification {
  std::string thread_id;
  Turn turn;
  friend bool operator==(const TurnStartedNotification&, const TurnStartedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnStartedNotification>) {
  using kelvo_base::field;
  using N = TurnStartedNotification;
  return kelvo_base::record<N>("TurnStartedNotification", field("threadId", &N::thread_id), field("turn", &N::turn));
}

// A type of its own although the members match those of TurnStartedNotification, so the two cannot
// be mixed up or compared with each other. A field added to one has to be added by hand to the
// other, in the struct and in its json_record, to keep the shape shared.
struct TurnCompletedNotification {
  std::string thread_id;
  Turn turn;
  friend bool operator==(const TurnCompletedNotification&, const TurnCompletedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnCompletedNotification>) {
  using kelvo_base::field;
  using N = TurnCompletedNotification;
  return kelvo_base::record<N>("TurnCompletedNotification", field("threadId", &N::thread_id),
                               field("turn", &N::turn));
}

// "thread/approvalRequested"
struct ApprovalRequestedNotification {
  // These five strings come back in ApprovalResolvedNotification, which lets a client match a
  // resolution with the request it saw.
  std::string thread_id;
  std::string turn_id;
  std::string approval_id;
  std::string tool_id;
  std::string tool_name;
  std::optional<std::string> reason;
  // What the call would do; each left out when unknown.
  std::optional<std::string> command{};
  std::optional<std::string> cwd{};
  // A plain list rather than an optional: a missing key reads as empty and an empty list is left
  // out when written, so "no paths" and "paths unknown" are the same thing here.
  std::vector<std::string> paths{};
  std::optional<std::string> diff{};
  std::optional<std::string> mcp_server{};
  std::optional<std::string> mcp_tool{};
  // Kept as raw JSON, so this record sets no shape for the arguments of a tool.
  std::optional<kelvo_base::Json> arguments{};
  std::optional<std::string> requester_thread_id{};  // a sub-agent or team member asking
  std::optional<std::string> requester{};
  friend bool operator==(const ApprovalRequestedNotification&, const ApprovalRequestedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ApprovalRequestedNotification>) {
  using kelvo_base::field;
  using N = ApprovalRequestedNotification;
  // A request that knows nothing but its command is written with the five required keys and
  // command; cwd, paths, diff and the rest do not appear, not even as null.
  return kelvo_base::record<N>(
      "ApprovalRequestedNotification", field("threadId", &N::thread_id), field("turnId", &N::turn_id),
      field("approvalId", &N::approval_id), field("toolId", &N::tool_id), field("toolName", &N::tool_name),
      field("reason", &N::reason).skip_if_absent(), field("command", &N::command).skip_if_absent(),
      field("cwd", &N::cwd).skip_if_absent(), field("paths", &N::paths).with_default().skip_if_empty(),
      field("diff", &N::diff).skip_if_absent(), field("mcpServer", &N::mcp_server).skip_if_absent(),
      field("mcpTool", &N::mcp_tool).skip_if_absent(), field("arguments", &N::arguments).skip_if_absent(),
      field("requesterThreadId", &N::requester_thread_id).skip_if_absent(),
      field("requester", &N::requester).skip_if_absent());
}

// "turn/lifecycleUpdated"
struct TurnLifecycleUpdatedNotification {
  std::string thread_id;
  std::string turn_id;
  // The full lifecycle record is sent, not a difference from the one before.
  kelvo_api::lifecycle::TurnLifecycleRecord lifecycle;
  friend bool operator==(const TurnLifecycleUpdatedNotification&, const TurnLifecycleUpdatedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnLifecycleUpdatedNotification>) {
  using kelvo_base::field;
  using N = TurnLifecycleUpdatedNotification;
  return kelvo_base::record<N>("TurnLifecycleUpdatedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("lifecycle", &N::lifecycle));
}

// "thread/approvalResolved"
struct ApprovalResolvedNotification {
  std::string thread_id;
  std::string turn_id;
  std::string approval_id;
  std::string tool_id;
  std::string tool_name;
  // Starts false, so a record built without setting it reports a refusal and not an approval.
  bool approved = false;
  friend bool operator==(const ApprovalResolvedNotification&, const ApprovalResolvedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ApprovalResolvedNotification>) {
  using kelvo_base::field;
  using N = ApprovalResolvedNotification;
  // approved has no skip rule, so a refusal is written out as false and is never shown by a
  // missing key.
  return kelvo_base::record<N>("ApprovalResolvedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("approvalId", &N::approval_id),
                               field("toolId", &N::tool_id), field("toolName", &N::tool_name),
                               field("approved", &N::approved));
}

}  // namespace kelvo_protocol
