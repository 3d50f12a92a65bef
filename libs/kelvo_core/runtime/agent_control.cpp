/*
 * Defines the agent-control tools, both as models see them and as the runtime carries them out.
 * contribute_agent_control_tools registers a name, description and parameter schema for each tool,
 * with an executor that only returns an error. A real call goes to
 * Runtime::execute_agent_control_tool, which picks a handler by name and answers list_agents
 * itself from the caller's teams. seed_agent_thread_history stands apart from that path: it copies
 * a chosen part of one thread's stored events into another thread's log. Registered names and
 * schemas must stay in step with the dispatch and its argument parsing.
 */
#include "kelvo_core/runtime/agent_control.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/runtime/agent_control_targets.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"
#include "kelvo_core/threads/forks.hpp"

namespace kelvo_core::runtime::agent_control {

namespace {

using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberRole;
using kelvo_api::teams::TeamMemberStatus;

// Tests whole path segments: "/root/a" holds "/root/a" and "/root/a/b" but not "/root/ab", because
// the byte after the prefix must be "/". A missing path is within nothing.
bool within(const std::optional<std::string>& path, const std::string& prefix) {
  if (!path) return false;
  return *path == prefix || (path->size() > prefix.size() && path->starts_with(prefix) && (*path)[prefix.size()] == '/');
}

// Digits with an optional leading "+"; none for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // With the digits checked first, overflow is the one way the conversion below can fail. "-1", "3
  // turns" and a lone "+" stop here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A count too large to hold still means "every turn".
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One agent-control tool in the registry. Routing never calls its execute.
class AgentControlTool final : public kelvo_api::tools::ToolExecutor {
 public:
  AgentControlTool(std::string name, std::string description, kelvo_base::Json parameters)
      : name_(std::move(name)), description_(std::move(description)), parameters_(std::move(parameters)) {}

  kelvo_api::tools::ToolSpec spec() const override {
    kelvo_api::tools::ToolSpec spec;
    spec.name = name_;
    spec.description = description_;
    spec.parameters = parameters_;
    return spec;
  }
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  // Reached only by a caller that bypasses the runtime's routing. It answers with an error result
  // instead of throwing, in the same data.error shape that control_error builds, so code that
  // reads kind needs no special case.
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext) const override {
    kelvo_api::tools::ToolResult result;
    result.call_id = call.id;
    result.name = call.name;
    result.output = "agent control tools are executed by the runtime control plane";
    kelvo_base::Json error = kelvo_base::Json::object();
    error["kind"] = "runtime_control_required";
    error["message"] = "agent control tools must run through Runtime::route_tool_call";
    result.data = kelvo_base::Json::object();
    result.data["error"] = std::move(error);
    result.is_error = true;
    co_return result;
  }

