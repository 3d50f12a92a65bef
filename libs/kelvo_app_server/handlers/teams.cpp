// The team methods: whole teams (list, read, start, cleanup), their members
// (focus, start, message, interrupt) and the two split-pane methods, which a
// headless server refuses. Teams live in the runtime's team manager; team
// ids name the team files, so every client-supplied team id (and thread id)
// passes its id check before anything is read.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "kelvo_api/events/domain_events_teams.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/handlers/team_params.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/thread_operations.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_app_server {

namespace teams = kelvo_api::teams;
namespace de = kelvo_api::events::domain_events;
using kelvo_api::events::EventKind;
using teams::TeamMemberDescriptor;
using teams::TeamMemberRole;
using teams::TeamMemberStatus;
using teams::TeamState;

namespace {

constexpr std::size_t kCodexV2RunningTeammates = 3;

std::optional<JsonRpcError> check_team_id(const std::string& team_id) {
  if (kelvo_core::teams::is_valid_team_id(team_id)) return std::nullopt;
  return invalid_params_error("invalid team id");
}

std::string json_quoted(const std::string& text) { return kelvo_base::to_json_string(kelvo_base::Json(text)); }

kelvo_base::Error unknown_team(const std::string& team_id) {
  return kelvo_base::Error("unknown team " + json_quoted(team_id));
}
kelvo_base::Error unknown_member(const std::string& member_id) {
  return kelvo_base::Error("unknown team member " + json_quoted(member_id));
}

std::optional<JsonRpcError> check_member_name(const std::string& name) {
  if (kelvo_base::trim(name).empty()) return invalid_params("team member name must not be empty");
  return std::nullopt;
}

teams::TeamTaskStatus team_task_status(kelvo_api::task_ledger::TaskLedgerStatus status) {
  using L = kelvo_api::task_ledger::TaskLedgerStatus;
  switch (status) {
    case L::InProgress: return teams::TeamTaskStatus::InProgress;
    case L::Completed: return teams::TeamTaskStatus::Completed;
    case L::Pending:
    case L::Blocked: break;
  }
  return teams::TeamTaskStatus::Pending;
}

std::vector<teams::TeamTaskDescriptor> task_descriptors(const TeamState& team) {
  std::vector<teams::TeamTaskDescriptor> out;
  for (const auto& task : team.tasks) out.push_back({task.id, task.content, team_task_status(task.status), std::nullopt});
  return out;
}

kelvo_protocol::TeamDescriptor team_descriptor(TeamState team) {
  kelvo_protocol::TeamDescriptor descriptor;
  descriptor.tasks = task_descriptors(team);
  descriptor.id = std::move(team.id);
  descriptor.lead_thread_id = std::move(team.lead_thread_id);
  descriptor.display_mode = team.display_mode;
  descriptor.members = std::move(team.members);
  return descriptor;
}

const TeamMemberDescriptor* find_member(const TeamState& team, std::string_view member_id) {
  auto found = std::find_if(team.members.begin(), team.members.end(),
                            [&](const TeamMemberDescriptor& member) { return member.id == member_id; });
  return found == team.members.end() ? nullptr : &*found;
}

std::string workspace_text(const kelvo_core::runtime::RuntimeConfig& config) {
  if (config.workspace) return config.workspace->string();
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::string() : here.string();
}

}  // namespace

