// Threads, turns and items as clients see them. Times are whole seconds since
// the Unix epoch and durations whole milliseconds; keys are camelCase and are
// written in declaration order.
//
// The protocol's item records are the runtime's thread-item records, with one
// difference on the wire: a routing decision's `decision` is the protocol's
// camelCase record (routing.hpp), not the stored snake_case event. Items and
// item events therefore travel through the functions below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/forks.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

using Item = kelvo_api::thread::ThreadItem;
using ThreadItemStatus = kelvo_api::thread::ThreadItemStatus;
using ThreadItemDelta = kelvo_api::thread::ThreadItemDelta;
using ThreadItemEventKind = kelvo_api::thread::ThreadItemEventKind;
using ThreadItemEvent = kelvo_api::thread::ThreadItemEvent;

// Writes the item with its own record writer first, then, for a RoutingDecision, overwrites the
// value already under `decision`, so the other keys keep their place. Other item kinds come out as
// that writer left them.
kelvo_base::Json item_to_json(const Item& item);
// Throws kelvo_base::JsonError as the record readers do.
Item item_from_json(const kelvo_base::Json& value);
// Converts element by element through item_to_json and keeps the order; an empty vector gives an
// empty array, not null.
kelvo_base::Json items_to_json(const std::vector<Item>& items);
// Reads each element with item_from_json, so one bad element throws and no partial list is
// returned. A value that is not an array goes to the plain vector reader, which supplies the
// error.
std::vector<Item> items_from_json(const kelvo_base::Json& value);
// Event kinds that have an `item` member get that item's decision rewritten under `event.item`;
// kinds without one are told apart at compile time and written unchanged.
kelvo_base::Json item_event_to_json(const ThreadItemEvent& event);
// Converts the decision in a copy and then reads the copy, so the caller's JSON keeps its wire
// form. An event with no item under `event` goes straight to the reader.
ThreadItemEvent item_event_from_json(const kelvo_base::Json& value);

// The flags of a running thread's status, in the order they are reported.
namespace active_flag {
// ThreadStatus::active_flags holds plain strings, so changing one of these texts changes the wire
// format without any compile error.
inline constexpr const char* kApprovalRequired = "approvalRequired";
inline constexpr const char* kUserInputRequired = "userInputRequired";
inline constexpr const char* kExternalToolPending = "externalToolPending";
inline constexpr const char* kInterrupting = "interrupting";
inline constexpr const char* kPlanExitRequired = "planExitRequired";
inline constexpr const char* kItemPersistenceFailed = "itemPersistenceFailed";
}  // namespace active_flag

// A default-constructed status is idle, with no active turn and no flags. The record does not tie
// the three members together; whoever fills it keeps them consistent.
struct ThreadStatus {
  std::string type = "idle";  // "idle" or "running"
  // Has no skip rule in the record below, so the `activeTurnId` key stays in the output even when
  // no turn is active.
  std::optional<std::string> active_turn_id;
  std::vector<std::string> active_flags;
  friend bool operator==(const ThreadStatus&, const ThreadStatus&) = default;
};
// The tag carries just the type, so overload resolution picks this description for ThreadStatus.
// It sits in the record's own namespace, where argument-dependent lookup can find it through the
// tag's template argument.
constexpr auto json_record(kelvo_base::JsonTag<ThreadStatus>) {
  using kelvo_base::field;
  using S = ThreadStatus;
  return kelvo_base::record<S>("ThreadStatus", field("type", &S::type), field("activeTurnId", &S::active_turn_id),
                               field("activeFlags", &S::active_flags));
}