 private:
  std::string name_;
  std::string description_;
  kelvo_base::Json parameters_;
};

// There is no "required" key, so path_prefix may be left out. ListAgentsArgs parses the same shape
// and also refuses unknown keys; change both together.
kelvo_base::Json list_agents_parameters() {
  kelvo_base::Json prefix = kelvo_base::Json::object();
  prefix["type"] = "string";
  prefix["description"] = "Optional task-name prefix.";
  kelvo_base::Json properties = kelvo_base::Json::object();
  properties["path_prefix"] = std::move(prefix);
  kelvo_base::Json schema = kelvo_base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

kelvo_base::Json string_property(const char* description) {
  kelvo_base::Json property = kelvo_base::Json::object();
  property["type"] = "string";
  property["description"] = description;
  return property;
}

// Builds a schema that admits no properties beyond those given. "required" is written only when
// there are names, since wait_agent has none. Nothing here checks that a required name is also a
// property.
kelvo_base::Json object_schema(kelvo_base::Json properties, std::vector<std::string> required) {
  kelvo_base::Json schema = kelvo_base::Json::object();
  schema["type"] = "object";
  if (!required.empty()) {
    kelvo_base::Json names = kelvo_base::Json::array();
    for (auto& name : required) names.push_back(std::move(name));
    schema["required"] = std::move(names);
  }
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

kelvo_base::Json spawn_agent_parameters() {
  // Properties by name and keys in the order models are offered them, so
  // that the spec needs no reordering.
  kelvo_base::Json properties = kelvo_base::Json::object();
  properties["agent_type"] = string_property(
      "Optional collaboration label for the subagent (for example, release-audit). This label is allowed with a "
      "full-history fork and does not select a model, provider, or tool set.");
  // A string and not an integer, since it must also carry "all" and "none".
  // seed_agent_thread_history accepts these same forms and throws on others.
  properties["fork_turns"] = string_property(
      "Context to fork: `all` (default), `none`, or a positive integer string for the latest N turns. Full-history "
      "forks inherit the parent model, provider, and reasoning effort; agent_type remains an allowed collaboration "
      "label, but model, model_provider, and reasoning_effort overrides are rejected.");
  properties["message"] = string_property("Initial task or prompt for the spawned subagent.");
  properties["model"] = string_property("Optional model override for the spawned subagent.");
  properties["model_provider"] = string_property("Optional provider override for the spawned subagent.");
  properties["reasoning_effort"] =
      string_property("Optional reasoning-effort override. Omit to inherit the parent effort.");
  properties["task_name"] = string_property(
      "Short task name. Kelvo normalizes it into one path segment. Use the canonical path returned in task_name to "
      "address the agent.");
  kelvo_base::Json isolation = kelvo_base::Json::object();
  isolation["type"] = "string";
  isolation["description"] =
      "Filesystem isolation, separate from fork_turns. shared (default) uses the caller's workspace. worktree creates "
      "an owned local Git checkout from committed HEAD; dirty sources and remote runners are rejected. Uncommitted "
      "changes are not copied. Completed agents retain their checkout for review; cleanup is explicit and refuses "
      "dirty worktrees.";
  kelvo_base::Json values = kelvo_base::Json::array();
  values.push_back("shared");
  values.push_back("worktree");
  isolation["enum"] = std::move(values);
  properties["workspace_isolation"] = std::move(isolation);
  return object_schema(std::move(properties), {"task_name", "message"});
}

kelvo_base::Json wait_agent_parameters() {
  kelvo_base::Json properties = kelvo_base::Json::object();
  properties["target"] =
      string_property("Optional subagent target. Omit to wait for any subagent owned by this caller thread.");
  // The bounds run from 10 seconds to one hour. The default of 30000 stands only in the
  // description, as the schema has no default key, so that text must be kept true by hand.
  kelvo_base::Json timeout = kelvo_base::Json::object();
  timeout["type"] = "integer";
  timeout["description"] = "Maximum time to wait in milliseconds. Defaults to 30000.";
  timeout["maximum"] = 3600000;
  timeout["minimum"] = 10000;
  properties["timeout_ms"] = std::move(timeout);
  return object_schema(std::move(properties), {});
}

}  // namespace

kelvo_api::tools::ToolResult control_ok(const kelvo_api::tools::ToolCall& call, std::string text,
                                        kelvo_base::Json value) {
  kelvo_api::tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  result.output = std::move(text);
  result.data = std::move(value);
  return result;
}

kelvo_api::tools::ToolResult control_error(const kelvo_api::tools::ToolCall& call, std::string_view kind,
                                           std::string message) {
  kelvo_api::tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  kelvo_base::Json error = kelvo_base::Json::object();
  error["kind"] = std::string(kind);
  // Copied here and moved only into output below. Moving it at this point would leave output
  // without its text.
  error["message"] = message;
  result.data = kelvo_base::Json::object();
  result.data["error"] = std::move(error);
  result.output = std::move(message);
  result.is_error = true;
  return result;
}

// Each name registered here needs a branch in Runtime::execute_agent_control_tool. Without one a
// model could call the tool but would get unknown_agent_control_tool back.
void contribute_agent_control_tools(kelvo_api::tools::ToolRegistry& registry) {
  registry.register_tool(std::make_shared<AgentControlTool>(
      "spawn_agent",
      "Spawn a subagent for a concrete bounded task. The child gets a canonical task path, inherits the live model "
      "and reasoning by default, and can recursively use the same agent-control tools up to five levels below /root.",
      spawn_agent_parameters()));
  // One properties object serves both send_message and followup_task. The first registration
  // copies it and the second moves it, so they must keep this order.
  kelvo_base::Json message = kelvo_base::Json::object();
  message["message"] = string_property("Message text for the subagent.");
  message["target"] = string_property(
      "Agent target from spawn_agent or list_agents. Accepts a task name, member id, thread id, canonical path, or "
      "relative path.");
  registry.register_tool(std::make_shared<AgentControlTool>(
      "send_message",
      "Queue a message for an existing agent without starting a new turn. Running agents receive it at an inference "
      "boundary.",
      object_schema(message, {"target", "message"})));
  registry.register_tool(std::make_shared<AgentControlTool>(
      "agent_message_board",
      "Use the durable board shared by this agent team. Post findings in channels, subscribe or notify peers, find "
      "work with list_posts, claim work, hand it off directly to another agent, and complete it with evidence.",
      message_board_parameters()));
  registry.register_tool(std::make_shared<AgentControlTool>(
      "followup_task",
      "Assign follow-up work to an existing non-root agent and start a turn when it is idle.",
      object_schema(std::move(message), {"target", "message"})));
  registry.register_tool(std::make_shared<AgentControlTool>(
      "wait_agent", "Wait for one or more agents to report a terminal result.", wait_agent_parameters()));
  registry.register_tool(std::make_shared<AgentControlTool>(
      "list_agents", "List live agents in the caller's canonical task tree.", list_agents_parameters()));
  kelvo_base::Json target = kelvo_base::Json::object();
  target["target"] = string_property("Non-root agent target from spawn_agent or list_agents.");
  registry.register_tool(std::make_shared<AgentControlTool>(
      "interrupt_agent", "Interrupt an agent's current turn without closing its reusable identity.",
      object_schema(std::move(target), {"target"})));
}

// Flattens the teams into one array with an entry per live thread, sorted by path. Without a
// path_prefix nothing is filtered by path.
kelvo_base::Json list_agent_entries(const std::vector<TeamMembers>& teams, const std::optional<std::string>& path_prefix) {
  std::vector<kelvo_base::Json> entries;
  std::set<std::string, std::less<>> listed;
  for (const auto& team : teams) {
    for (const TeamMemberDescriptor& member : team.members) {
      // Tested before the thread is marked as listed, so that a closed record in one team cannot
      // hide a live record of the same thread in a later team.
      if (member.status == TeamMemberStatus::Closed) continue;
      // A thread found in several teams is listed once, under the first team that has it live. The
      // path in that first record is also the one the prefix is tested against.
      if (!listed.insert(member.thread_id).second) continue;
      // The filter reads agent_path alone. A member without one is left out whenever a prefix is
      // given, although the fallback below could still name it.
      if (path_prefix && !within(member.agent_path, *path_prefix)) continue;
      // Falls back from the canonical path to the task name and then to the name, so the entry
      // carries an agent_path even for a member that has none.
      const std::string path = member.agent_path ? *member.agent_path : member.task_name ? *member.task_name : member.name;
      kelvo_base::Json entry = kelvo_base::Json::object();
      entry["team_id"] = team.team_id;
      entry["member_id"] = member.id;
      entry["thread_id"] = member.thread_id;
      entry["agent_name"] = path;
      entry["agent_path"] = path;
      // A lead without a task name appears as "root"; other members fall back to their name.
      entry["task_name"] = member.task_name ? *member.task_name
                           : member.role == TeamMemberRole::Lead ? std::string("root")
                                                                 : member.name;
      entry["status"] = kelvo_base::to_json(member.status);
      entry["final_message"] = optional_text(member.final_message);
      entry["terminal_error"] = optional_text(member.terminal_error);
      entries.push_back(std::move(entry));
    }
  }
  // The view points into the entry and is used for a single comparison, so entries moved by the
  // sort cannot leave it dangling. An entry without a text path sorts first, as empty.
  const auto path_of = [](const kelvo_base::Json& entry) {
    const auto* path = entry.find("agent_path");
    return path == nullptr ? std::string_view() : path->as_str().value_or(std::string_view());
  };
  // Byte order puts a parent before its children, but a sibling can come between them: "/root/a",
  // "/root/a-b", "/root/a/b", since "-" is below "/". Equal paths keep the order of the teams.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const kelvo_base::Json& a, const kelvo_base::Json& b) { return path_of(a) < path_of(b); });
  kelvo_base::Json out = kelvo_base::Json::array();
  for (auto& entry : entries) out.push_back(std::move(entry));
  return out;
}

// Copies the caller's stored events into the member's log: nothing, all that the fork filter
// keeps, or only the latest N turns of that. The strings are taken by value so that they live in
// the coroutine's frame; runtime is a reference and must outlive the task.
kelvo_base::Task<void> seed_agent_thread_history(Runtime& runtime, std::string caller_thread_id,
                                                 std::string member_thread_id, std::string fork_turns) {
  if (fork_turns == "none") co_return;
  std::optional<std::uint64_t> count;
  // The value is checked before the store is looked up, so a bad one fails even where there is
  // nothing to copy. Matching is exact: "All" and " 3" both throw.
  if (fork_turns != "all") {
    count = parse_count(fork_turns);
    if (!count) throw kelvo_base::Error("fork_turns must be one of none, all, or a positive integer");
    if (*count == 0) throw kelvo_base::Error("fork_turns integer must be positive");
  }
  const auto store = runtime.thread_store();
  // Without a store, or when the load below yields nothing, no history is copied and no error is
  // raised.
  if (!store) co_return;
  // The filter of conversation forks: tool calls of the caller's running
  // turn have no results yet and would read as lost to the member. Only the
  // kept events are read out: every spawn of a long answer reads the
  // caller's log again, and the log grows with each spawn.
  auto loading = store->load_events_where(caller_thread_id, conversation_forks::seeded_in_child);
  std::optional<std::vector<kelvo_api::events::EventEnvelope>> seeded = co_await std::move(loading);
  if (!seeded) co_return;
  std::vector<kelvo_api::events::EventEnvelope> events = std::move(*seeded);
  // Set only for a number. "all" skips this block and so also keeps events that belong to no turn,
  // which a count drops because they cannot be placed among the latest turns.
  if (count) {
    // Turn ids in log order, where neighbouring events of one turn add its id once. Events of t1,
    // t1, t2, t3, t3 list t1, t2, t3, and a count of 2 keeps t2 and t3. The ids are copies, as
    // their envelopes may be erased below.
    std::vector<std::string> turn_ids;
    for (const auto& envelope : events) {
      const auto turn = envelope.event.turn_id();
      if (turn && (turn_ids.empty() || turn_ids.back() != *turn)) turn_ids.emplace_back(*turn);
    }
    // Clamped before the cast: a count of 9 over three listed ids, or the maximum from
    // parse_count, keeps all three, and the iterator below cannot go before begin().
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(*count, turn_ids.size()));
    const std::set<std::string, std::less<>> kept(turn_ids.end() - static_cast<std::ptrdiff_t>(keep), turn_ids.end());
    std::erase_if(events, [&](const kelvo_api::events::EventEnvelope& envelope) {
      const auto turn = envelope.event.turn_id();
      return !turn || !kept.contains(*turn);
    });
  }
  // Each append is awaited before the next one starts, so the member's log receives the events in
  // the caller's order.
  for (auto& envelope : events) co_await store->append_event(member_thread_id, std::move(envelope));
}

}  // namespace kelvo_core::runtime::agent_control

