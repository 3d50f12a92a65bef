// spawn_agent: a new team member below its caller, with a thread of its own
// (in the caller's workspace or an owned git worktree), started at once on
// its first task through the follow-up path.
#include <algorithm>
#include <iostream>
#include <variant>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/forks.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/agent_control_targets.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime::agent_control {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberRole;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_base::Task;

// The availability check and the creation of the fork both use this key, so the provider that was
// checked is the one that makes the worktree.
constexpr std::string_view kWorktreeProvider = "git-worktree";

// The arguments as the model sends them. The optional fields keep "not given" apart from a value,
// because an absent model, provider or effort is inherited from the caller.
struct SpawnAgentArgs {
  std::string task_name;
  std::string message;
  std::optional<std::string> agent_type;
  std::optional<std::string> model;
  std::optional<std::string> model_provider;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> fork_turns;
  std::optional<kelvo_api::forks::AgentWorkspaceIsolation> workspace_isolation;
};
// Unknown keys are refused, so a mistyped option such as a wrong name for fork_turns fails the
// call instead of silently giving the default.
constexpr auto json_record(kelvo_base::JsonTag<SpawnAgentArgs>) {
  using kelvo_base::field;
  using A = SpawnAgentArgs;
  return kelvo_base::record<A>("SpawnAgentArgs", field("task_name", &A::task_name), field("message", &A::message),
                               field("agent_type", &A::agent_type), field("model", &A::model),
                               field("model_provider", &A::model_provider),
                               field("reasoning_effort", &A::reasoning_effort), field("fork_turns", &A::fork_turns),
                               field("workspace_isolation", &A::workspace_isolation))
      .deny_unknown_fields();
}

// Makes a blank option count as not given: "  " becomes absent and " high " becomes "high". The
// trimmed text is copied into its own string before the old value is overwritten. Without this a
// blank model would override the inherited one in member_selection.
void blank_to_absent(std::optional<std::string>& text) {
  if (!text) return;
  std::string trimmed(kelvo_base::trim(*text));
  if (trimmed.empty()) {
    text.reset();
  } else {
    *text = std::move(trimmed);
  }
}

kelvo_base::Error unknown_team(std::string_view id) { return kelvo_base::Error("unknown team " + kelvo_base::debug_quote(id)); }
kelvo_base::Error unknown_member(std::string_view id) {
  return kelvo_base::Error("unknown team member " + kelvo_base::debug_quote(id));
}

// Returns a copy made under the shared lock, so the result stays usable after the registry
// changes. A turn with no entry gives nullopt, and the callers then fall back to stored thread
// metadata or defaults.
std::optional<InheritedTurnContext> inherited_context_of_turn(Runtime& runtime, std::string_view turn_id) {
  const TurnRegistry& turns = runtime.turn_registry();
  std::shared_lock lock(turns.inherited_mutex);
  const auto it = turns.inherited.find(turn_id);
  if (it == turns.inherited.end()) return std::nullopt;
  return it->second;
}

// The settled choice for a new member: unlike the request, no part is optional any more, and the
// effort has been validated against the provider and model.
struct MemberSelection {
  std::string provider;
  std::string model;
  std::string effort;
};

// Fills each gap in the request from the caller's own selection. Provider and model are filled
// separately, so a request that names just a model is paired with the caller's provider. Example:
// the caller runs model A at "high" and the request names model B; B gets "high" if it supports
// it, otherwise the effort the configuration gives for B.
Task<MemberSelection> member_selection(Runtime& runtime, const SpawnRequest& request) {
  auto stored = co_await runtime.selection_mode_for_thread(request.caller_thread_id);
  if (!stored) {
    throw kelvo_base::Error("cannot inherit model selection for subagent: parent thread " +
                            kelvo_base::debug_quote(request.caller_thread_id) +
                            " has no active or persisted model selection");
  }
  const auto inherited = kelvo_api::inference_routing::concrete_selection(*stored);
  const RuntimeConfig config = runtime.config();
  std::optional<std::string> inherited_effort =
      std::visit([](const auto& mode) { return mode.reasoning; }, *stored);
  // A caller without an effort of its own is treated as running at the one its model effectively
  // uses. An empty answer becomes "none", so the support test below has a concrete value to ask
  // about.
  if (!inherited_effort) {
    std::string effort = model_policy::effective_reasoning_for_model(config, inherited.provider, inherited.model_id);
    inherited_effort = effort.empty() ? std::string("none") : effort;
  }
  MemberSelection out;
  out.provider = request.model_provider.value_or(inherited.provider);
  out.model = request.model.value_or(inherited.model_id);
  // An effort the request asks for is either accepted or an error. It is not replaced by another,
  // whereas an inherited effort may give way to the configured one.
  if (request.reasoning_effort) {
    model_policy::validate_reasoning_effort(out.provider, out.model, *request.reasoning_effort);
    out.effort = *request.reasoning_effort;
  } else if (kelvo_api::catalog::model_supports_reasoning_effort(
                 kelvo_api::model_ref::ModelRef::kelvo(out.provider, out.model), *inherited_effort)) {
    out.effort = *inherited_effort;
  } else {
    out.effort = model_policy::effective_reasoning_for_model(config, out.provider, out.model);
  }
  // Covers the two branches that did not validate, so a member is not created with an effort its
  // model refuses.
  model_policy::validate_reasoning_effort(out.provider, out.model, out.effort);
  co_return out;
}

// Runs while the thread request is being built, before any thread or fork exists, so a refusal
// here leaves nothing to undo. A store is required because the fork's record lives in the thread
// metadata, and later removal finds the fork through it.
void check_worktree_preconditions(Runtime& runtime, const std::optional<kelvo_api::thread::ThreadMetadata>& caller,
                                  const RuntimeConfig& config) {
  if (!runtime.thread_store()) throw kelvo_base::Error("worktree isolation requires a durable thread store");
  // Remoteness can come from the caller's binding, from its destination or from the configuration;
  // any one of them is enough to refuse.
  if ((caller && (caller->runner_binding || caller->runner_destination)) || config.remote_runner_destination) {
    throw kelvo_base::Error(
        "worktree isolation requires a local workspace; remote runner inheritance cannot be silently changed");
  }
  // Throws the "is not installed (available: ...)" message.
  (void)runtime.fork_provider(kWorktreeProvider);
}