// The remote runner a thread is bound to.
struct ThreadRunnerParams {
  std::string provider_id;
  // Raw JSON: this layer carries it through without checking its shape.
  std::optional<kelvo_base::Json> config;
  std::string workspace;
  std::vector<std::string> read_roots;
  friend bool operator==(const ThreadRunnerParams&, const ThreadRunnerParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadRunnerParams>) {
  using kelvo_base::field;
  using R = ThreadRunnerParams;
  // `readRoots` pairs skip_if_empty with with_default: an empty list is left out when written, and
  // a missing key reads back as an empty list, so the round trip is lossless.
  return kelvo_base::record<R>("ThreadRunnerParams", field("providerId", &R::provider_id),
                               field("config", &R::config).skip_if_absent(), field("workspace", &R::workspace),
                               field("readRoots", &R::read_roots).skip_if_empty().with_default());
}

struct Turn {
  std::string id;
  std::vector<Item> items;
  std::string items_view = "default";
  std::string status = "inProgress";  // "inProgress", "completed", "failed", "interrupted"
  std::optional<kelvo_base::Json> error;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  // Finer than the difference of the two times above, so it cannot be derived from them: a turn of
  // 1,400 ms can show whole-second stamps that are 1 or 2 apart.
  std::optional<std::int64_t> duration_ms;
  std::optional<kelvo_api::inference_events::TokenUsage> usage;
  std::optional<std::string> finish_reason;
  friend bool operator==(const Turn&, const Turn&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Turn>) {
  using kelvo_base::field;
  // The codec on `items` sends the list through the conversion functions above. Without it the
  // generic vector writer would put routing decisions on the wire in their stored snake_case form.
  return kelvo_base::record<Turn>(
      "Turn", field("id", &Turn::id), field("items", &Turn::items).with_codec(&items_to_json, &items_from_json),
      field("itemsView", &Turn::items_view),
      field("status", &Turn::status), field("error", &Turn::error).skip_if_absent(),
      field("startedAt", &Turn::started_at).skip_if_absent(),
      field("completedAt", &Turn::completed_at).skip_if_absent(),
      field("durationMs", &Turn::duration_ms).skip_if_absent(), field("usage", &Turn::usage).skip_if_absent(),
      field("finishReason", &Turn::finish_reason).skip_if_absent());
}

struct Thread {
  std::optional<std::string> service_tier;
  std::string id;
  std::string preview;
  std::string model_provider;
  std::string model;
  std::optional<kelvo_api::inference_routing::ModelSelectionMode> selection_mode;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  ThreadStatus status;
  std::string cwd;
  std::optional<std::string> workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> name;
  // Optional so that an unknown count differs from zero: 0 is written as a number, while an absent
  // count drops the key.
  std::optional<std::uint32_t> message_count;
  // Absent and empty differ here: no value drops the key, while an empty vector is written as an
  // empty array.
  std::optional<std::vector<Turn>> turns;
  std::optional<kelvo_api::thread::ThreadUsageMetadata> usage;
  // Unlike `turns`, an empty list is left out when written, so a client cannot tell an empty
  // allowlist from a missing one.
  std::vector<std::string> tool_allowlist;
  std::optional<std::string> developer_instructions;
  std::vector<kelvo_api::tools::ToolSpec> external_tools;
  std::optional<ThreadRunnerParams> runner;
  std::optional<std::string> parent_thread_id;
  std::optional<kelvo_api::forks::WorkspaceFork> workspace_fork;
  friend bool operator==(const Thread&, const Thread&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Thread>) {
  using kelvo_base::field;
  using T = Thread;
  // Turns nested here are written by Turn's own record, so its item codec applies to whole threads
  // as well. The order of the fields is the order on the wire and matches the struct.
  return kelvo_base::record<T>(
      "Thread", field("serviceTier", &T::service_tier).skip_if_absent(), field("id", &T::id),
      field("preview", &T::preview), field("modelProvider", &T::model_provider), field("model", &T::model),
      field("selectionMode", &T::selection_mode).skip_if_absent(), field("createdAt", &T::created_at),
      field("updatedAt", &T::updated_at), field("status", &T::status), field("cwd", &T::cwd),
      field("workspaceId", &T::workspace_id).skip_if_absent(), field("rootId", &T::root_id).skip_if_absent(),
      field("name", &T::name).skip_if_absent(), field("messageCount", &T::message_count).skip_if_absent(),
      field("turns", &T::turns).skip_if_absent(), field("usage", &T::usage).skip_if_absent(),
      field("toolAllowlist", &T::tool_allowlist).skip_if_empty().with_default(),
      field("developerInstructions", &T::developer_instructions).skip_if_absent(),
      field("externalTools", &T::external_tools).skip_if_empty().with_default(),
      field("runner", &T::runner).skip_if_absent(), field("parentThreadId", &T::parent_thread_id).skip_if_absent(),
      field("workspaceFork", &T::workspace_fork).skip_if_absent());
}

}  // namespace kelvo_protocol