namespace kelvo_core::runtime {

namespace {

struct ListAgentsArgs {
  std::optional<std::string> path_prefix;
};
constexpr auto json_record(kelvo_base::JsonTag<ListAgentsArgs>) {
  return kelvo_base::record<ListAgentsArgs>("ListAgentsArgs",
                                            kelvo_base::field("path_prefix", &ListAgentsArgs::path_prefix))
      .deny_unknown_fields();
}

}  // namespace

// Runs one call and returns its result. Each matching branch returns at once, so moving turn_id or
// arguments there never affects a later branch. call lives in this coroutine's frame and outlasts
// the handler's task, which is awaited before the frame ends.
kelvo_base::Task<kelvo_api::tools::ToolResult> Runtime::execute_agent_control_tool(std::string thread_id,
                                                                                   std::string turn_id,
                                                                                   std::string call_id,
                                                                                   std::string tool_name,
                                                                                   kelvo_base::Json arguments) {
  kelvo_api::tools::ToolCall call;
  call.id = std::move(call_id);
  call.name = std::move(tool_name);
  if (call.name == "spawn_agent") {
    auto spawning = agent_control::spawn_agent_tool(*this, call, thread_id, std::move(turn_id), std::move(arguments));
    co_return co_await std::move(spawning);
  }
  if (call.name == "wait_agent") {
    auto waiting = agent_control::wait_agent_tool(*this, call, thread_id, std::move(turn_id), std::move(arguments));
    co_return co_await std::move(waiting);
  }
  if (call.name == "send_message") {
    auto sending = agent_control::send_message_tool(*this, call, thread_id, std::move(arguments));
    co_return co_await std::move(sending);
  }
  if (call.name == "followup_task") {
    auto following = agent_control::followup_task_tool(*this, call, thread_id, std::move(arguments));
    co_return co_await std::move(following);
  }
  if (call.name == "agent_message_board") {
    auto boarding = agent_control::message_board_tool(*this, call, thread_id, std::move(arguments));
    co_return co_await std::move(boarding);
  }
  if (call.name == "interrupt_agent") {
    auto interrupting = agent_control::interrupt_agent_tool(*this, call, thread_id, std::move(arguments));
    co_return co_await std::move(interrupting);
  }
  // list_agents is handled inline below, so any other name that is still unmatched ends here, as
  // an error result and not as an exception.
  if (call.name != "list_agents") {
    co_return agent_control::control_error(call, "unknown_agent_control_tool", "unknown agent control tool");
  }
  ListAgentsArgs args;
  try {
    // Only a JsonError from this conversion becomes an invalid_arguments result. Exceptions from
    // the lookups further down are not caught here.
    args = kelvo_base::from_json<ListAgentsArgs>(arguments);
  } catch (const kelvo_base::JsonError& error) {
    co_return agent_control::control_error(call, "invalid_arguments", error.what());
  }
  std::vector<agent_control::TeamMembers> snapshot = co_await agent_control::caller_team_members(*this, thread_id);
  // The base for relative prefixes. It stays "/root" when the caller is in none of the teams or
  // its record has no path. The first team that holds the caller decides, and later teams are not
  // consulted.
  std::string caller_path = "/root";
  for (const auto& team : snapshot) {
    const auto it = std::find_if(team.members.begin(), team.members.end(),
                                 [&](const kelvo_api::teams::TeamMemberDescriptor& member) { return member.thread_id == thread_id; });
    if (it != team.members.end()) {
      if (it->agent_path) caller_path = *it->agent_path;
      break;
    }
  }
  std::optional<std::string> prefix;
  // A blank prefix counts as none and gives the full list. Any other is first resolved against the
  // caller's own path, because list_agent_entries compares it with the members' agent_path.
  if (args.path_prefix && !kelvo_base::trim(*args.path_prefix).empty()) {
    prefix = team_lifecycle::canonical_agent_path(caller_path, *args.path_prefix);
  }
  kelvo_base::Json entries = agent_control::list_agent_entries(snapshot, prefix);
  // Read before entries is moved into the result. It counts every listed entry, and
  // list_agent_entries does not leave out leads, so the number can be higher than that of the
  // spawned agents.
  const std::size_t count = entries.size();
  kelvo_base::Json value = kelvo_base::Json::object();
  value["agents"] = std::move(entries);
  co_return agent_control::control_ok(call, std::to_string(count) + " subagent(s)", std::move(value));
}

}  // namespace kelvo_core::runtime
