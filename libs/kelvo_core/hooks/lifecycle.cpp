#include "kelvo_core/hooks/lifecycle.hpp"

#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_core/hooks/config.hpp"
#include "kelvo_core/hooks/payload.hpp"
#include "kelvo_core/hooks/runner.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::hooks {

kelvo_base::Task<void> run_lifecycle(runtime::Runtime& runtime, std::string thread_id, std::string turn_id,
                                     std::string event_name, std::optional<std::string> workspace_root,
                                     std::optional<std::string> matcher_target, kelvo_base::Json input) {
  RuntimeHookHost host(runtime);
  auto run = run_lifecycle_with(host, std::move(thread_id), std::move(turn_id), std::move(event_name),
                                std::move(workspace_root), std::move(matcher_target),
                                [&input] { return std::move(input); });
  co_await std::move(run);
}

kelvo_base::Task<void> run_lifecycle_with(HookHost& host, std::string thread_id, std::string turn_id,
                                          std::string event_name, std::optional<std::string> workspace_root,
                                          std::optional<std::string> matcher_target,
                                          std::function<kelvo_base::Json()> make_input) {
  HookRunIds ids{std::move(thread_id), std::move(turn_id), "hook-" + event_name,
                 matcher_target.value_or(event_name)};
  std::optional<std::filesystem::path> root;
  if (workspace_root) root = std::filesystem::path(*workspace_root);
  HandlerSelection selection = matching_handlers(root, event_name, matcher_target);
  report_matcher_problems(host.event_bus(), ids, event_name, selection);
  if (selection.handlers.empty()) co_return;
  kelvo_base::Json payload =
      hook_payload(ids.thread_id, ids.turn_id, workspace_root, event_name, ids.tool_id, ids.tool_name, make_input());
  for (auto& handler : selection.handlers) {
    co_await run_handler(host, ids, event_name, std::move(handler), payload);
  }
}

kelvo_base::Task<PreToolUseDecision> run_tool_use_hooks(runtime::Runtime& runtime, std::string event_name,
                                                        std::string thread_id, std::string turn_id,
                                                        std::string call_id, std::string tool_name,
                                                        std::optional<std::string> workspace_root,
                                                        kelvo_base::Json input) {
  HookRunIds ids{std::move(thread_id), std::move(turn_id), std::move(call_id), tool_name};
  std::optional<std::filesystem::path> root;
  if (workspace_root) root = std::filesystem::path(*workspace_root);
  HandlerSelection selection = matching_handlers(root, event_name, tool_name);
  RuntimeHookHost host(runtime);
  report_matcher_problems(host.event_bus(), ids, event_name, selection);
  PreToolUseDecision combined;
  // Most workspaces have no handler: the payload is built only for one.
  if (selection.handlers.empty()) co_return combined;
  kelvo_base::Json payload =
      hook_payload(ids.thread_id, ids.turn_id, workspace_root, event_name, ids.tool_id, ids.tool_name, std::move(input));
  for (auto& handler : selection.handlers) {
    PreToolUseDecision decision = co_await run_handler(host, ids, event_name, std::move(handler), payload);
    if (decision.updated_input) combined.updated_input = std::move(decision.updated_input);
    if (decision.block_reason) {
      combined.block_reason = std::move(decision.block_reason);
      if (event_name == "PreToolUse") break;
    }
  }
  co_return combined;
}

}  // namespace kelvo_core::hooks

