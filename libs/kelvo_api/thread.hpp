// The header record of a stored thread (`ThreadMetadata`), its running token
// totals, and the checks that guard thread ids and workspace paths.
//
// The thread store keeps one `ThreadMetadata` per thread (its metadata file,
// written pretty-printed) and hands it in and out through the store
// interface; the runtime creates and updates it; the app server turns it into
// the protocol's thread record. Keys are snake_case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/forks.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::inference_events {
struct TokenUsage;
}  // namespace kelvo_api::inference_events

namespace kelvo_api::thread {

// Events that belong to no real thread are emitted under these ids; no saved
// thread may bear one.
inline constexpr std::string_view kRuntimeThreadId = "runtime";
inline constexpr std::string_view kThreadWorkflowThreadId = "thread-workflow";
inline constexpr std::string_view kAppServerThreadId = "app-server";

// Whether `thread_id` is exactly one of the synthetic ids (no trimming, case
// matters). The runtime persists no event whose thread id is synthetic.
bool is_synthetic_event_thread_id(std::string_view thread_id) noexcept;

// Throws kelvo_base::Error("invalid saved thread id") unless `thread_id` can
// name a saved thread: not empty, no surrounding white space, no leading ".",
// none of * : / ? \, no control characters, not a synthetic id. Saved ids are
// folder names in the thread store, so this is what keeps them inside it.
void validate_saved_thread_id(std::string_view thread_id);

// The workspace with surrounding white space trimmed. Throws
// kelvo_base::Error "thread workspace is required" when nothing is left, or
// "thread workspace must be an absolute path: <trimmed>".
std::filesystem::path validate_thread_workspace(std::string_view workspace);

// A thread's token totals, each turn counted once.
struct ThreadUsageMetadata {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cached_prompt_tokens = 0;
  std::uint64_t cache_creation_prompt_tokens = 0;
  std::optional<double> cache_hit_rate;       // in [0, 1]; none while no prompt tokens were counted
  std::set<std::string> accounted_turn_ids;   // byte order

  // Adds the turn's usage unless the turn was counted before; true when it
  // was newly counted. Sums saturate at the u64 maximum.
  bool add_turn_token_usage(std::string_view turn_id, const inference_events::TokenUsage& usage);

  friend bool operator==(const ThreadUsageMetadata&, const ThreadUsageMetadata&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadUsageMetadata>) {
  using kelvo_base::field;
  using U = ThreadUsageMetadata;
  return kelvo_base::record<U>("ThreadUsageMetadata",
                               field("prompt_tokens", &U::prompt_tokens).with_default(),
                               field("completion_tokens", &U::completion_tokens).with_default(),
                               field("total_tokens", &U::total_tokens).with_default(),
                               field("cached_prompt_tokens", &U::cached_prompt_tokens).with_default(),
                               field("cache_creation_prompt_tokens", &U::cache_creation_prompt_tokens).with_default(),
                               field("cache_hit_rate", &U::cache_hit_rate).skip_if_absent(),
                               field("accounted_turn_ids", &U::accounted_turn_ids).skip_if_empty().with_default());
}

namespace detail {
// The workspace is checked (and trimmed) whenever metadata is read.
kelvo_base::Json write_workspace(const std::string& workspace);
std::string read_workspace(const kelvo_base::Json& json);
}  // namespace detail

// What the system knows about a thread apart from its content.
struct ThreadMetadata {
  std::optional<std::string> service_tier;
  std::string thread_id;
  std::optional<std::string> title;
  std::string workspace;  // absolute path of the workspace folder
  std::optional<std::string> workspace_id;
  std::optional<std::string> root_id;  // root thread of this thread's lineage
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<inference_routing::ModelSelectionMode> selection_mode;
  std::vector<std::string> tool_allowlist;  // tool names the thread is limited to
  std::optional<std::string> developer_instructions;
  std::vector<tools::ToolSpec> external_tools;  // supplied from outside for this thread
  std::optional<remote_runner::RunnerDestination> runner_destination;
  std::optional<remote_runner::RunnerSessionState> runner_state;
  std::optional<remote_runner::ThreadRunnerBinding> runner_binding;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  std::uint32_t message_count = 0;
  std::optional<ThreadUsageMetadata> usage;
  std::optional<std::string> parent_thread_id;     // forked or spawned from
  std::optional<std::string> forked_from_turn_id;  // the parent's turn at the fork
  std::optional<forks::WorkspaceFork> workspace_fork;
  friend bool operator==(const ThreadMetadata&, const ThreadMetadata&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadMetadata>) {
  using kelvo_base::field;
  using M = ThreadMetadata;
  return kelvo_base::record<M>(
      "ThreadMetadata",
      field("service_tier", &M::service_tier).skip_if_absent(),
      field("thread_id", &M::thread_id),
      field("title", &M::title),
      field("workspace", &M::workspace).with_codec(&detail::write_workspace, &detail::read_workspace),
      field("workspace_id", &M::workspace_id).skip_if_absent(),
      field("root_id", &M::root_id).skip_if_absent(),
      field("provider", &M::provider),
      field("model", &M::model),
      field("selection_mode", &M::selection_mode).skip_if_absent(),
      field("tool_allowlist", &M::tool_allowlist).skip_if_empty().with_default(),
      field("developer_instructions", &M::developer_instructions).skip_if_absent(),
      field("external_tools", &M::external_tools).skip_if_empty().with_default(),
      field("runner_destination", &M::runner_destination).skip_if_absent(),
      field("runner_state", &M::runner_state).skip_if_absent(),
      field("runner_binding", &M::runner_binding).skip_if_absent(),
      field("created_at", &M::created_at),
      field("updated_at", &M::updated_at),
      field("message_count", &M::message_count),
      field("usage", &M::usage).skip_if_absent(),
      field("parent_thread_id", &M::parent_thread_id).skip_if_absent(),
      field("forked_from_turn_id", &M::forked_from_turn_id).skip_if_absent(),
      field("workspace_fork", &M::workspace_fork).skip_if_absent());
}

}  // namespace kelvo_api::thread