// Creates the fork, points the metadata at it, then stores the metadata. A fork whose record could
// not be stored would be unreachable for discard_failed_agent_workspace, so a failed store removes
// the fork right here. The metadata is taken by value, and the caller keeps its own copy for
// cleaning up.
Task<kelvo_api::thread::ThreadMetadata> isolate_agent_workspace(Runtime& runtime, std::string caller_thread_id,
                                                                kelvo_api::thread::ThreadMetadata metadata) {
  kelvo_api::forks::ForkRequest request;
  request.source_workspace = metadata.workspace;
  // The name is derived from the thread id, which ties the fork to its thread and keeps forks of
  // different members apart.
  request.name = "agent-" + metadata.thread_id;
  // Records the caller and the member thread with the fork. discard_failed_agent_workspace
  // compares the recorded owner with the member's thread before it deletes anything.
  request.ownership = kelvo_api::forks::ForkOwnership{caller_thread_id, metadata.thread_id};
  auto created = runtime.create_workspace_fork(std::string(kWorktreeProvider), std::move(request));
  kelvo_api::forks::WorkspaceFork fork = co_await std::move(created);
  metadata.workspace = fork.workspace;
  // These values describe the place copied from the caller. Left in, they would contradict the new
  // workspace path, so they are cleared together with it.
  metadata.workspace_id.reset();
  metadata.root_id.reset();
  metadata.runner_binding.reset();
  metadata.runner_destination.reset();
  // Appended to the instructions already present, which hold the member's identity. An absent text
  // counts as empty, so the notice is added in either case.
  metadata.developer_instructions =
      metadata.developer_instructions.value_or(std::string()) + "\n\nThis agent uses an isolated, Kelvo-owned Git worktree at " +
      fork.workspace +
      ". Execute coding tools in this workspace, not the parent's checkout. It starts at committed HEAD; uncommitted "
      "parent changes were not copied. Changes are not automatically merged or deleted when the agent exits.";
  metadata.workspace_fork = fork;
  // C++ does not allow co_await inside a catch block, so the error is kept here and the awaited
  // clean-up runs after the block. The same pattern returns in the other functions that undo work.
  std::exception_ptr failure;
  try {
    auto stored = runtime.thread_store()->update_thread_metadata(metadata);
    // Awaited inside the try block on purpose: returning the task itself would let a store failure
    // escape past the clean-up below.
    co_return co_await std::move(stored);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    auto removed = runtime.remove_workspace_fork(fork.provider_id, fork.id, fork.workspace);
    co_await std::move(removed);
  } catch (const std::exception& error) {
    // The caller hears of the store's failure below; the fork left on disk
    // is named here so that it can be found.
    std::cerr << "could not remove workspace fork " << fork.id << " after a failed spawn: "
              << kelvo_base::error_chain_text(error) << '\n';
  }
  // The store's error is the one reported, even when removing the fork failed as well.
  std::rethrow_exception(failure);
}

// For clean-up paths that already carry an error to report: a failure to archive is logged and
// swallowed so that it cannot replace that error. Without a durable store there is nothing to
// archive.
Task<void> archive_best_effort(Runtime& runtime, std::string thread_id) {
  if (!runtime.thread_store()) co_return;
  try {
    auto archived = runtime.thread_store()->archive_thread(thread_id);
    co_await std::move(archived);
  } catch (const std::exception& error) {
    std::cerr << "could not archive thread " << thread_id << ": " << kelvo_base::error_chain_text(error) << '\n';
  }
}

}  // namespace

// Deletes a member's own worktree and logs a failure instead of throwing, since callers are
// already handling another error. A member that shares its caller's workspace has no fork recorded
// and is left alone.
Task<void> discard_failed_agent_workspace(Runtime& runtime, std::string thread_id) {
  try {
    auto loaded = runtime.load_thread_metadata(thread_id);
    std::optional<kelvo_api::thread::ThreadMetadata> metadata = co_await std::move(loaded);
    if (!metadata || !metadata->workspace_fork) co_return;
    auto& fork = *metadata->workspace_fork;
    // Guards a fork that belongs to another thread: without a recorded owner, or with a different
    // one, nothing is deleted.
    if (!fork.ownership || fork.ownership->owner_thread_id != thread_id) co_return;
    auto removed = runtime.remove_workspace_fork(fork.provider_id, fork.id, fork.workspace);
    co_await std::move(removed);
    // Marked after the removal has succeeded. If removal throws, the stored status keeps its old
    // value and the record still names the fork left on disk.
    fork.status = kelvo_api::forks::ForkStatus::Removed;
    if (runtime.thread_store()) {
      auto stored = runtime.thread_store()->update_thread_metadata(std::move(*metadata));
      co_await std::move(stored);
    }
  } catch (const std::exception& error) {
    std::cerr << "could not remove the workspace fork of failed agent thread " << thread_id << ": "
              << kelvo_base::error_chain_text(error)
              << '\n';
  }
}

// Applies to teams already recognised as Codex V2 and also to other teams when the model about to
// run supports "ultra". For the rest it returns without counting.
void ensure_codex_v2_team_capacity(const Runtime& runtime, const TeamState& team, std::string_view member_id,
                                   const std::optional<kelvo_api::model_ref::ModelRef>& model) {
  if (!team_lifecycle::is_codex_v2_team(team)) {
    if (!model || !kelvo_api::catalog::model_supports_reasoning_effort(*model, "ultra")) return;
  }
  // What counts is a turn that is active now, not the stored member status, so idle or failed
  // members take up no place.
  const auto busy = runtime.active_turn_thread_ids();
  std::size_t running = 0;
  for (const auto& member : team.members) {
    // The member about to run is left out, so it does not count against itself. The lead is left
    // out by its role, as the limit of three covers subagents.
    if (member.role == TeamMemberRole::Teammate && member.id != member_id && busy.contains(member.thread_id)) ++running;
  }
  // With two others running the new one becomes the third and is let through; with three others
  // running it would be the fourth and is refused.
  if (running >= 3) {
    throw kelvo_base::Error(
        "agent thread limit reached for this Codex V2 team: maximum 4 resident threads (the lead plus 3 running "
        "subagents)");
  }
}

// The general limit, counted in the same way but applied to each team whatever its model. The
// Codex V2 check runs separately beside it, so the stricter of the two decides.
void ensure_team_running_capacity(const Runtime& runtime, const TeamState& team, std::string_view member_id) {
  const auto busy = runtime.active_turn_thread_ids();
  std::size_t running = 0;
  for (const auto& member : team.members) {
    if (member.role == TeamMemberRole::Teammate && member.id != member_id && busy.contains(member.thread_id)) ++running;
  }
  if (running >= kMaxRunningTeammates) {
    throw kelvo_base::Error("agent limit reached: at most " + std::to_string(kMaxRunningTeammates) +
                            " subagents of a team run at once; wait for one to finish (wait_agent) before starting "
                            "another");
  }
}

