// agent_message_board: the caller's team board. Queries read a copy of the
// team and take no lock; changes run under the team operation lock, are
// saved with their notices in one write, and the notices are then handed to
// the running turns of their recipients.
#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/agent_control_targets.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/teams/message_board.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime::agent_control {

namespace {

namespace board = teams::message_board;
using kelvo_api::teams::TeamState;
using kelvo_base::Json;
using kelvo_base::Task;

// Works on an already decoded action and returns the JSON the tool reports; refusals leave as
// exceptions, which message_board_tool turns into an error envelope. A read accepts a caller
// without a team, since the empty optional is passed on as it is, while a change first makes sure
// there is a team to change.
Task<Json> apply_message_board_action(Runtime& runtime, std::string caller_thread_id, board::BoardAction action) {
  if (board::is_read_only(action)) {
    runtime.ensure_execution_authority();
    // The board never reads the mailbox, most of a team: it is not copied.
    auto reading = caller_first_team_without_mail(runtime, caller_thread_id);
    const std::optional<TeamState> team = co_await std::move(reading);
    co_return board::read_board_action(action, team, caller_thread_id);
  }
  // The lock stays held in this coroutine's frame until it returns, so finding or starting the
  // team, resolving targets, the write and the deliveries form one unit. Two first changes from
  // the same thread therefore cannot both find no team and each start one.
  auto locking = runtime.team_operation_lock().lock();
  auto operation = co_await std::move(locking);
  // Checked only once the lock is held, because the wait for it can be long and an answer obtained
  // before the wait could be out of date.
  runtime.ensure_execution_authority();
  auto reading = caller_first_team_without_mail(runtime, caller_thread_id);
  std::optional<TeamState> first = co_await std::move(reading);
  // start_team expects the team operation lock to be held, as it is here. The empty member list
  // gives a team that the caller leads without teammates.
  if (!first) {
    auto starting =
        start_team(runtime, {}, caller_thread_id, kelvo_api::teams::AgentTeamDisplayMode::InProcess);
    first = co_await std::move(starting);
  }
  const TeamState team = std::move(*first);
  // The iterator points into the local `team`, which is const and lives to the end of the
  // coroutine, so `caller->id` stays valid inside the change further down, across the suspensions
  // in between.
  const auto caller = std::find_if(team.members.begin(), team.members.end(),
                                   [&](const auto& m) { return m.thread_id == caller_thread_id; });
  if (caller == team.members.end()) throw kelvo_base::Error("caller is not a member of this team");
  // Targets are looked up in this one team only, even when the caller belongs to several.
  const std::vector<TeamState> only = {team};
  if (action.action == "post") {
    // The limit counts the entries as sent, before they are resolved: 33 entries are refused even
    // if they all name the same agent. This and the target lookups come before modify_team, so a
    // refusal here leaves the board unchanged.
    if (action.notify.size() > board::kMaxNotify) {
      throw kelvo_base::Error("notify accepts at most 32 agent targets");
    }
    for (auto& entry : action.notify) entry = resolve_agent_target_in_teams(caller_thread_id, entry, only).member.id;
  } else if (action.action == "handoff") {
    // A handoff has to arrive with its target set. Like the notify entries, it is rewritten in
    // place to a member id, the same form of identity as `caller->id`.
    action.target = resolve_agent_target_in_teams(caller_thread_id, *action.target, only).member.id;
  }
  Json result;
  std::set<std::string, std::less<>> notified;
  // The change is applied to the team manager's `stored` state, not to the copy read above. The
  // lambda fills `result` and `notified` by reference, so neither may be used before the await
  // below has finished.
  auto changing = runtime.team_manager().modify_team(team.id, [&](TeamState& stored) {
    result = board::apply_board_change(stored, caller->id, action, notified);
  });
  co_await std::move(changing);
  // Delivery needs the member's descriptor, so the loop walks the members and filters by the set
  // of ids. An agent that is both named in notify and subscribed to the channel is thus handled
  // once.
  for (const auto& member : team.members) {
    if (!notified.contains(member.id)) continue;
    auto delivering = runtime.try_deliver_team_mailbox_to_active_turn(team.id, member);
    co_await std::move(delivering);
  }
  co_return result;
}

// `keep` holds the runtime (when it is shared) for as long as the task runs.
Task<Json> detached_board_action(std::shared_ptr<Runtime> keep, Runtime& runtime, std::string caller_thread_id,
                                 board::BoardAction action) {
  auto applying = apply_message_board_action(runtime, std::move(caller_thread_id), std::move(action));
  Json result = co_await std::move(applying);
  // The runtime is not used after this point, so this may drop its last reference. When the action
  // throws, the reference goes with the coroutine frame instead.
  keep.reset();
  co_return result;
}

}  // namespace

