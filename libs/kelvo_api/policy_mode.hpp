// Tool-call approval vocabulary: the policy mode a thread runs under, the
// verdict on one tool call, the five policy event records, and the built-in
// rules of each mode.
//
// All JSON forms here are stored in thread event logs and sent to clients;
// the mode's strings are also part of app-server protocol records.
//
// The interfaces that judge calls (PolicyGate, PolicyContributor) need tool
// calls and execution contexts; they live in policy_mode_gate.hpp so that
// this header stays free of the tool records (which carry a PolicyMode).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::policy_mode {

// ---------------------------------------------------------------------------
// Mode

enum class PolicyMode : std::uint8_t { Default, AcceptAll, Plan, Bypass };

// Every spelling of a mode, in one table. The written names and the older
// ones are what the JSON reader takes (thread logs, the protocol, a front
// end's saved default); a person typing a mode may also use the typed ones.
inline constexpr kelvo_base::JsonEnumName<PolicyMode> kPolicyModeNames[] = {{PolicyMode::Default, "default"},
                                                                            {PolicyMode::AcceptAll, "accept_all"},
                                                                            {PolicyMode::Plan, "plan"},
                                                                            {PolicyMode::Bypass, "bypass"}};
// Read, never written.
inline constexpr kelvo_base::JsonEnumName<PolicyMode> kPolicyModeOlderNames[] = {
    {PolicyMode::AcceptAll, "accept-edits"}, {PolicyMode::AcceptAll, "accept_edits"}};
// Typed only: --mode, [policy_modes] default, KELVO_POLICY_MODE.
inline constexpr kelvo_base::JsonEnumName<PolicyMode> kPolicyModeTypedNames[] = {{PolicyMode::AcceptAll, "accept-all"},
                                                                                 {PolicyMode::Bypass, "yolo"}};

// The order in which an unknown mode's error lists the accepted strings.
inline constexpr std::string_view kPolicyModeAccepted[] = {"default",      "accept-edits", "accept_all",
                                                           "accept_edits", "plan",         "bypass"};

constexpr auto json_enum(kelvo_base::JsonTag<PolicyMode>) {
  return kelvo_base::enum_names<PolicyMode>("PolicyMode", kPolicyModeNames)
      .with_aliases(kPolicyModeOlderNames)
      .with_expected(kPolicyModeAccepted);
}

// The mode a person typed: white space around it trimmed, then any spelling
// of the table, in its letter case. Any other text throws kelvo_base::Error
// "unsupported policy mode \"…\"; expected default, accept_all, plan, or
// bypass".
PolicyMode parse_policy_mode(std::string_view text);

// The name shown where a mode is printed in a message rather than serialised:
// "Default", "AcceptAll", "Plan", "Bypass".
std::string_view debug_name(PolicyMode mode) noexcept;
std::ostream& operator<<(std::ostream& out, PolicyMode mode);

// ---------------------------------------------------------------------------
// Decision

// The verdict on one tool call. Written adjacently tagged:
//   {"decision":"allowed"}
//   {"decision":"requires_approval","details":{"reason":"..."|null}}
//   {"decision":"auto_approved","details":{"matched_rule":"*"|null}}
//   {"decision":"denied","details":{"reason":"..."}}
struct PolicyDecision {
  // The call runs without asking.
  struct Allowed {
    friend bool operator==(const Allowed&, const Allowed&) = default;
  };
  // The call waits for the user's approval.
  struct RequiresApproval {
    std::optional<std::string> reason;
    friend bool operator==(const RequiresApproval&, const RequiresApproval&) = default;
  };
  // An auto-approve rule matched: "*" or the tool's name.
  struct AutoApproved {
    std::optional<std::string> matched_rule;
    friend bool operator==(const AutoApproved&, const AutoApproved&) = default;
  };
  // The call is refused.
  struct Denied {
    std::string reason;
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  using Variant = std::variant<Allowed, RequiresApproval, AutoApproved, Denied>;

  Variant value;