// Builds the whole team in a local value first: lead, then members with fresh threads, then
// storage, then events. Nothing is visible in the manager until the team is complete. A spawn
// calls it with no members and adds its own later; threads already created are not undone here if
// a later step throws.
Task<TeamState> start_team(Runtime& runtime, std::vector<TeamMemberStart> members,
                           std::optional<std::string> lead_thread_id, kelvo_api::teams::AgentTeamDisplayMode display,
                           teams::TeamWrite write) {
  const RuntimeConfig config = runtime.config();
  const std::string workspace = runtime.workspace().string();
  // An existing lead keeps the mode it runs in: a team the model starts
  // must not widen what its own thread may do.
  kelvo_api::policy_mode::PolicyMode team_mode = config.policy_mode;
  if (lead_thread_id) {
    auto reading = runtime.effective_policy_mode_for_thread(*lead_thread_id);
    team_mode = co_await std::move(reading);
  }
  // Without a lead a thread is created for one. Everything below can therefore rely on
  // lead_thread_id holding a value.
  if (!lead_thread_id) {
    threads::CreateThreadRequest request;
    request.workspace = workspace;
    request.title = "Team lead";
    auto created = runtime.create_thread_with(std::move(request));
    lead_thread_id = (co_await std::move(created)).thread_id;
  }
  std::optional<std::string> provider;
  std::optional<std::string> model;
  auto selection = runtime.selection_mode_for_thread(*lead_thread_id);
  if (auto mode = co_await std::move(selection)) {
    auto chosen = kelvo_api::inference_routing::concrete_selection(*mode);
    // An empty provider or model counts as unknown. Skipping it here lets the configured default
    // below fill the gap instead of recording an empty name.
    if (!chosen.provider.empty()) provider = std::move(chosen.provider);
    if (!chosen.model_id.empty()) model = std::move(chosen.model_id);
  }
  if (!provider) provider = config.provider;
  if (!model) model = config.model;
  TeamState team;
  team.id = kelvo_base::new_uuid_v4();
  team.lead_thread_id = *lead_thread_id;
  team.display_mode = display;
  TeamMemberDescriptor lead = teams::members::lead_member(*lead_thread_id, provider, model, team_mode);
  // A lead that starts the team from within a turn is recorded with that turn, so the stored
  // member matches what is running.
  if (auto turn = runtime.active_turn_for_thread(*lead_thread_id)) lead.current_turn_id = std::move(turn);
  team.members.push_back(std::move(lead));
  for (std::size_t i = 0; i < members.size(); ++i) {
    threads::CreateThreadRequest request;
    request.workspace = workspace;
    request.title = members[i].name;
    request.provider = members[i].model_provider;
    request.model = members[i].model;
    auto created = runtime.create_thread_with(std::move(request));
    const auto metadata = co_await std::move(created);
    TeamMemberDescriptor member;
    // Numbering starts at 1 because the lead already holds the first place in the list: with two
    // members the ids are member-1 and member-2. record_member continues the same scheme.
    member.id = "member-" + std::to_string(i + 1);
    member.role = TeamMemberRole::Teammate;
    member.name = members[i].name;
    member.thread_id = metadata.thread_id;
    // A member without a model of its own shows what its new thread was actually given, not an
    // empty field.
    member.model_provider = members[i].model_provider ? members[i].model_provider : metadata.provider;
    member.model = members[i].model ? members[i].model : metadata.model;
    member.policy_mode = team_mode;
    member.status = TeamMemberStatus::Idle;
    team.members.push_back(std::move(member));
  }
  team.created_at = kelvo_base::DateTime::now_utc();
  // Copied instead of read from the clock again, so a new team has two equal timestamps.
  team.updated_at = team.created_at;
  {
    auto& manager = runtime.team_manager();
    auto locking = manager.lock();
    auto lock = co_await std::move(locking);
    // A deferred team exists just in the manager's cache until something flushes it; whoever asks
    // for this has to flush or forget it later. Otherwise the file is written before the cache, so
    // a failed write leaves no cached team behind.
    if (write == teams::TeamWrite::Deferred) {
      manager.cache_unwritten_locked(lock, team);
    } else {
      auto persisted = manager.persist(team);
      co_await std::move(persisted);
      manager.cache_locked(lock, team);
    }
  }
  std::vector<kelvo_api::teams::TeamTaskDescriptor> tasks;
  // The event takes copies of the team's fields, because the team itself is still walked below and
  // returned. The task list is empty at this point.
  kelvo_api::events::domain_events::TeamStarted started{team.id, team.lead_thread_id, team.display_mode, team.members,
                                                        tasks, kelvo_base::DateTime::now_utc()};
  // Published after the manager's lock has been released and the team is known to it, so a
  // listener that asks for the team can find it.
  auto emitted = runtime.emit(kelvo_api::events::make_event<EventKind::TeamStarted>(std::move(started)));
  co_await std::move(emitted);
  for (const auto& member : team.members) {
    // The lead is announced by the team event alone; member events are for teammates and follow
    // that event.
    if (member.role != TeamMemberRole::Teammate) continue;
    kelvo_api::events::domain_events::TeamMemberStarted payload{team.id, member, kelvo_base::DateTime::now_utc()};
    auto announced = runtime.emit(kelvo_api::events::make_event<EventKind::TeamMemberStarted>(std::move(payload)));
    co_await std::move(announced);
  }
  co_return team;
}

