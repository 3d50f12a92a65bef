// Params records of the notifications about goals, automation runs, plan
// exits, external tool calls, user-input requests and verification. Keys are
// always written unless the field says when it is left out (never as null).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/automations.hpp"
#include "kelvo_api/events/core_events_waits.hpp"
#include "kelvo_api/goals.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread_state.hpp"

namespace kelvo_protocol {

// "thread/goal/updated"
struct ThreadGoalUpdatedNotification {
  std::string thread_id;
  // Not optional: the end of a goal is announced by "thread/goal/cleared", which carries the
  // thread id alone, so a client need not handle an empty goal here.
  kelvo_api::goals::ThreadGoal goal;
  // The defaulted comparison goes through the members in the order of declaration. It needs an
  // operator== on each member's type, which a newly added member has to bring along.
  friend bool operator==(const ThreadGoalUpdatedNotification&, const ThreadGoalUpdatedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadGoalUpdatedNotification>) {
  using kelvo_base::field;
  using N = ThreadGoalUpdatedNotification;
  // The record name is text that a decoding error can show to a client, so it has to be kept in
  // step with the struct by hand. The compiler checks the member pointers but not the strings.
  return kelvo_base::record<N>("ThreadGoalUpdatedNotification", field("threadId", &N::thread_id),
                               field("goal", &N::goal));
}

// "thread/goal/cleared"
struct ThreadGoalClearedNotification {
  std::string thread_id;
  friend bool operator==(const ThreadGoalClearedNotification&, const ThreadGoalClearedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadGoalClearedNotification>) {
  return kelvo_base::record<ThreadGoalClearedNotification>(
      "ThreadGoalClearedNotification", kelvo_base::field("threadId", &ThreadGoalClearedNotification::thread_id));
}

// "automations/runStarted" and "automations/runCompleted"
struct AutomationRunNotification {
  // The record adds no field of its own for which of the two events it reports, so a receiver has
  // to go by the notification's method name.
  kelvo_api::automations::AutomationRunSummary run;
  friend bool operator==(const AutomationRunNotification&, const AutomationRunNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationRunNotification>) {
  return kelvo_base::record<AutomationRunNotification>("AutomationRunNotification",
                                                       kelvo_base::field("run", &AutomationRunNotification::run));
}

// "automations/runFailed" and "automations/needsInput"
struct AutomationRunFailedNotification {
  kelvo_api::automations::AutomationRunSummary run;
  // Shared by both methods: a run that needs input also explains itself under "error", so the
  // presence of this key alone does not mean that the run failed.
  std::string error;
  friend bool operator==(const AutomationRunFailedNotification&, const AutomationRunFailedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationRunFailedNotification>) {
  using kelvo_base::field;
  using N = AutomationRunFailedNotification;
  return kelvo_base::record<N>("AutomationRunFailedNotification", field("run", &N::run), field("error", &N::error));
}

// "automations/runSkipped"
struct AutomationRunSkippedNotification {
  kelvo_api::automations::AutomationRunSummary run;
  // Kept apart from the `error` of AutomationRunFailedNotification, under its own key, so a
  // skipped run does not read as a failed one.
  std::string reason;
  friend bool operator==(const AutomationRunSkippedNotification&, const AutomationRunSkippedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationRunSkippedNotification>) {
  using kelvo_base::field;
  using N = AutomationRunSkippedNotification;
  return kelvo_base::record<N>("AutomationRunSkippedNotification", field("run", &N::run), field("reason", &N::reason));
}

// "thread/planExitRequested"
struct PlanExitRequestedNotification {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  // The initializer gives a record that is built member by member a defined mode from the start;
  // the sender replaces it with the mode that is asked for.
  kelvo_api::policy_mode::PolicyMode target_mode = kelvo_api::policy_mode::PolicyMode::Default;
  // No summary and an empty summary differ: without a value the key is left out, while an empty
  // string is still a value and is written as "".
  std::optional<std::string> plan_summary;
  std::vector<std::string> next_steps;
  friend bool operator==(const PlanExitRequestedNotification&, const PlanExitRequestedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanExitRequestedNotification>) {
  using kelvo_base::field;
  using N = PlanExitRequestedNotification;
  // With no summary and no steps, only "threadId", "turnId", "requestId" and "targetMode" are
  // written. skip_if_empty() drops the empty list, and with_default() lets a reader accept the
  // missing key as an empty list again.
  return kelvo_base::record<N>("PlanExitRequestedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("requestId", &N::request_id),
                               field("targetMode", &N::target_mode),
                               field("planSummary", &N::plan_summary).skip_if_absent(),
                               field("nextSteps", &N::next_steps).skip_if_empty().with_default());
}

// "thread/planExitResolved"
struct PlanExitResolvedNotification {
  std::string thread_id;
  std::string turn_id;
  // The thread, turn and request ids have the same keys as in PlanExitRequestedNotification, so a
  // client can match the answer to its request.
  std::string request_id;
  // Starts as a refusal, so an approval has to be set explicitly.
  bool approved = false;
  kelvo_api::policy_mode::PolicyMode target_mode = kelvo_api::policy_mode::PolicyMode::Default;
  // Separate from target_mode, the mode that was asked for. Nothing here derives it from
  // target_mode and `approved`, so the sender has to set all three consistently.
  kelvo_api::policy_mode::PolicyMode resolved_mode = kelvo_api::policy_mode::PolicyMode::Default;
  friend bool operator==(const PlanExitResolvedNotification&, const PlanExitResolvedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanExitResolvedNotification>) {
  using kelvo_base::field;
  using N = PlanExitResolvedNotification;
  return kelvo_base::record<N>("PlanExitResolvedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("requestId", &N::request_id),
                               field("approved", &N::approved), field("targetMode", &N::target_mode),
                               field("resolvedMode", &N::resolved_mode));
}

// The call inside a tool-execution request.
struct ExternalToolCall {
  // Identifies the call itself and is separate from the request_id of the notification around it.
  // The resolved notification carries the matching pair of values as tool_id and tool_name.
  std::string id;
  std::string name;
  kelvo_base::Json arguments;  // null stays null
  friend bool operator==(const ExternalToolCall&, const ExternalToolCall&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExternalToolCall>) {
  using kelvo_base::field;
  // A missing `arguments` reads as null: the key stands for any JSON value.
  return kelvo_base::record<ExternalToolCall>("ExternalToolCall", field("id", &ExternalToolCall::id),
                                              field("name", &ExternalToolCall::name),
                                              field("arguments", &ExternalToolCall::arguments).with_default());
}

// "thread/toolExecutionRequested"
struct ToolExecutionRequestedNotification {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  // Nested as an object of its own, so the tool's name is found at "call", then "name".
  // ToolExecutionResolvedNotification has it flat, as "toolName".
  ExternalToolCall call;
  // Without a lease the key "executor" is left out and not written as null, so a client tests for
  // the key.
  std::optional<ToolExecutorLease> executor;
  friend bool operator==(const ToolExecutionRequestedNotification&,
                         const ToolExecutionRequestedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolExecutionRequestedNotification>) {
  using kelvo_base::field;
  using N = ToolExecutionRequestedNotification;
  return kelvo_base::record<N>("ToolExecutionRequestedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("requestId", &N::request_id),
                               field("call", &N::call), field("executor", &N::executor).skip_if_absent());
}

// "thread/toolExecutionResolved"
struct ToolExecutionResolvedNotification {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  std::string tool_id;
  std::string tool_name;
  // Starts as Resolved, so a sender that reports another outcome has to set it; leaving the member
  // alone announces a resolved call.
  kelvo_api::events::core_events::ExternalToolCallOutcome outcome =
      kelvo_api::events::core_events::ExternalToolCallOutcome::Resolved;
  // Independent of `outcome`: the record neither derives one from the other nor checks the
  // combination, and both keys are written even when this is false.
  bool is_error = false;
  friend bool operator==(const ToolExecutionResolvedNotification&, const ToolExecutionResolvedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolExecutionResolvedNotification>) {
  using kelvo_base::field;
  using N = ToolExecutionResolvedNotification;
  return kelvo_base::record<N>("ToolExecutionResolvedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("requestId", &N::request_id),
                               field("toolId", &N::tool_id), field("toolName", &N::tool_name),
                               field("outcome", &N::outcome), field("isError", &N::is_error));
}

// "thread/userInputRequested"
struct UserInputRequestedNotification {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  // Raw JSON, so the record puts no rule on its shape; a client has to check the structure of the
  // questions itself.
  kelvo_base::Json questions;
  friend bool operator==(const UserInputRequestedNotification&, const UserInputRequestedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UserInputRequestedNotification>) {
  using kelvo_base::field;
  using N = UserInputRequestedNotification;
  // with_default() concerns reading only: a missing "questions" is accepted as null. There is no
  // skip rule, so on writing the key is present even when the value is null.
  return kelvo_base::record<N>("UserInputRequestedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("requestId", &N::request_id),
                               field("questions", &N::questions).with_default());
}

// "thread/userInputResolved"
struct UserInputResolvedNotification {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  // Free-form like the questions of UserInputRequestedNotification. Nothing here checks that the
  // answers fit them; the shared request id is what links the two.
  kelvo_base::Json answers;
  friend bool operator==(const UserInputResolvedNotification&, const UserInputResolvedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UserInputResolvedNotification>) {
  using kelvo_base::field;
  using N = UserInputResolvedNotification;
  return kelvo_base::record<N>("UserInputResolvedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("requestId", &N::request_id),
                               field("answers", &N::answers).with_default());
}

// "verification/required": the four lists are written also when empty.
struct VerificationRequiredNotification {
  std::string thread_id;
  std::string turn_id;
  std::string reason;
  // This list and the three after it are independent: they may differ in length, and the record
  // does not relate an entry in one to an entry in another.
  std::vector<std::string> changed_files;
  std::vector<std::string> tool_evidence;
  std::vector<std::string> tests_run;
  std::vector<std::string> open_gaps;
  friend bool operator==(const VerificationRequiredNotification&, const VerificationRequiredNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VerificationRequiredNotification>) {
  using kelvo_base::field;
  using N = VerificationRequiredNotification;
  // No skip_if_empty() here, unlike "nextSteps" of a plan exit: with no tests run, the JSON still
  // has "testsRun":[]. Adding the skip would take away a key that clients can now count on.
  return kelvo_base::record<N>("VerificationRequiredNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("reason", &N::reason),
                               field("changedFiles", &N::changed_files), field("toolEvidence", &N::tool_evidence),
                               field("testsRun", &N::tests_run), field("openGaps", &N::open_gaps));
}

// "verification/completed"
struct VerificationCompletedNotification {
  std::string thread_id;
  std::string turn_id;
  // Completed does not mean passed: this value carries the verdict, and it starts false so that a
  // pass has to be set explicitly.
  bool passed = false;
  std::vector<std::string> changed_files;
  std::vector<std::string> tool_evidence;
  std::vector<std::string> tests_run;
  std::vector<std::string> open_gaps;
  friend bool operator==(const VerificationCompletedNotification&, const VerificationCompletedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VerificationCompletedNotification>) {
  using kelvo_base::field;
  using N = VerificationCompletedNotification;
  // Repeats the list keys of "verification/required", so a client can read both alike; "passed"
  // stands where that record has "reason". The lists are again written when empty, and a failed
  // check is written as "passed":false.
  return kelvo_base::record<N>("VerificationCompletedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("passed", &N::passed),
                               field("changedFiles", &N::changed_files), field("toolEvidence", &N::tool_evidence),
                               field("testsRun", &N::tests_run), field("openGaps", &N::open_gaps));
}

// "verification/skipped"
struct VerificationSkippedNotification {
  std::string thread_id;
  std::string turn_id;
  // A plain string and no optional, so the key is written even when no reason was given, then as
  // "".
  std::string reason;
  friend bool operator==(const VerificationSkippedNotification&, const VerificationSkippedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VerificationSkippedNotification>) {
  using kelvo_base::field;
  using N = VerificationSkippedNotification;
  // Carries none of the evidence lists of the other two verification records, so a client must not
  // expect "changedFiles" or "openGaps" here.
  return kelvo_base::record<N>("VerificationSkippedNotification", field("threadId", &N::thread_id),
                               field("turnId", &N::turn_id), field("reason", &N::reason));
}

}  // namespace kelvo_protocol
