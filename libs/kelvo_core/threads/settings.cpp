// Per-thread settings: the policy mode (stored as extension state, cached
// in memory), the selection mode and turn overrides of the metadata, the
// usage totals, and the inference engine of a provider id.
#include <algorithm>
#include <functional>
#include <iostream>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::policy_mode::PolicyMode;

// This id and key together name the policy record: set_thread_policy_mode writes the pair and
// stored_policy_mode searches for it. Changing either string would make modes already stored look
// absent, and those threads would drop to the configured default.
constexpr std::string_view kCoreExtensionId = "kelvo-core";
constexpr std::string_view kPolicyModeKey = "thread-policy-mode";

}  // namespace

// An exact match on the id wins. Only an empty id may fall back, to the first engine registered;
// an unknown non-empty id throws, so a turn never runs silently on a different provider than the
// one named.
std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> Runtime::engine_for(std::string_view provider_id) const {
  if (auto engine = registry_->inference_engine(provider_id)) return engine;
  const auto& engines = registry_->services().inference_engines;
  if (provider_id.empty() && !engines.empty()) return engines.front();
  throw kelvo_base::Error("inference provider " + kelvo_base::debug_quote(provider_id) + " is not registered");
}

kelvo_base::Task<ThreadTurnOverrides> Runtime::thread_turn_overrides(std::string thread_id) {
  ThreadTurnOverrides overrides;
  if (!thread_store_) co_return overrides;
  auto metadata = co_await thread_store_->load_thread_metadata(std::move(thread_id));
  if (!metadata) co_return overrides;
  co_return turn_overrides_of(*metadata);
}

// Takes the metadata by non-const reference because the four fields are moved out of it. A caller
// must not read those fields, or store the metadata, afterwards; thread_turn_overrides passes a
// copy it then drops.
ThreadTurnOverrides Runtime::turn_overrides_of(kelvo_api::thread::ThreadMetadata& metadata) {
  ThreadTurnOverrides overrides;
  overrides.tool_allowlist = std::move(metadata.tool_allowlist);
  overrides.external_tools = std::move(metadata.external_tools);
  overrides.developer_instructions = std::move(metadata.developer_instructions);
  overrides.service_tier = std::move(metadata.service_tier);
  return overrides;
}

// An explicit selection mode wins over the provider and model fields. Without one, both fields are
// needed to form a manual choice: a provider with no model gives nullopt, not half a selection.
std::optional<kelvo_api::inference_routing::ModelSelectionMode> Runtime::selection_mode_of(
    const kelvo_api::thread::ThreadMetadata& metadata) {
  if (metadata.selection_mode) return metadata.selection_mode;
  if (metadata.provider && metadata.model) {
    return kelvo_api::inference_routing::ModelSelectionMode(
        kelvo_api::inference_routing::model_selection_mode::Manual{*metadata.provider, *metadata.model, {}});
  }
  return std::nullopt;
}

kelvo_base::Task<std::optional<kelvo_api::inference_routing::ModelSelectionMode>> Runtime::selection_mode_for_thread(
    std::string thread_id) {
  if (!thread_store_) co_return std::nullopt;
  auto metadata = co_await thread_store_->load_thread_metadata(std::move(thread_id));
  if (!metadata) co_return std::nullopt;
  co_return selection_mode_of(*metadata);
}

kelvo_base::Task<std::optional<PolicyMode>> Runtime::thread_policy_mode(std::string thread_id) {
  // Held across the store read, so that a mode set meanwhile cannot be overwritten in the cache by
  // the older value this read returns.
  auto guard = co_await threads_->policy_mutex.lock();
  if (auto found = threads_->policy_modes.find(thread_id); found != threads_->policy_modes.end()) {
    // The cached value may itself be nullopt, meaning the store was read and held no mode; that
    // answer is reused without another read.
    co_return found->second;
  }
  if (!thread_store_) co_return std::nullopt;
  auto records = co_await thread_store_->load_extension_states(thread_id);
  const std::optional<PolicyMode> mode = threads::stored_policy_mode(records, thread_id);
  // Reached only when the record was absent or valid. If stored_policy_mode throws, nothing is
  // cached and the next call reads the store again.
  threads_->policy_modes[thread_id] = mode;
  co_return mode;
}