// Arguments are decoded before any task is spawned, so malformed input is answered as
// invalid_arguments without touching the lock or a team. Whatever the action itself throws comes
// back through the join and is reported as message_board_error.
Task<kelvo_api::tools::ToolResult> message_board_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                      std::string caller_thread_id, Json arguments) {
  board::BoardAction action;
  try {
    action = board::decode_board_action(arguments);
  } catch (const std::exception& error) {
    co_return control_error(call, "invalid_arguments", error.what());
  }
  // The action runs on a task of its own, started before this call first
  // waits: a turn that stops waiting (interrupted, cancelled) never leaves a
  // change half-done, and the task keeps the runtime alive to its end.
  auto executor = co_await boost::asio::this_coro::executor;
  kelvo_base::JoinHandle<Json> task = kelvo_base::spawn(
      executor, detached_board_action(runtime.shared_self(), runtime, std::move(caller_thread_id), std::move(action)));
  std::string failure;
  Json value;
  try {
    auto joining = task.join();
    value = co_await std::move(joining);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) co_return control_error(call, "message_board_error", std::move(failure));
  // Serialised in a statement of its own: inside the control_ok call the order of the arguments is
  // unspecified, and `value` could be moved away before it was read.
  std::string text = kelvo_base::to_json_string(value);
  co_return control_ok(call, std::move(text), std::move(value));
}

Json message_board_parameters() {
  // Covers the properties that need only a type and a description; action, limit and notify carry
  // further keywords and are built by hand.
  const auto property = [](const char* type, const char* description) {
    Json out = Json::object();
    out["type"] = type;
    out["description"] = description;
    return out;
  };
  Json properties = Json::object();
  Json action = Json::object();
  action["type"] = "string";
  Json names = Json::array();
  for (const char* name : {"list_channels", "create_channel", "subscribe", "unsubscribe", "post", "list_posts",
                           "read_post", "claim", "release", "handoff", "complete"}) {
    names.push_back(name);
  }
  action["enum"] = std::move(names);
  // Properties by name and keys in the order models are offered them, so
  // that the spec needs no reordering.
  properties["action"] = std::move(action);
  properties["before"] = property("string", "Optional next_before cursor from the previous list_posts page.");
  properties["channel"] = property("string",
                                   "Required to create, subscribe, or unsubscribe. For post, defaults to general. For "
                                   "list_posts, filters by channel.");
  properties["claimable"] = property("boolean", "Set on post to offer work for an agent to claim.");
  properties["description"] = property("string", "Optional create_channel description.");
  properties["evidence"] =
      property("string", "Required for complete. Record the outcome and verification evidence for your claim.");
  Json limit = Json::object();
  limit["type"] = "integer";
  limit["description"] = "Number of previews per page. Defaults to 10.";
  limit["maximum"] = 25;
  limit["minimum"] = 1;
  properties["limit"] = std::move(limit);
  Json notify = Json::object();
  notify["type"] = "array";
  notify["description"] =
      "Additional recipients of a post notice. Accepts agent targets from list_agents. Channel subscribers also "
      "receive a notice.";
  Json items = Json::object();
  items["type"] = "string";
  notify["items"] = std::move(items);
  // The post branch above enforces board::kMaxNotify and names 32 in its message, so a new limit
  // has to be changed in all these places.
  notify["maxItems"] = 32;
  properties["notify"] = std::move(notify);
  properties["post_id"] = property("string", "Post ID for read_post, claim, release, handoff, or complete.");
  properties["query"] = property("string", "Optional case-insensitive text search for list_posts.");
  properties["reply_to"] = property("string", "Optional ID of a board post to reply to in the same channel.");
  properties["target"] =
      property("string", "Required for handoff. Transfers your claim and sends a notice to this agent.");
  properties["text"] = property("string", "Required for post. Up to 8192 bytes.");
  Json schema = Json::object();
  schema["type"] = "object";
  // Only the action is required by the schema, because what else is needed depends on it: a post
  // needs text, a handoff a target. Those conditions are stated in the descriptions alone.
  schema["required"] = Json::array({Json("action")});
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace kelvo_core::runtime::agent_control