namespace {

// Both limits on the team's running members, checked on the team in place
// (a copy of a team of many members costs more than the check). Nothing is
// checked for a team the manager does not hold: the change that follows
// reports it.
// Everything by value: the task starts after its caller's expression ends.
Task<void> ensure_capacity_in_place(Runtime& runtime, std::string team_id, std::string member_id,
                                    std::optional<kelvo_api::model_ref::ModelRef> model,
                                    std::function<void(const TeamState&)> also = {}) {
  // The callback captures the parameters by reference, which is sound because they live in this
  // coroutine's frame until the read has been awaited. Its exceptions are how a reached limit gets
  // to the caller.
  auto reading = runtime.team_manager().read(team_id, [&](const TeamState& team) {
    ensure_codex_v2_team_capacity(runtime, team, member_id, model);
    ensure_team_running_capacity(runtime, team, member_id);
    // The caller's extra check runs in the same read as the limits, so both see the same state of
    // the team. It is not reached when a limit has thrown.
    if (also) also(team);
  });
  co_await std::move(reading);
}

// Step 8 of a follow-up: a turn of the member's thread with an empty
// prompt; admission puts the member's pending mail into it.
Task<std::string> start_member_turn(Runtime& runtime, const std::string& team_id, const TeamMemberDescriptor& member) {
  std::optional<kelvo_api::model_ref::ModelRef> model;
  // A model reference needs both parts. With one missing, the Codex V2 limit is judged by the team
  // alone.
  if (member.model_provider && member.model) {
    model = kelvo_api::model_ref::ModelRef::kelvo(*member.model_provider, *member.model);
  }
  // Checked before anything is loaded or started. The member's own id is passed so that it is not
  // counted among the others.
  auto capacity = ensure_capacity_in_place(runtime, team_id, member.id, model);
  co_await std::move(capacity);
  auto loaded = runtime.load_thread_metadata(member.thread_id);
  const std::optional<kelvo_api::thread::ThreadMetadata> metadata = co_await std::move(loaded);
  const std::optional<InheritedTurnContext> inherited = runtime.member_inherited_context(member.thread_id);
  // The context inherited at spawn wins, then the workspace stored with the thread if it is not
  // blank, then the runtime's own. spawn_into_team puts the member's real workspace into that
  // context, so an isolated member stays in its worktree.
  std::string workspace = inherited                                             ? inherited->workspace
                          : metadata && !kelvo_base::trim(metadata->workspace).empty() ? metadata->workspace
                                                                                : runtime.workspace().string();
  // The prompt can be empty because the task was put in the mailbox beforehand. Starting a turn
  // here without pending mail would give the member nothing to work on.
  StartTurnRequest request = StartTurnRequest::for_prompt(member.thread_id, std::string(), std::move(workspace));
  request.provider = member.model_provider;
  request.model = member.model;
  // A spawned member keeps the instructions of the turn it came from. When no context is held for
  // the thread, the default instructions are used instead.
  if (inherited) {
    request.instructions.system = inherited->system;
    request.instructions.developer = inherited->developer;
    request.instructions.developer_context = inherited->developer_context;
    request.developer_context = inherited->request_developer_context;
  } else {
    request.instructions = kelvo_core::instructions::default_instructions();
  }
  auto started = runtime.start_turn(std::move(request));
  co_return co_await std::move(started);
}

}  // namespace

// Puts the task in the member's mailbox first and only then looks for a turn to take it in: a
// running one is steered, otherwise one is started. The team operation lock must be held by the
// caller. If no turn can be started the error is thrown, but the task has already been appended.
Task<std::string> followup_team_member_locked(Runtime& runtime, std::string task, std::string caller_thread_id,
                                              std::string team_id, std::string member_id, teams::TeamWrite task_write) {
  // The member and the sender are read in place: a copy of the team (with
  // its mailbox) per follow-up grows with the team.
  std::optional<TeamMemberDescriptor> found;
  std::optional<std::string> sender;
  const teams::TeamManager& manager = runtime.team_manager();
  auto reading = runtime.team_manager().read(team_id, [&](const TeamState& team) {
    if (const auto* it = manager.first_member_by(team, teams::MemberKey::Id, member_id)) found = *it;
    // The sender may stay empty when the caller's thread is not in the team. The mail is still
    // appended then, while send_message_tool refuses in that case.
    if (const auto* from = manager.first_member_by(team, teams::MemberKey::Thread, caller_thread_id)) sender = from->id;
  });
  if (!co_await std::move(reading)) throw unknown_team(team_id);
  if (!found) throw unknown_member(member_id);
  const TeamMemberDescriptor member = std::move(*found);
  // The runtime's view of a stored status never makes or unmakes "closed".
  if (member.status == TeamMemberStatus::Closed) throw kelvo_base::Error("subagent " + member.name + " is closed");
  // Done before the look-up of the running turn, as both ways below read the task from the
  // mailbox. With a deferred write it is held in memory until the team is flushed.
  auto appended = runtime.team_manager().append_mailbox_message_in_place(
      team_id, sender, member.id, kelvo_api::teams::TeamMailboxMessageKind::NewTask, std::move(task), task_write);
  co_await std::move(appended);
  // A running turn takes the task in at its next round; one already past its
  // last round gives the task back when it ends and its end starts the next
  // turn (resume_member_with_pending_tasks). So a follow-up never has to
  // wait for a finishing turn, which needs the team operation lock we hold.
  // A turn that ends between the look-up and the steer gives the steer an
  // error; the look-up is then repeated.
  for (int attempt = 0;; ++attempt) {
    const std::optional<std::string> active = runtime.active_turn_for_thread(member.thread_id);
    // No running turn, either from the start or because it ended after a failed delivery: leave
    // the loop and start one.
    if (!active) break;
    std::exception_ptr failure;
    try {
      auto delivered = runtime.deliver_pending_team_mailbox(team_id, member.id, member.thread_id, *active);
      co_await std::move(delivered);
    } catch (...) {
      failure = std::current_exception();
    }
    // The task went into a turn that was already there, so its id is the answer and no second turn
    // is started.
    if (!failure) co_return *active;
    // At most three deliveries are tried (attempts 0, 1 and 2). If the same turn is still active,
    // the failure was not caused by its ending and is passed on. Example: turn T1 ends during the
    // delivery, the look-up now differs from T1, and the next pass finds either a newer turn or
    // none.
    if (attempt >= 2 || runtime.active_turn_for_thread(member.thread_id) == active) std::rethrow_exception(failure);
  }
  auto starting = start_member_turn(runtime, team_id, member);
  co_return co_await std::move(starting);
}

// Called at the end of a member's turn to start another one if tasks are still waiting, and gives
// nullopt if not. Mail listed in started_with does not count as waiting, so a turn that failed to
// use it does not start the next one over and over.
Task<std::optional<std::string>> resume_member_with_pending_tasks(Runtime& runtime, std::string team_id,
                                                                  std::string member_id,
                                                                  std::vector<std::string> started_with) {
  const auto& manager = runtime.team_manager();
  // Shared by both looks below so that they apply the same rule: an undelivered new task, not
  // reserved, and not in started_with. Plain messages do not count, so mail from send_message
  // alone does not start a turn.
  const auto pending_for = [&](const TeamState& team, const TeamMemberDescriptor& member) {
    const std::vector<std::size_t> undelivered = manager.undelivered_mail_to(team, member.id);
    return std::any_of(undelivered.begin(), undelivered.end(), [&](std::size_t at) {
      const auto& message = team.mailbox[at];
      return message.kind == kelvo_api::teams::TeamMailboxMessageKind::NewTask && !manager.reservation_of(message.id) &&
             std::find(started_with.begin(), started_with.end(), message.id) == started_with.end();
    });
  };
  // Every member's turn ends here and most have no task waiting: that is
  // looked up in place, and the team copied only for a turn to start.
  bool waiting = false;
  auto looking = runtime.team_manager().read(team_id, [&](const TeamState& team) {
    const TeamMemberDescriptor* it = manager.first_member_by(team, teams::MemberKey::Id, member_id);
    // A missing or closed member counts as having nothing waiting, and the mailbox is not searched
    // for it.
    waiting = it != nullptr && it->status != TeamMemberStatus::Closed && pending_for(team, *it);
  });
  co_await std::move(looking);
  if (!waiting) co_return std::nullopt;
  auto reading = runtime.read_team(team_id);
  std::optional<TeamState> team = co_await std::move(reading);
  if (!team) co_return std::nullopt;
  const auto it = std::find_if(team->members.begin(), team->members.end(),
                               [&](const TeamMemberDescriptor& m) { return m.id == member_id; });
  // Everything is tested again on the copy, because the team can change while this coroutine is
  // suspended between the two reads. A member closed in that gap must not be started.
  if (it == team->members.end() || it->status == TeamMemberStatus::Closed) co_return std::nullopt;
  const TeamMemberDescriptor member = *it;
  const bool pending = pending_for(*team, member);
  // A turn that runs already takes the mail in (or its own end comes here).
  if (!pending || runtime.active_turn_for_thread(member.thread_id)) co_return std::nullopt;
  auto starting = start_member_turn(runtime, team_id, member);
  co_return co_await std::move(starting);
}