kelvo_base::Task<PolicyMode> Runtime::effective_policy_mode_for_thread(std::string thread_id) {
  // A team member runs in its team record's mode (the lead's record too,
  // which names the mode the team was started with), then the thread's own
  // stored mode, then the settings' default. A failed read falls back to
  // plan mode, the one that changes nothing.
  std::optional<std::string> failure;
  try {
    // Asked first, inside the same try: if this lookup fails, the thread's own stored mode is not
    // consulted either and the result is plan mode.
    auto member_mode = team_manager_->policy_mode_for_thread(thread_id);
    if (auto mode = co_await std::move(member_mode)) co_return *mode;
    if (auto stored = co_await thread_policy_mode(thread_id)) co_return *stored;
  } catch (const boost::system::system_error& error) {
    // An aborted turn is no failure to read: let the abort go on.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    failure = error.what();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    std::cerr << "could not read thread policy for " << thread_id << ": " << *failure << "; using plan mode\n";
    // This fallback is not put in the cache, so it lasts for this call only and a later one can
    // still find the real mode.
    co_return PolicyMode::Plan;
  }
  // Only the mode: a copy of the whole configuration costs more than the rest.
  PolicyMode configured;
  {
    std::shared_lock lock(config_mutex_);
    configured = config_.policy_mode;
  }
  co_return configured;
}

kelvo_base::Task<void> Runtime::set_thread_policy_mode(std::string thread_id, PolicyMode mode) {
  // Read before policy_mutex is taken, since this call locks the same mutex through
  // thread_policy_mode. It yields the mode in effect, which may come from the team record or the
  // configuration and not from a stored record.
  const PolicyMode previous = co_await effective_policy_mode_for_thread(thread_id);
  {
    auto guard = co_await threads_->policy_mutex.lock();
    if (thread_store_) {
      auto metadata = co_await thread_store_->load_thread_metadata(thread_id);
      // Thrown before anything is appended or cached, so an unknown thread leaves no trace.
      // Without a store this check is skipped and the mode lives in memory only.
      if (!metadata) throw kelvo_base::Error("thread not found: " + thread_id);
      kelvo_api::extension_state::ExtensionStateRecord record;
      record.extension_id = std::string(kCoreExtensionId);
      record.key = std::string(kPolicyModeKey);
      record.scope = kelvo_api::extension_state::Thread{thread_id};
      record.schema_version = 1;
      record.value = kelvo_base::to_json(mode);
      // Earlier records are not edited: a new one is appended, and stored_policy_mode takes the
      // last match.
      co_await thread_store_->append_extension_state(thread_id, std::move(record));
    }
    // Follows the append, so a failed write leaves the cache on the old mode, in step with the
    // store.
    threads_->policy_modes[thread_id] = mode;
  }
  // A member's team record decides its mode, so the user's choice goes there
  // too; otherwise it would read back unchanged.
  if (auto member = co_await team_manager_->member_for_thread(thread_id)) {
    // Named first: g++ 12 destroys a copying lambda built inside an awaiting
    // statement twice.
    std::function<void(kelvo_api::teams::TeamMemberDescriptor&)> set_mode =
        [mode](kelvo_api::teams::TeamMemberDescriptor& m) { m.policy_mode = mode; };
    co_await team_manager_->update_member(member->team_id, member->member.id, std::move(set_mode));
  }
  kelvo_api::policy_mode::PolicyModeChanged changed;
  changed.thread_id = thread_id;
  changed.previous_mode = previous;
  changed.new_mode = mode;
  changed.reason = "thread mode selection";
  changed.timestamp = kelvo_base::DateTime::now_utc();
  co_await emit(kelvo_api::events::make_event<kelvo_api::events::EventKind::PolicyModeChanged>(std::move(changed)));
  // Comes last, when the cache, the store and any team record already hold the new mode.
  co_await auto_resolve_pending_tool_approvals();
}