  PolicyDecision() noexcept = default;  // Allowed
  template <class A>
    requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::remove_cvref_t<A>, PolicyDecision>)
  PolicyDecision(A&& alternative) : value(std::forward<A>(alternative)) {}  // implicit: each variant converts

  bool is_allowed() const noexcept { return std::holds_alternative<Allowed>(value); }
  bool is_requires_approval() const noexcept { return std::holds_alternative<RequiresApproval>(value); }
  bool is_auto_approved() const noexcept { return std::holds_alternative<AutoApproved>(value); }
  bool is_denied() const noexcept { return std::holds_alternative<Denied>(value); }
  // The "decision" text: "allowed", "requires_approval", "auto_approved", "denied".
  std::string_view decision_name() const noexcept;

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

// The details objects; readers name them "struct variant PolicyDecision::X".
constexpr auto json_record(kelvo_base::JsonTag<PolicyDecision::RequiresApproval>) {
  using R = PolicyDecision::RequiresApproval;
  return kelvo_base::record<R>("PolicyDecision::RequiresApproval", kelvo_base::field("reason", &R::reason))
      .struct_variant()
      .objects_only();
}
constexpr auto json_record(kelvo_base::JsonTag<PolicyDecision::AutoApproved>) {
  using R = PolicyDecision::AutoApproved;
  return kelvo_base::record<R>("PolicyDecision::AutoApproved", kelvo_base::field("matched_rule", &R::matched_rule))
      .struct_variant()
      .objects_only();
}
constexpr auto json_record(kelvo_base::JsonTag<PolicyDecision::Denied>) {
  using R = PolicyDecision::Denied;
  return kelvo_base::record<R>("PolicyDecision::Denied", kelvo_base::field("reason", &R::reason))
      .struct_variant()
      .objects_only();
}

kelvo_base::Json json_write(const PolicyDecision& v);
PolicyDecision json_read(kelvo_base::JsonTag<PolicyDecision>, const kelvo_base::Json& j);
std::string json_expecting(kelvo_base::JsonTag<PolicyDecision>);

// ---------------------------------------------------------------------------
// Event records: every key always written (absent optionals as null), the
// timestamp last.

// "policy.decision": the gate decided one tool call.
struct PolicyDecisionRecorded {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;  // the tool call's id
  std::string tool_name;
  PolicyMode mode = PolicyMode::Default;
  PolicyDecision decision;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PolicyDecisionRecorded&, const PolicyDecisionRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PolicyDecisionRecorded>) {
  using kelvo_base::field;
  using R = PolicyDecisionRecorded;
  return kelvo_base::record<R>("PolicyDecisionRecorded", field("thread_id", &R::thread_id),
                               field("turn_id", &R::turn_id), field("tool_id", &R::tool_id),
                               field("tool_name", &R::tool_name), field("mode", &R::mode),
                               field("decision", &R::decision), field("timestamp", &R::timestamp));
}

// "policy.bypass_active": a call went ahead while the mode was Bypass.
struct PolicyBypassActive {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::string tool_name;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PolicyBypassActive&, const PolicyBypassActive&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PolicyBypassActive>) {
  using kelvo_base::field;
  using R = PolicyBypassActive;
  return kelvo_base::record<R>("PolicyBypassActive", field("thread_id", &R::thread_id), field("turn_id", &R::turn_id),
                               field("tool_id", &R::tool_id), field("tool_name", &R::tool_name),
                               field("timestamp", &R::timestamp));
}

// "policy.mode_changed". thread_id is "runtime" when the runtime-wide
// default mode changed.
struct PolicyModeChanged {
  std::string thread_id;
  std::optional<std::string> turn_id;
  PolicyMode previous_mode = PolicyMode::Default;
  PolicyMode new_mode = PolicyMode::Default;
  std::optional<std::string> reason;  // e.g. "thread mode selection"
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PolicyModeChanged&, const PolicyModeChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PolicyModeChanged>) {
  using kelvo_base::field;
  using R = PolicyModeChanged;
  return kelvo_base::record<R>("PolicyModeChanged", field("thread_id", &R::thread_id), field("turn_id", &R::turn_id),
                               field("previous_mode", &R::previous_mode), field("new_mode", &R::new_mode),
                               field("reason", &R::reason), field("timestamp", &R::timestamp));
}

// "policy.exit_plan_requested": in plan mode, the agent asked to leave it.
struct PolicyExitPlanRequested {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;  // quoted again when the request is resolved
  PolicyMode target_mode = PolicyMode::Default;
  std::optional<std::string> plan_summary;
  std::vector<std::string> next_steps;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PolicyExitPlanRequested&, const PolicyExitPlanRequested&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PolicyExitPlanRequested>) {
  using kelvo_base::field;
  using R = PolicyExitPlanRequested;
  return kelvo_base::record<R>("PolicyExitPlanRequested", field("thread_id", &R::thread_id),
                               field("turn_id", &R::turn_id), field("request_id", &R::request_id),
                               field("target_mode", &R::target_mode), field("plan_summary", &R::plan_summary),
                               field("next_steps", &R::next_steps).with_default(), field("timestamp", &R::timestamp));
}

// "policy.exit_plan_resolved": the user answered a request to leave plan mode.
struct PolicyExitPlanResolved {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  bool approved = false;
  PolicyMode target_mode = PolicyMode::Default;
  PolicyMode resolved_mode = PolicyMode::Default;  // in force once the answer took effect
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PolicyExitPlanResolved&, const PolicyExitPlanResolved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PolicyExitPlanResolved>) {
  using kelvo_base::field;
  using R = PolicyExitPlanResolved;
  return kelvo_base::record<R>("PolicyExitPlanResolved", field("thread_id", &R::thread_id),
                               field("turn_id", &R::turn_id), field("request_id", &R::request_id),
                               field("approved", &R::approved), field("target_mode", &R::target_mode),
                               field("resolved_mode", &R::resolved_mode), field("timestamp", &R::timestamp));
}

// ---------------------------------------------------------------------------
// Mode configuration

// Tool names approved without asking. An entry is a tool name matched byte
// for byte, or exactly "*", which matches every tool; nothing else is a
// pattern ("fs.*" matches only a tool named "fs.*").
struct AutoApproveSet {
  std::vector<std::string> tools;