namespace kelvo_core::runtime {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;

// What one runtime event fires: its hook event, ids, target and input.
struct LifecycleOccurrence {
  std::string event_name;
  std::string thread_id;
  std::string turn_id;
  std::optional<std::string> target;
  kelvo_base::Json input = kelvo_base::Json::object();
};

template <class Payload>
LifecycleOccurrence subagent_occurrence(std::string event_name, const Payload& payload) {
  LifecycleOccurrence occurrence{std::move(event_name), payload.parent_thread_id, payload.parent_turn_id,
                                 payload.agent_type};
  occurrence.input["subagentThreadId"] = payload.thread_id;
  occurrence.input["agentType"] = payload.agent_type;
  return occurrence;
}

std::optional<LifecycleOccurrence> occurrence_of(const kelvo_api::events::KelvoEvent& event) {
  switch (event.variant()) {
    case EventKind::ThreadCreated:
    case EventKind::ThreadLoaded: {
      const bool created = event.variant() == EventKind::ThreadCreated;
      std::string source = created ? "startup" : "resume";
      LifecycleOccurrence occurrence{"SessionStart", std::string(*event.thread_id()), "session", source};
      occurrence.input["source"] = std::move(source);
      return occurrence;
    }
    case EventKind::ContextCompactionStarted: {
      const auto& payload = *get_if<EventKind::ContextCompactionStarted>(event);
      LifecycleOccurrence occurrence{"PreCompact", payload.thread_id, payload.turn_id, std::nullopt};
      occurrence.input["originalItemCount"] = payload.original_item_count;
      occurrence.input["originalEstimatedTokens"] = static_cast<std::uint64_t>(payload.original_estimated_tokens);
      return occurrence;
    }
    case EventKind::ContextCompactionRecorded: {
      const auto& payload = *get_if<EventKind::ContextCompactionRecorded>(event);
      LifecycleOccurrence occurrence{"PostCompact", payload.thread_id, payload.turn_id, std::nullopt};
      occurrence.input["compactedItemCount"] = payload.compacted_item_count;
      occurrence.input["compactedEstimatedTokens"] = static_cast<std::uint64_t>(payload.compacted_estimated_tokens);
      return occurrence;
    }
    case EventKind::SubagentStarted: {
      const auto& payload = *get_if<EventKind::SubagentStarted>(event);
      auto occurrence = subagent_occurrence("SubagentStart", payload);
      occurrence.input["description"] = payload.description;
      return occurrence;
    }
    case EventKind::SubagentCompleted: {
      const auto& payload = *get_if<EventKind::SubagentCompleted>(event);
      auto occurrence = subagent_occurrence("SubagentStop", payload);
      occurrence.input["exitReason"] = kelvo_base::to_json(payload.exit_reason);
      return occurrence;
    }
    case EventKind::SubagentFailed: {
      const auto& payload = *get_if<EventKind::SubagentFailed>(event);
      auto occurrence = subagent_occurrence("SubagentStop", payload);
      occurrence.input["error"] = payload.error;
      return occurrence;
    }
    case EventKind::TurnCompleted: {
      const auto& payload = *get_if<EventKind::TurnCompleted>(event);
      LifecycleOccurrence occurrence{"Stop", payload.thread_id, payload.turn_id, std::nullopt};
      occurrence.input["finishReason"] =
          payload.finish_reason ? kelvo_base::Json(*payload.finish_reason) : kelvo_base::Json();
      return occurrence;
    }
    case EventKind::TurnFailed: {
      const auto& payload = *get_if<EventKind::TurnFailed>(event);
      LifecycleOccurrence occurrence{"Stop", payload.thread_id, payload.turn_id, std::nullopt};
      occurrence.input["error"] = payload.error;
      return occurrence;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

kelvo_base::Task<void> Runtime::dispatch_local_hook_lifecycle(const kelvo_api::events::KelvoEvent& event) {
  // Everything the hooks need is copied out first: the event is the
  // caller's and is not touched again.
  std::optional<LifecycleOccurrence> occurrence = occurrence_of(event);
  if (!occurrence) co_return;
  if (occurrence->event_name == "SessionStart") {
    std::lock_guard lock(threads_->session_start_mutex);
    if (!threads_->session_started.insert(occurrence->thread_id).second) co_return;
  }
  std::optional<std::string> workspace_root;
  {
    std::shared_lock lock(config_mutex_);
    if (config_.workspace) workspace_root = config_.workspace->string();
  }
  if (!workspace_root) co_return;
  co_await hooks::run_lifecycle(*this, std::move(occurrence->thread_id), std::move(occurrence->turn_id),
                                std::move(occurrence->event_name), std::move(workspace_root),
                                std::move(occurrence->target), std::move(occurrence->input));
}

}  // namespace kelvo_core::runtime
