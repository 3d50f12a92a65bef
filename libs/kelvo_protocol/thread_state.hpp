// Params and results of the methods that inspect and adjust a thread
// outside its turns: its state and policy mode, and the answers to what a
// running turn waits for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/core_events_waits.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_protocol/date_time_array.hpp"

namespace kelvo_protocol {

struct ThreadStateParams {
  // When empty the key is left out and the params are written as {}; which thread that stands for
  // is settled by the handler, not here.
  std::optional<std::string> thread_id;
  friend bool operator==(const ThreadStateParams&, const ThreadStateParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadStateParams>) {
  return kelvo_base::record<ThreadStateParams>(
      "ThreadStateParams", kelvo_base::field("threadId", &ThreadStateParams::thread_id).skip_if_absent());
}

// ThreadExitPlanParams answers with a request id and no thread or turn, so `request_id` has to be
// enough to find the waiting request.
struct PendingPlanExitDescriptor {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  // Gives a fresh object a defined mode. It is no fallback for reading: `targetMode` has no
  // with_default, so a message without it is refused.
  kelvo_api::policy_mode::PolicyMode target_mode = kelvo_api::policy_mode::PolicyMode::Default;
  std::optional<std::string> plan_summary;
  std::vector<std::string> next_steps;
  kelvo_base::DateTime requested_at;
  std::optional<kelvo_base::DateTime> expires_at;
  friend bool operator==(const PendingPlanExitDescriptor&, const PendingPlanExitDescriptor&) = default;
};
// Both times travel as nine-integer arrays, not RFC 3339 text.
constexpr auto json_record(kelvo_base::JsonTag<PendingPlanExitDescriptor>) {
  using kelvo_base::field;
  using D = PendingPlanExitDescriptor;
  // An empty step list is not written, and with_default turns the missing key back into an empty
  // list; without it the reader would refuse what the writer produced. The time codecs come in
  // matching pairs, and changing one half would write a form the other cannot read. `expiresAt`
  // needs the optional pair because the time may be empty and its key has no skip_if_absent.
  return kelvo_base::record<D>(
      "PendingPlanExitDescriptor", field("threadId", &D::thread_id), field("turnId", &D::turn_id),
      field("requestId", &D::request_id), field("targetMode", &D::target_mode),
      field("planSummary", &D::plan_summary), field("nextSteps", &D::next_steps).skip_if_empty().with_default(),
      field("requestedAt", &D::requested_at).with_codec(&date_time_to_array, &date_time_from_array),
      field("expiresAt", &D::expires_at).with_codec(&optional_date_time_to_array, &optional_date_time_from_array));
}

// Holds lists of approvals and user inputs but a single optional plan exit, so at most one plan
// exit per thread can be reported.
struct ThreadStateResult {
  std::vector<kelvo_api::events::core_events::ApprovalRequested> pending_approvals;
  std::vector<kelvo_api::events::core_events::UserInputRequested> pending_user_inputs;
  kelvo_api::policy_mode::PolicyMode mode = kelvo_api::policy_mode::PolicyMode::Default;
  std::optional<PendingPlanExitDescriptor> pending_plan_exit;
  friend bool operator==(const ThreadStateResult&, const ThreadStateResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadStateResult>) {
  using kelvo_base::field;
  using R = ThreadStateResult;
  // With nothing pending, the two lists drop out and `pendingPlanExit` stays as null beside
  // `mode`. A client must therefore take a missing list as an empty one.
  return kelvo_base::record<R>("ThreadStateResult",
                               field("pendingApprovals", &R::pending_approvals).skip_if_empty().with_default(),
                               field("pendingUserInputs", &R::pending_user_inputs).skip_if_empty().with_default(),
                               field("mode", &R::mode), field("pendingPlanExit", &R::pending_plan_exit));
}

struct ThreadSetModeParams {
  std::optional<std::string> thread_id;
  // The starting value of a fresh object, not a fallback: a request without `mode` is refused and
  // does not count as a switch to Default.
  kelvo_api::policy_mode::PolicyMode mode = kelvo_api::policy_mode::PolicyMode::Default;
  std::optional<std::string> reason;
  friend bool operator==(const ThreadSetModeParams&, const ThreadSetModeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadSetModeParams>) {
  using kelvo_base::field;
  using P = ThreadSetModeParams;
  // An empty thread id drops its key, while an empty reason is written as null.
  return kelvo_base::record<P>("ThreadSetModeParams", field("threadId", &P::thread_id).skip_if_absent(),
                               field("mode", &P::mode), field("reason", &P::reason));
}

// Answers with a mode and not a success flag, so a client can take its new state from the reply.
struct ThreadSetModeResult {
  kelvo_api::policy_mode::PolicyMode mode = kelvo_api::policy_mode::PolicyMode::Default;
  friend bool operator==(const ThreadSetModeResult&, const ThreadSetModeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadSetModeResult>) {
  return kelvo_base::record<ThreadSetModeResult>("ThreadSetModeResult",
                                                 kelvo_base::field("mode", &ThreadSetModeResult::mode));
}

// No tier (null or absent): the thread's tier is cleared.
struct ThreadSetServiceTierParams {
  // Required here, whereas ThreadStateParams and ThreadSetModeParams let it be left out.
  std::string thread_id;
  std::optional<std::string> service_tier;
  friend bool operator==(const ThreadSetServiceTierParams&, const ThreadSetServiceTierParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadSetServiceTierParams>) {
  using kelvo_base::field;
  using P = ThreadSetServiceTierParams;
  // Without skip_if_absent a clear is spelt out as {"threadId":"t1","serviceTier":null}. A request
  // lacking the key reads the same way, so this method has no form that means "leave the tier as
  // it is".
  return kelvo_base::record<P>("ThreadSetServiceTierParams", field("threadId", &P::thread_id),
                               field("serviceTier", &P::service_tier));
}

// `serviceTier` is always written: null after a clear.
struct ThreadSetServiceTierResult {
  std::string thread_id;
  std::optional<std::string> service_tier;
  friend bool operator==(const ThreadSetServiceTierResult&, const ThreadSetServiceTierResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadSetServiceTierResult>) {
  using kelvo_base::field;
  using R = ThreadSetServiceTierResult;
  return kelvo_base::record<R>("ThreadSetServiceTierResult", field("threadId", &R::thread_id),
                               field("serviceTier", &R::service_tier));
}

struct ThreadResolveApprovalParams {
  std::string approval_id;
  // Has no with_default in the record: an answer lacking the key is an error, not a silent refusal
  // of the approval.
  bool approved = false;
  friend bool operator==(const ThreadResolveApprovalParams&, const ThreadResolveApprovalParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadResolveApprovalParams>) {
  using kelvo_base::field;
  using P = ThreadResolveApprovalParams;
  return kelvo_base::record<P>("ThreadResolveApprovalParams", field("approvalId", &P::approval_id),
                               field("approved", &P::approved));
}

struct ThreadResolveUserInputParams {
  std::string request_id;
  // Held as raw JSON, so the record does not check its shape; the code that takes the answers has
  // to do that.
  kelvo_base::Json answers;
  friend bool operator==(const ThreadResolveUserInputParams&, const ThreadResolveUserInputParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadResolveUserInputParams>) {
  using kelvo_base::field;
  using P = ThreadResolveUserInputParams;
  return kelvo_base::record<P>("ThreadResolveUserInputParams", field("requestId", &P::request_id),
                               field("answers", &P::answers));
}

// The result of "thread/resolve_approval" and "thread/resolve_user_input".
struct ThreadResolveResult {
  // False in a fresh result, so a handler has to set it to report success.
  bool resolved = false;
  friend bool operator==(const ThreadResolveResult&, const ThreadResolveResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadResolveResult>) {
  // The record name differs from the C++ type name, so search for both when tracing this result.
  return kelvo_base::record<ThreadResolveResult>("ThreadResolveApprovalResult",
                                                 kelvo_base::field("resolved", &ThreadResolveResult::resolved));
}

struct ThreadExitPlanParams {
  std::string request_id;
  // As with approvals, the decision must be in the message; false is not assumed for a missing
  // key.
  bool approved = false;
  friend bool operator==(const ThreadExitPlanParams&, const ThreadExitPlanParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadExitPlanParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadExitPlanParams>("ThreadExitPlanParams",
                                                  field("requestId", &ThreadExitPlanParams::request_id),
                                                  field("approved", &ThreadExitPlanParams::approved));
}

struct ThreadExitPlanResult {
  bool resolved = false;
  // Present whatever `resolved` says, so a mode in the reply does not by itself show that the plan
  // exit went through.
  kelvo_api::policy_mode::PolicyMode mode = kelvo_api::policy_mode::PolicyMode::Default;
  friend bool operator==(const ThreadExitPlanResult&, const ThreadExitPlanResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadExitPlanResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadExitPlanResult>("ThreadExitPlanResult",
                                                  field("resolved", &ThreadExitPlanResult::resolved),
                                                  field("mode", &ThreadExitPlanResult::mode));
}

struct ThreadUnloadParams {
  std::string thread_id;
  friend bool operator==(const ThreadUnloadParams&, const ThreadUnloadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadUnloadParams>) {
  return kelvo_base::record<ThreadUnloadParams>("ThreadUnloadParams",
                                                kelvo_base::field("threadId", &ThreadUnloadParams::thread_id));
}

// One lease of an external tool executor.
struct ToolExecutorLease {
  std::string thread_id;
  std::string lease_id;
  // Zero is the starting value in code, not a fallback: a lease without `generation` is refused
  // and does not pass as generation 0. The same holds for `contract_version`.
  std::uint64_t generation = 0;
  std::uint64_t contract_version = 0;
  friend bool operator==(const ToolExecutorLease&, const ToolExecutorLease&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolExecutorLease>) {
  using kelvo_base::field;
  using L = ToolExecutorLease;
  // Strict about its keys even when the lease arrives nested as `executor`, although the
  // ToolsResolveParams record around it does not ask for that check.
  return kelvo_base::record<L>("ToolExecutorLease", field("threadId", &L::thread_id), field("leaseId", &L::lease_id),
                               field("generation", &L::generation), field("contractVersion", &L::contract_version))
      .deny_unknown_fields();
}

// The result of a tool the client executed itself.
struct ToolsResolveParams {
  std::string request_id;
  std::string output;
  // A missing key means success: {"requestId":"r1","output":"done"} reads as a result without
  // error, so a client whose tool failed must send `isError` as true.
  bool is_error = false;
  std::optional<ToolExecutorLease> executor;
  std::optional<std::string> turn_id;
  friend bool operator==(const ToolsResolveParams&, const ToolsResolveParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolsResolveParams>) {
  using kelvo_base::field;
  using P = ToolsResolveParams;
  // `executor` may be left out, but one that is given is read as a whole lease: an object lacking
  // one of its four keys fails the message and does not count as "no lease".
  return kelvo_base::record<P>("ToolsResolveParams", field("requestId", &P::request_id), field("output", &P::output),
                               field("isError", &P::is_error).with_default(),
                               field("executor", &P::executor).skip_if_absent(),
                               field("turnId", &P::turn_id).skip_if_absent());
}

}  // namespace kelvo_protocol