  // The editing, patch, shell, process and version-control tools of the
  // accept-all mode.
  static AutoApproveSet accept_all();

  bool contains_tool(std::string_view name) const noexcept;
  // The first entry that covers `name` ("*" or the name), or null.
  const std::string* matching_rule(std::string_view name) const noexcept;

  friend bool operator==(const AutoApproveSet&, const AutoApproveSet&) = default;
};

// What the user approves ahead in each mode ([policy_modes.auto_approve]).
// An entry is a tool name, "*" for every tool, or "<tool>:<command>": that
// command tool running exactly this command, with further words but with no
// shell operator anywhere in the command.
struct UserAutoApprove {
  std::vector<std::string> default_mode;
  std::vector<std::string> accept_all;
  std::vector<std::string> plan;
  std::vector<std::string> bypass;

  const std::vector<std::string>& for_mode(PolicyMode mode) const noexcept;

  friend bool operator==(const UserAutoApprove&, const UserAutoApprove&) = default;
};

// The rules of one mode, built fresh for every decision (nothing is cached).
struct PolicyModeConfig {
  AutoApproveSet auto_approve;
  std::vector<std::string> denied_tools;  // refused when the name is equal
  bool allow_write = true;                // false: write-like calls are refused
  bool allow_process = true;              // false: process-like calls and shell includes are refused
  bool allow_network = true;              // false: network-like calls and URL includes are refused

  static PolicyModeConfig for_mode(PolicyMode mode);
  static PolicyModeConfig bypass();

  friend bool operator==(const PolicyModeConfig&, const PolicyModeConfig&) = default;
};

}  // namespace kelvo_api::policy_mode