kelvo_base::Task<void> Runtime::record_thread_usage_metadata(std::string thread_id,
                                                             kelvo_api::inference_events::TokenUsage usage) {
  // Usage with nothing in it returns before the lock and the store are touched, which also leaves
  // updated_at alone.
  if (usage.prompt_tokens == 0 && usage.completion_tokens == 0 && usage.total_tokens == 0 &&
      usage.cached_prompt_tokens == 0 && usage.cache_creation_prompt_tokens == 0 && usage.reasoning_tokens == 0) {
    co_return;
  }
  // Covers the whole load, add and store sequence. Two turns reporting at once would otherwise
  // start from the same totals, and one of the additions would be lost.
  auto guard = co_await threads_->usage_mutex.lock();
  if (!thread_store_) co_return;
  auto load = thread_store_->load_thread_metadata(thread_id);
  std::optional<kelvo_api::thread::ThreadMetadata> loaded = co_await std::move(load);
  if (!loaded) co_return;
  kelvo_api::thread::ThreadMetadata metadata = std::move(*loaded);
  kelvo_api::thread::ThreadUsageMetadata totals = metadata.usage.value_or(kelvo_api::thread::ThreadUsageMetadata{});
  using kelvo_base::saturating_add;
  // The sums stop at the 64-bit maximum; a plain addition would wrap round to a small total.
  totals.prompt_tokens = saturating_add<std::uint64_t>(totals.prompt_tokens, usage.prompt_tokens);
  totals.completion_tokens = saturating_add<std::uint64_t>(totals.completion_tokens, usage.completion_tokens);
  totals.total_tokens = saturating_add<std::uint64_t>(totals.total_tokens, usage.total_tokens);
  totals.cached_prompt_tokens = saturating_add<std::uint64_t>(totals.cached_prompt_tokens, usage.cached_prompt_tokens);
  totals.cache_creation_prompt_tokens =
      saturating_add<std::uint64_t>(totals.cache_creation_prompt_tokens, usage.cache_creation_prompt_tokens);
  // The rate covers the thread's running totals, not just this usage: 300 cached of 1200 prompt
  // tokens gives 0.25. Capping cached at prompt keeps it at 1.0 or below, so 50 cached of 40 gives
  // 1.0. With no prompt tokens it is cleared, which avoids dividing by zero.
  if (totals.prompt_tokens > 0) {
    totals.cache_hit_rate = static_cast<double>(std::min(totals.cached_prompt_tokens, totals.prompt_tokens)) /
                            static_cast<double>(totals.prompt_tokens);
  } else {
    totals.cache_hit_rate.reset();
  }
  metadata.usage = std::move(totals);
  metadata.updated_at = kelvo_base::DateTime::now_utc();
  co_await thread_store_->update_thread_metadata(std::move(metadata));
}

}  // namespace kelvo_core::runtime

namespace kelvo_core::threads {

std::optional<kelvo_api::policy_mode::PolicyMode> stored_policy_mode(
    const std::vector<kelvo_api::extension_state::ExtensionStateRecord>& records, std::string_view thread_id) {
  // Searches from the back because records are appended: with one for mode A followed by one for
  // mode B, B counts.
  auto latest = std::find_if(records.rbegin(), records.rend(), [](const auto& record) {
    return record.extension_id == runtime::kCoreExtensionId && record.key == runtime::kPolicyModeKey;
  });
  if (latest == records.rend()) return std::nullopt;
  const auto* scope = std::get_if<kelvo_api::extension_state::Thread>(&latest->scope);
  // Only the last match is checked. If it has another schema version or belongs to another thread,
  // this throws and does not go back to an older record; effective_policy_mode_for_thread turns
  // that into plan mode.
  if (latest->schema_version != 1 || scope == nullptr || scope->thread_id != thread_id) {
    throw kelvo_base::Error("invalid thread policy state");
  }
  return kelvo_base::from_json<kelvo_api::policy_mode::PolicyMode>(latest->value);
}

}  // namespace kelvo_core::threads