JsonRpcError split_pane_unsupported_error(std::string_view method) {
  kelvo_base::Json data = kelvo_base::Json::object();
  data["supportedAlternative"] = "team/member/focus";
  return JsonRpcError{kelvo_protocol::rpc_code::kMethodNotFound,
                      std::string(method) +
                          " is only available inside a split-pane TUI backend; headless app-server clients should use "
                          "team/member/focus",
                      std::move(data)};
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_list(TeamListParams params) {
  std::vector<TeamState> found = co_await runtime_->list_teams();
  if (params.limit && found.size() > *params.limit) found.resize(static_cast<std::size_t>(*params.limit));
  kelvo_protocol::TeamListResult result;
  for (auto& team : found) result.data.push_back(team_descriptor(std::move(team)));
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_read(kelvo_protocol::TeamReadParams params) {
  if (auto error = check_team_id(params.team_id)) co_return std::move(*error);
  kelvo_protocol::TeamReadResult result;
  if (auto team = co_await runtime_->read_team(params.team_id)) {
    result.messages = team->mailbox;
    result.team = team_descriptor(std::move(*team));
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_start(TeamStartParams params) {
  if (params.lead_thread_id) {
    if (auto error = check_client_thread_id(*params.lead_thread_id)) co_return std::move(*error);
  }
  for (const auto& member : params.members) {
    if (auto error = check_member_name(member.name)) co_return std::move(*error);
  }
  std::optional<JsonRpcError> failure;
  TeamState team;
  try {
    std::vector<kelvo_core::runtime::agent_control::TeamMemberStart> members;
    for (const auto& wanted : params.members) members.push_back({wanted.name, wanted.model, wanted.model_provider});
    auto starting = kelvo_core::runtime::agent_control::start_team(
        *runtime_, std::move(members), params.lead_thread_id,
        params.display_mode.value_or(teams::AgentTeamDisplayMode::InProcess));
    team = co_await std::move(starting);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::TeamStartResult{team_descriptor(std::move(team))});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_cleanup(TeamCleanupParams params) {
  if (auto error = check_team_id(params.team_id)) co_return std::move(*error);
  auto& runtime = *runtime_;
  std::optional<TeamState> view = co_await runtime.read_team(params.team_id);
  if (!view) co_return result_of(kelvo_protocol::TeamCleanupResult{false});
  const bool running = std::any_of(view->members.begin(), view->members.end(), [](const TeamMemberDescriptor& m) {
    return m.status == TeamMemberStatus::Running;
  });
  if (!params.force && running) {
    co_return internal_error("team " + json_quoted(params.team_id) + " has active teammates; use forced cleanup");
  }
  if (params.force) {
    for (const auto& member : view->members) {
      if (member.role != TeamMemberRole::Teammate || member.status != TeamMemberStatus::Running) continue;
      auto turn = member.current_turn_id ? member.current_turn_id : runtime.active_turn_for_thread(member.thread_id);
      if (!turn) continue;
      try {
        co_await runtime.interrupt_turn(member.thread_id, *turn);
      } catch (const std::exception&) {
        // The clean-up goes on: the member's turn ends or is reported on its own.
      }
    }
  }
  std::optional<JsonRpcError> failure;
  bool cleaned = false;
  try {
    cleaned = co_await runtime.team_manager().remove(params.team_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (cleaned) {
    // The members' inherited turn contexts go with the team.
    runtime.forget_team_inherited_contexts(*view);
    de::TeamCleanupCompleted payload{params.team_id, params.force, kelvo_base::DateTime::now_utc()};
    auto event = thread_operations::event_from(EventKind::TeamCleanupCompleted, payload);
    co_await runtime.emit(std::move(event));
  }
  co_return result_of(kelvo_protocol::TeamCleanupResult{cleaned});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_member_focus(TeamMemberFocusParams params) {
  if (auto error = check_team_id(params.team_id)) co_return std::move(*error);
  auto team = co_await runtime_->read_team(params.team_id);
  if (!team) co_return invalid_params("unknown team " + json_quoted(params.team_id));
  if (!find_member(*team, params.member_id)) {
    co_return invalid_params("unknown team member " + json_quoted(params.member_id));
  }
  co_return result_of(kelvo_protocol::TeamMemberFocusResult{params.member_id});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_member_start(TeamMemberStartParams params) {
  if (auto error = check_team_id(params.team_id)) co_return std::move(*error);
  if (auto error = check_member_name(params.name)) co_return std::move(*error);
  auto& runtime = *runtime_;
  auto& manager = runtime.team_manager();
  std::optional<JsonRpcError> failure;
  TeamMemberDescriptor added;
  try {
    // Held from the checks to the write, so that what was checked still
    // holds when the member is added: a refused start creates no thread.
    auto operation = co_await runtime.team_operation_lock().lock();
    auto team = co_await runtime.read_team(params.team_id);
    if (!team) throw unknown_team(params.team_id);
    const std::string member_id = "member-" + std::to_string(team->members.size());
    const std::string agent_path = "/root/" + params.name;
    for (const auto& member : team->members) {
      if (member.id == member_id) throw kelvo_base::Error("team member id " + json_quoted(member_id) + " already exists");
      if (member.agent_path == agent_path) {
        throw kelvo_base::Error("agent path " + json_quoted(agent_path) + " already exists");
      }
    }
    const std::string lead_thread_id = team->lead_thread_id;
    auto lead_metadata = co_await runtime.load_thread_metadata(lead_thread_id);
    std::optional<std::string> lead_provider;
    std::optional<std::string> lead_model;
    if (auto mode = co_await runtime.selection_mode_for_thread(lead_thread_id)) {
      auto chosen = kelvo_api::inference_routing::concrete_selection(*mode);
      if (!chosen.provider.empty()) lead_provider = std::move(chosen.provider);
      if (!chosen.model_id.empty()) lead_model = std::move(chosen.model_id);
    }
    const auto policy_mode = co_await runtime.effective_policy_mode_for_thread(lead_thread_id);

    kelvo_core::threads::CreateThreadRequest request;
    if (lead_metadata) {
      request.workspace = lead_metadata->workspace;
      request.workspace_id = lead_metadata->workspace_id;
      request.tool_allowlist = lead_metadata->tool_allowlist;
      request.service_tier = lead_metadata->service_tier;
      request.developer_instructions = lead_metadata->developer_instructions;
    }
    if (kelvo_base::trim(request.workspace).empty()) request.workspace = workspace_text(runtime.config());
    request.title = params.name;
    request.provider = params.model_provider ? params.model_provider : lead_provider;
    request.model = params.model ? params.model : lead_model;
    auto metadata = co_await runtime.create_thread_with(std::move(request));
    if (const auto& store = runtime.thread_store()) {
      metadata.parent_thread_id = lead_thread_id;
      metadata = co_await store->update_thread_metadata(std::move(metadata));
    }

    TeamMemberDescriptor member;
    member.id = member_id;
    member.role = TeamMemberRole::Teammate;
    member.name = params.name;
    member.task_name = params.name;
    member.agent_path = agent_path;
    member.thread_id = metadata.thread_id;
    member.parent_thread_id = lead_thread_id;
    member.model_provider = params.model_provider ? params.model_provider : metadata.provider;
    member.model = params.model ? params.model : metadata.model;
    member.policy_mode = policy_mode;
    member.status = TeamMemberStatus::Idle;

    auto held = co_await manager.lock();
    auto stored = co_await manager.load_locked(held, params.team_id);
    if (!stored) throw unknown_team(params.team_id);
    stored->members.push_back(member);
    stored->updated_at = kelvo_base::DateTime::now_utc();
    co_await manager.persist(*stored);
    if (stored->members.empty()) throw kelvo_base::Error("team member was not added");
    added = stored->members.back();
    manager.cache_locked(held, std::move(*stored));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  de::TeamMemberStarted payload{params.team_id, added, kelvo_base::DateTime::now_utc()};
  auto event = thread_operations::event_from(EventKind::TeamMemberStarted, payload);
  co_await runtime.emit(std::move(event));
  co_return result_of(kelvo_protocol::TeamMemberStartResult{std::move(added)});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_member_message(TeamMemberMessageParams params) {
  if (auto error = check_team_id(params.team_id)) co_return std::move(*error);
  auto& runtime = *runtime_;
  auto& manager = runtime.team_manager();
  std::optional<JsonRpcError> failure;
  std::string turn_id;
  try {
    if (!co_await runtime.read_team(params.team_id)) throw unknown_team(params.team_id);
    auto operation = co_await runtime.team_operation_lock().lock();
    auto team = co_await runtime.read_team(params.team_id);
    if (!team) throw unknown_team(params.team_id);
    const TeamMemberDescriptor* found = find_member(*team, params.member_id);
    if (!found) throw unknown_member(params.member_id);
    const TeamMemberDescriptor member = *found;
    if (member.status == TeamMemberStatus::Closed) {
      throw kelvo_base::Error("subagent " + member.name + " is closed");
    }
    std::optional<std::string> sender;
    for (const auto& candidate : team->members) {
      if (candidate.thread_id == team->lead_thread_id) {
        sender = candidate.id;
        break;
      }
    }
    co_await manager.append_mailbox_message(params.team_id, sender, member.id,
                                            teams::TeamMailboxMessageKind::NewTask, params.text);

    if (auto active = runtime.active_turn_for_thread(member.thread_id)) {
      co_await runtime.deliver_pending_team_mailbox(params.team_id, member.id, member.thread_id, *active);
      turn_id = *active;
    } else {
      if (kelvo_core::runtime::team_lifecycle::is_codex_v2_team(*team)) {
        const auto busy = runtime.active_turn_thread_ids();
        std::size_t running = 0;
        for (const auto& other : team->members) {
          if (other.role == TeamMemberRole::Teammate && other.id != params.member_id && busy.contains(other.thread_id)) {
            ++running;
          }
        }
        if (running >= kCodexV2RunningTeammates) {
          throw kelvo_base::Error(
              "agent thread limit reached for this Codex V2 team: maximum 4 resident threads (the lead plus 3 "
              "running subagents)");
        }
      }
      auto metadata = co_await runtime.load_thread_metadata(member.thread_id);
      std::string workspace = metadata ? metadata->workspace : std::string();
      if (kelvo_base::trim(workspace).empty()) workspace = workspace_text(runtime.config());
      auto request = kelvo_core::runtime::StartTurnRequest::for_prompt(member.thread_id, params.text, workspace);
      request.instructions = kelvo_core::instructions::default_instructions();
      // A turn of this thread that is just finishing records its end under
      // the team-operations lock, and the start waits for that turn to go:
      // holding the lock into the start could wait forever.
      operation.unlock();
      turn_id = co_await runtime.start_turn(std::move(request));
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::TeamMemberMessageResult{std::move(turn_id)});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_member_interrupt(TeamMemberInterruptParams params) {
  if (auto error = check_team_id(params.team_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  kelvo_protocol::TeamMemberInterruptResult result;
  try {
    // The runtime stops the turn, records the member and announces the end.
    auto interrupting =
        kelvo_core::runtime::agent_control::interrupt_team_member(*runtime_, params.team_id, params.member_id);
    if (auto stopped = co_await std::move(interrupting)) {
      result.interrupted = true;
      result.turn_id = std::move(*stopped);
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_team_pane_focus() {
  co_return split_pane_unsupported_error("team/pane/focus");
}
kelvo_base::Task<MethodOutcome> AppServer::handle_team_pane_cleanup() {
  co_return split_pane_unsupported_error("team/pane/cleanup");
}

namespace team {
void register_methods(RpcRouter& router) {
  register_typed(router, "team/start", &AppServer::handle_team_start);
  register_typed(router, "team/list", &AppServer::handle_team_list);
  register_typed(router, "team/read", &AppServer::handle_team_read);
  register_typed(router, "team/member/start", &AppServer::handle_team_member_start);
  register_typed(router, "team/member/message", &AppServer::handle_team_member_message);
  register_typed(router, "team/member/interrupt", &AppServer::handle_team_member_interrupt);
  register_typed(router, "team/member/focus", &AppServer::handle_team_member_focus);
  register_typed(router, "team/cleanup", &AppServer::handle_team_cleanup);
  register_no_params(router, "team/pane/focus", &AppServer::handle_team_pane_focus);
  register_no_params(router, "team/pane/cleanup", &AppServer::handle_team_pane_cleanup);
}
}  // namespace team

}  // namespace kelvo_app_server