namespace {

// D. to G. of a spawn, for the caller's team.
Task<teams::TeamMemberRef> spawn_into_team(Runtime& runtime, const SpawnRequest& request,
                                           const MemberSelection& selection, const std::string& team_id,
                                           const std::string& parent_path, const std::string& child_path);

}  // namespace

// Settles model and path first, creates a team if the caller has none, then lets spawn_into_team
// make the thread and the record. The caller must hold the team operation lock. The new member is
// idle on return; its first turn comes from a separate follow-up.
Task<teams::TeamMemberRef> spawn_team_member_for_caller_locked(Runtime& runtime, SpawnRequest request) {
  // A. and B.: the member's model and effort.
  auto choosing = member_selection(runtime, request);
  const MemberSelection selection = co_await std::move(choosing);

  // C.: the caller's team and the member's path, looked up in the teams in
  // place (the first in list order that the caller leads or belongs to).
  std::optional<std::string> team_id;
  bool caller_in_team = false;
  // The path used for a caller without one of its own, such as the lead of a team not yet started.
  std::string parent_path = "/root";
  const teams::TeamManager& manager = runtime.team_manager();
  auto looking = runtime.team_manager().read_all([&](const std::vector<const TeamState*>& teams) {
    for (const TeamState* candidate : teams) {
      const TeamMemberDescriptor* caller =
          manager.first_member_by(*candidate, teams::MemberKey::Thread, request.caller_thread_id);
      // A team matches if the caller leads it or is listed in it. The search stops at the first
      // match, so a caller in two teams spawns into the earlier one.
      if (candidate->lead_thread_id != request.caller_thread_id && caller == nullptr) continue;
      team_id = candidate->id;
      caller_in_team = caller != nullptr;
      if (caller && caller->agent_path) parent_path = *caller->agent_path;
      break;
    }
  });
  co_await std::move(looking);
  // The caller leads the team but is not in its member list. Such a team is refused, as the new
  // member's parent would have no record in it.
  if (team_id && !caller_in_team) {
    throw kelvo_base::Error("caller is not a member of team " + kelvo_base::debug_quote(*team_id));
  }
  std::string_view parent_trimmed = parent_path;
  while (!parent_trimmed.empty() && parent_trimmed.back() == '/') parent_trimmed.remove_suffix(1);
  // Trailing slashes were cut so the join gives exactly one: "/root/docs/" with the task "lint"
  // becomes "/root/docs/lint".
  const std::string child_path =
      std::string(parent_trimmed) + "/" + std::string(kelvo_base::trim(request.task_name));
  // Path and depth are judged before a team is started, so a refused name or a too deep nesting
  // leaves no new team behind.
  const auto depth = canonical_agent_depth(child_path);
  if (!depth) throw kelvo_base::Error("spawned agent path is not canonical: " + kelvo_base::debug_quote(child_path));
  if (*depth > kMaxAgentDepth) {
    throw kelvo_base::Error("agent nesting depth limit reached: maximum " + std::to_string(kMaxAgentDepth) +
                            " levels below /root");
  }
  if (!team_id) {
    // The new team has the caller as its lead and no other members yet. It uses the request's
    // write mode, so a deferred spawn does not write the file here.
    auto starting = start_team(runtime, {}, request.caller_thread_id, kelvo_api::teams::AgentTeamDisplayMode::InProcess,
                               request.team_write);
    team_id = (co_await std::move(starting)).id;
  }
  // The exception is held because the deferred team has to be flushed with co_await before it can
  // be passed on, which a catch block does not permit.
  std::exception_ptr failure;
  try {
    auto spawning = spawn_into_team(runtime, request, selection, *team_id, parent_path, child_path);
    co_return co_await std::move(spawning);
  } catch (...) {
    failure = std::current_exception();
  }
  // What a spawn writing at once would have written stays (a team started
  // here, a member recorded before a later step failed).
  if (request.team_write == teams::TeamWrite::Deferred) {
    std::exception_ptr unwritten;
    try {
      auto flushing = runtime.team_manager().flush(*team_id);
      co_await std::move(flushing);
    } catch (...) {
      unwritten = std::current_exception();
    }
    // State that cannot be written is dropped from memory, so the manager does not go on showing
    // something the file lacks. The flush error is not reported; the spawn's own error is.
    if (unwritten) {
      auto forgetting = runtime.team_manager().forget_unwritten(*team_id);
      co_await std::move(forgetting);
    }
  }
  std::rethrow_exception(failure);
}

namespace {

// D. and E.: how the member thread is created: where its caller (or the
// caller's turn) works, the caller's settings, and the caller's
// instructions with the member's own identity. Throws when a worktree is
// asked for and cannot be made.
threads::CreateThreadRequest member_thread_request(Runtime& runtime, const SpawnRequest& request,
                                                   const MemberSelection& selection,
                                                   const std::optional<InheritedTurnContext>& inherited,
                                                   const std::optional<kelvo_api::thread::ThreadMetadata>& caller,
                                                   const std::string& parent_path, const std::string& child_path) {
  // The caller's running turn is the best source of where it works, then its stored metadata, then
  // the runtime's workspace. For a worktree this is the source that gets forked.
  const std::string workspace = inherited ? inherited->workspace
                                : caller  ? caller->workspace
                                          : runtime.workspace().string();
  if (request.worktree) check_worktree_preconditions(runtime, caller, runtime.config());
  std::string base;
  if (caller && caller->developer_instructions) {
    // The caller may itself be a subagent. Its identity text is cut out first, otherwise the
    // member would read two identities with two different paths.
    base = without_subagent_identity_instructions(*caller->developer_instructions);
  }
  const std::string identity =
      subagent_developer_instructions(child_path, parent_path, request.agent_type, request.worktree);
  // With nothing inherited the identity stands alone; the blank line is added just between two
  // real parts.
  std::string developer = base.empty() ? identity : base + "\n\n" + identity;

  threads::CreateThreadRequest create;
  create.title = request.task_name;
  create.workspace = workspace;
  create.provider = selection.provider;
  create.model = selection.model;
  // Stored as a manual choice with the effort included, so the member's selection is fixed at
  // spawn and is what its own subagents inherit from later.
  create.selection_mode =
      kelvo_api::inference_routing::model_selection_mode::Manual{selection.provider, selection.model, selection.effort};
  create.developer_instructions = std::move(developer);
  // Without stored metadata for the caller these settings stay at their defaults. The copied
  // workspace ids are cleared again if the member gets its own worktree.
  if (caller) {
    create.service_tier = caller->service_tier;
    create.workspace_id = caller->workspace_id;
    create.root_id = caller->root_id;
    create.tool_allowlist = caller->tool_allowlist;
    create.external_tools = caller->external_tools;
  }
  return create;
}

// The created member thread tied to its caller: its parent, its runner and
// its own worktree (or the stored metadata). A thread that cannot be tied
// is archived and the error rethrown.
Task<kelvo_api::thread::ThreadMetadata> bind_member_thread(
    Runtime& runtime, const SpawnRequest& request, const std::optional<kelvo_api::thread::ThreadMetadata>& caller,
    kelvo_api::thread::ThreadMetadata metadata) {
  // Set before either way of storing below, so the parent link is saved with a shared workspace as
  // well as with a worktree.
  metadata.parent_thread_id = request.caller_thread_id;
  // The member works where its caller works: on the caller's runner, in
  // the caller's runner workspace.
  if (caller && caller->runner_binding) {
    metadata.runner_binding = caller->runner_binding;
    metadata.runner_destination = caller->runner_binding->destination;
  }
  // With no store there is nowhere to save the changes, so they travel in the returned value
  // alone. A worktree cannot come this way, because the earlier precondition demands a store.
  if (!request.worktree && !runtime.thread_store()) co_return metadata;
  std::exception_ptr failure;
  try {
    if (request.worktree) {
      // Passes a copy of the metadata, and the result is assigned after success. If this throws,
      // metadata still holds the thread id that the archiving below needs.
      auto isolating = isolate_agent_workspace(runtime, request.caller_thread_id, metadata);
      metadata = co_await std::move(isolating);
    } else {
      auto storing = runtime.thread_store()->update_thread_metadata(metadata);
      metadata = co_await std::move(storing);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The worktree needs no removal here: isolate_agent_workspace removes its own fork when it
  // fails, which leaves the thread to be archived.
  if (failure) {
    auto archiving = archive_best_effort(runtime, metadata.thread_id);
    co_await std::move(archiving);
    std::rethrow_exception(failure);
  }
  co_return metadata;
}

// F. and G.: the member thread's inherited history, then the member's
// record in the team (`member` is what was recorded; `members` is how many
// the team held before). A member that cannot be recorded loses its
// workspace and thread and the error is rethrown.
Task<void> record_member(Runtime& runtime, const SpawnRequest& request, const std::string& team_id,
                         std::size_t members, const kelvo_api::thread::ThreadMetadata& metadata,
                         const std::string& child_path, TeamMemberDescriptor& member) {
  std::exception_ptr failure;
  try {
    // History goes in before the member is recorded, so a member found in the team already has
    // what it should inherit. A failure here is undone like a failed record.
    auto seeding = seed_agent_thread_history(runtime, request.caller_thread_id, metadata.thread_id, request.fork_turns);
    co_await std::move(seeding);
    auto policy = runtime.effective_policy_mode_for_thread(request.caller_thread_id);
    // The mode the caller effectively runs in, not the configured one, so a spawned member does
    // not start with wider permissions than its caller.
    member.policy_mode = co_await std::move(policy);
    // The count before the addition includes the lead, so the first member of a fresh team, where
    // the count is 1, becomes member-1.
    member.id = "member-" + std::to_string(members);
    member.role = TeamMemberRole::Teammate;
    // The type is a label added to the name: task "lint" with type "reviewer" shows as
    // "lint:reviewer". The path is built from the task name alone.
    member.name = request.agent_type ? request.task_name + ":" + *request.agent_type : request.task_name;
    member.task_name = request.task_name;
    member.agent_path = child_path;
    member.thread_id = metadata.thread_id;
    member.parent_thread_id = request.caller_thread_id;
    // Taken from the created thread instead of the request, so the record names what the thread
    // really uses.
    member.model_provider = metadata.provider;
    member.model = metadata.model;
    member.status = TeamMemberStatus::Idle;
    auto adding = runtime.team_manager().add_member_in_place(team_id, member, request.team_write);
    co_await std::move(adding);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The fork is removed first, while the thread is still in normal use, because that step loads
    // and updates the thread's metadata. Archiving comes after it.
    auto discarding = discard_failed_agent_workspace(runtime, metadata.thread_id);
    co_await std::move(discarding);
    // A member thread in no team would only clutter the thread list.
    auto archiving = archive_best_effort(runtime, metadata.thread_id);
    co_await std::move(archiving);
    std::rethrow_exception(failure);
  }
}

// Checks the team, creates the thread, binds it, records it and announces it, in that order. Each
// later step cleans up what it knows of when it fails, so this function has no clean-up of its
// own. References are enough, as the caller awaits the task while its own values live.
Task<teams::TeamMemberRef> spawn_into_team(Runtime& runtime, const SpawnRequest& request,
                                           const MemberSelection& selection, const std::string& team_id,
                                           const std::string& parent_path, const std::string& child_path) {
  // Filled by the callback below from the same read as the checks, and later used for the member's
  // id. It stays 0 when the manager does not hold the team, a case that adding the member then
  // reports.
  std::size_t members = 0;
  // The placeholder id stands for a member that does not exist yet. It matches none of the ids
  // given here, so every running teammate is counted.
  auto capacity = ensure_capacity_in_place(
      runtime, team_id, "__new_agent__", kelvo_api::model_ref::ModelRef::kelvo(selection.provider, selection.model),
      [&](const TeamState& team) {
        // Paths identify agents within a team, so a second one with the same path is refused
        // before a thread is made. Members without a path do not match.
        if (std::any_of(team.members.begin(), team.members.end(),
                        [&](const TeamMemberDescriptor& m) { return m.agent_path == child_path; })) {
          throw kelvo_base::Error("agent path " + kelvo_base::debug_quote(child_path) +
                                  " already exists; send a follow-up to that agent or choose another task_name");
        }
        members = team.members.size();
      });
  co_await std::move(capacity);

  // D.: what the member thread inherits.
  const std::optional<InheritedTurnContext> inherited = inherited_context_of_turn(runtime, request.caller_turn_id);
  auto loading = runtime.load_thread_metadata(request.caller_thread_id);
  const std::optional<kelvo_api::thread::ThreadMetadata> caller = co_await std::move(loading);

  // E.: the member thread.
  threads::CreateThreadRequest create =
      member_thread_request(runtime, request, selection, inherited, caller, parent_path, child_path);
  auto creating = runtime.create_thread_with(std::move(create));
  kelvo_api::thread::ThreadMetadata created = co_await std::move(creating);
  auto binding = bind_member_thread(runtime, request, caller, std::move(created));
  const kelvo_api::thread::ThreadMetadata metadata = co_await std::move(binding);

  // F. and G.: the inherited history, then the team record.
  TeamMemberDescriptor member;
  // The member is filled in by reference. It is complete once this has been awaited without an
  // exception, and both the event and the result use it from here on.
  auto recording = record_member(runtime, request, team_id, members, metadata, child_path, member);
  co_await std::move(recording);
  if (inherited) {
    InheritedTurnContext context = *inherited;
    // The context is copied from the caller's turn and still names the caller's workspace.
    // start_member_turn prefers this context to the stored metadata, so without the change an
    // isolated member would run in its parent's checkout.
    context.workspace = metadata.workspace;
    runtime.set_member_inherited_context(metadata.thread_id, std::move(context));
  }
  // Sent after the record and the context are in place. The event takes a copy, because the member
  // is moved into the result afterwards.
  kelvo_api::events::domain_events::TeamMemberStarted started{team_id, member, kelvo_base::DateTime::now_utc()};
  auto emitted = runtime.emit(kelvo_api::events::make_event<EventKind::TeamMemberStarted>(std::move(started)));
  co_await std::move(emitted);
  co_return teams::TeamMemberRef{team_id, std::move(member)};
}

// The spawn a call's arguments ask for (the caller's ids not yet set) and
// the member's first task, or the answer that refuses the arguments.
struct SpawnCall {
  // The caller's thread and turn ids are filled in by spawn_agent_tool; the request must not be
  // used for a spawn before that.
  SpawnRequest request;
  // Kept apart from the request, since creating the member does not use it; it is sent by the
  // follow-up afterwards.
  std::string message;
};

// Pure checking and conversion, without access to the runtime, so a refusal has no side effects
// and needs no lock. Provider, model and effort are not checked for validity here;
// member_selection does that.
std::variant<SpawnCall, kelvo_api::tools::ToolResult> read_spawn_call(const kelvo_api::tools::ToolCall& call,
                                                                      const kelvo_base::Json& arguments) {
  SpawnAgentArgs args;
  try {
    args = kelvo_base::from_json<SpawnAgentArgs>(arguments);
  } catch (const std::exception& error) {
    return control_error(call, "invalid_arguments", error.what());
  }
  SpawnRequest request;
  // The normalised name becomes the last part of the agent's path, so it is settled here before
  // anything is built from it.
  std::optional<std::string> task_name = normalize_task_name(args.task_name);
  if (!task_name) return control_error(call, "invalid_arguments", "task_name must not be blank");
  if (kelvo_base::trim(args.message).empty()) {
    return control_error(call, "invalid_arguments", "message must not be blank");
  }
  request.task_name = std::move(*task_name);
  // The four options are cleaned before the full-history test below. A model of " " then counts as
  // absent and does not make that test refuse the call.
  blank_to_absent(args.agent_type);
  blank_to_absent(args.model);
  blank_to_absent(args.model_provider);
  blank_to_absent(args.reasoning_effort);
  try {
    request.fork_turns = normalize_fork_turns(args.fork_turns);
  } catch (const std::exception& error) {
    return control_error(call, "invalid_arguments", error.what());
  }
  // Compared after normalising. Full history goes with the parent's model settings, so naming any
  // one of the three is an error the model can correct; agent_type is not among them.
  if (request.fork_turns == "all" && (args.model || args.model_provider || args.reasoning_effort)) {
    return control_error(
        call, "invalid_arguments",
        "Full-history forks inherit the parent model, provider, and reasoning effort. Omit model, model_provider, "
        "and reasoning_effort, or use fork_turns `none` or a positive integer. agent_type is only a collaboration "
        "label and is allowed with full history.");
  }
  request.agent_type = std::move(args.agent_type);
  request.model = std::move(args.model);
  request.model_provider = std::move(args.model_provider);
  request.reasoning_effort = std::move(args.reasoning_effort);
  // An isolation that was not given compares unequal, so sharing the caller's workspace is the
  // default.
  request.worktree = args.workspace_isolation == kelvo_api::forks::AgentWorkspaceIsolation::Worktree;
  // The team file is written once for the whole spawn, by the start of the
  // member's first turn (or by the flush below): every write is an fsync of
  // the file and its folder.
  request.team_write = teams::TeamWrite::Deferred;
  return SpawnCall{std::move(request), std::move(args.message)};
}

// A recorded member whose first turn did not start: its workspace goes, it
// is marked failed and its end is published.
Task<void> fail_member_start(Runtime& runtime, const teams::TeamMemberRef& spawned, const std::string& start_error) {
  const TeamMemberDescriptor& member = spawned.member;
  // Comes first and does not throw ordinary errors, so the worktree is dealt with even if the
  // record below cannot be updated.
  auto discarding = discard_failed_agent_workspace(runtime, member.thread_id);
  co_await std::move(discarding);
  try {
    auto updating = runtime.team_manager().update_member_in_place(spawned.team_id, member.id, [&](TeamMemberDescriptor& m) {
      // The current turn is cleared along with the status, so a failed member does not appear to
      // be running. The change is made in the manager's own record, not in the copy held by
      // spawned.
      m.status = TeamMemberStatus::Failed;
      m.current_turn_id.reset();
      m.terminal_error = start_error;
    });
    co_await std::move(updating);
  } catch (const std::exception&) {
    // The member's end is published below whatever its stored status;
    // a member the manager no longer holds has nothing to update.
  }
  // Closes the started event sent by spawn_into_team: a listener that saw the member begin also
  // learns that it ended, and why.
  kelvo_api::events::domain_events::TeamMemberCompleted completed;
  completed.team_id = spawned.team_id;
  completed.member_id = member.id;
  completed.member_thread_id = member.thread_id;
  completed.status = TeamMemberStatus::Failed;
  completed.error = start_error;
  completed.timestamp = kelvo_base::DateTime::now_utc();
  auto emitted = runtime.emit(kelvo_api::events::make_event<EventKind::TeamMemberCompleted>(std::move(completed)));
  co_await std::move(emitted);
}

// Durable before the answer: the member's record, with its task (and a team
// started for it), is in the team file. When the file cannot be written the
// spawn is undone and `failure`, if still empty, says why.
Task<void> keep_spawn_durable(Runtime& runtime, const teams::TeamMemberRef& spawned, const std::string& turn_id,
                              std::string& failure) {
  const TeamMemberDescriptor& member = spawned.member;
  std::string unrecorded;
  try {
    // Writes everything deferred so far in one go: a newly started team, the member, its task and,
    // after a failed start, the failed status.
    auto flushing = runtime.team_manager().flush(spawned.team_id);
    co_await std::move(flushing);
  } catch (const std::exception& error) {
    unrecorded = error.what();
  }
  if (unrecorded.empty()) co_return;
  // Nothing of the spawn reached the file: undone like a member that could
  // not be recorded.
  if (!turn_id.empty()) {
    // The turn is stopped before the member's record is dropped, so it does not go on working for
    // a member the team no longer knows. An empty id means the start failed and nothing runs.
    auto stopping = runtime.interrupt_turn(member.thread_id, turn_id);
    co_await std::move(stopping);
  }
  // Drops what could not be written, so the manager stops showing a member that would be gone
  // after a restart.
  auto forgetting = runtime.team_manager().forget_unwritten(spawned.team_id);
  co_await std::move(forgetting);
  // An empty failure means the turn had started and the worktree still exists. Otherwise
  // fail_member_start has already removed it, and the first error stays the one reported.
  if (failure.empty()) {
    auto discarding = discard_failed_agent_workspace(runtime, member.thread_id);
    co_await std::move(discarding);
    failure = std::move(unrecorded);
  }
  // Done in both cases, because the thread now belongs to no recorded member. The workspace was
  // handled before it, as its removal still uses the thread's metadata.
  auto archiving = archive_best_effort(runtime, member.thread_id);
  co_await std::move(archiving);
}

// The answer to a spawn: the new member, its running turn and its workspace.
Task<kelvo_api::tools::ToolResult> spawned_answer(Runtime& runtime, const kelvo_api::tools::ToolCall& call,
                                                  const teams::TeamMemberRef& spawned, const SpawnRequest& request,
                                                  const std::string& turn_id) {
  // This is the member as recorded at spawn, before its turn began. Its stored status is therefore
  // out of date, and the answer sets "running" itself.
  const TeamMemberDescriptor& member = spawned.member;
  kelvo_base::Json workspace(nullptr);
  kelvo_base::Json workspace_fork(nullptr);
  // Both workspace values stay null without a store, without metadata, or when loading fails. They
  // are read again here because isolation may have changed the workspace.
  if (runtime.thread_store()) {
    try {
      auto loading = runtime.load_thread_metadata(member.thread_id);
      if (auto metadata = co_await std::move(loading)) {
        workspace = metadata->workspace;
        if (metadata->workspace_fork) workspace_fork = kelvo_base::to_json(*metadata->workspace_fork);
      }
    } catch (const std::exception&) {
      // The answer then shows no workspace: it describes, it decides nothing.
    }
  }
  // The full path is preferred to the bare name, so the answer gives the model a name that is
  // distinct within the team, such as "/root/docs/lint".
  const std::string task_name_out = member.agent_path ? *member.agent_path : request.task_name;
  kelvo_base::Json value = kelvo_base::Json::object();
  value["team_id"] = spawned.team_id;
  value["member_id"] = member.id;
  value["thread_id"] = member.thread_id;
  value["task_name"] = task_name_out;
  value["turn_id"] = turn_id;
  value["workspace"] = std::move(workspace);
  value["workspace_fork"] = std::move(workspace_fork);
  value["status"] = "running";
  co_return control_ok(call, "spawned subagent " + task_name_out + " (thread " + member.thread_id + ")",
                       std::move(value));
}

}  // namespace

// Three steps under one lock: record the member, start its first turn, make the result durable.
// Arguments are checked before the lock is taken and the answer is built after it is released. A
// failure in any step becomes one spawn_failed result whose text is the first error that occurred.
Task<kelvo_api::tools::ToolResult> spawn_agent_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                    std::string caller_thread_id, std::string caller_turn_id,
                                                    kelvo_base::Json arguments) {
  std::variant<SpawnCall, kelvo_api::tools::ToolResult> read = read_spawn_call(call, arguments);
  if (auto* refused = std::get_if<kelvo_api::tools::ToolResult>(&read)) co_return std::move(*refused);
  // A reference into the variant above, which lives in this coroutine's frame, so spawn and
  // request stay valid to the end.
  SpawnCall& spawn = std::get<SpawnCall>(read);
  SpawnRequest& request = spawn.request;
  request.caller_thread_id = std::move(caller_thread_id);
  request.caller_turn_id = std::move(caller_turn_id);

  std::string failure;
  teams::TeamMemberRef spawned;
  std::string turn_id;
  {
    // Both functions whose names end in locked rely on this lock. Holding it across all steps
    // keeps the capacity check and the start together, so another spawn that takes the lock cannot
    // use up the same free place in between.
    auto locking = runtime.team_operation_lock().lock();
    auto operation = co_await std::move(locking);
    try {
      // The request is passed as a copy, since the caller's thread id and the task name are needed
      // again further down.
      auto spawning = spawn_team_member_for_caller_locked(runtime, request);
      spawned = co_await std::move(spawning);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // When the spawn itself failed it has already undone or flushed its own work, so the start and
    // the final flush are skipped.
    if (failure.empty()) {
      std::string start_error;
      try {
        // The first task goes the same way as a later follow-up, with the caller as its sender.
        // The write is deferred like the spawn's, so that one flush covers both.
        auto following = followup_team_member_locked(runtime, spawn.message, request.caller_thread_id,
                                                     spawned.team_id, spawned.member.id, teams::TeamWrite::Deferred);
        turn_id = co_await std::move(following);
      } catch (const std::exception& error) {
        start_error = error.what();
      }
      // The error text decides whether the member is marked failed. That happens before the flush,
      // so the file receives the failed state and not an idle member without a turn.
      if (!start_error.empty()) {
        auto failing = fail_member_start(runtime, spawned, start_error);
        co_await std::move(failing);
        failure = std::move(start_error);
      }
      // Runs after a failed start too, because the member was recorded either way. It may set
      // failure itself, which turns a started spawn into an error when the file cannot be written.
      auto keeping = keep_spawn_durable(runtime, spawned, turn_id, failure);
      co_await std::move(keeping);
    }
  }
  if (!failure.empty()) co_return control_error(call, "spawn_failed", std::move(failure));
  auto answering = spawned_answer(runtime, call, spawned, request, turn_id);
  co_return co_await std::move(answering);
}

}  // namespace kelvo_core::runtime::agent_control
