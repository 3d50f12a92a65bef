#include "kelvo_core/runtime/agent_control.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"

namespace kelvo_core::runtime::agent_control {

namespace {

using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberRole;
using kelvo_api::teams::TeamMemberStatus;

kelvo_base::Json optional_text(const std::optional<std::string>& text) {
  return text ? kelvo_base::Json(*text) : kelvo_base::Json(nullptr);
}

bool within(const std::optional<std::string>& path, const std::string& prefix) {
  if (!path) return false;
  return *path == prefix || (path->size() > prefix.size() && path->starts_with(prefix) && (*path)[prefix.size()] == '/');
}

// Digits with an optional leading "+"; none for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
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
  error["message"] = message;
  result.data = kelvo_base::Json::object();
  result.data["error"] = std::move(error);
  result.output = std::move(message);
  result.is_error = true;
  return result;
}

void contribute_agent_control_tools(kelvo_api::tools::ToolRegistry& registry) {
  registry.register_tool(std::make_shared<AgentControlTool>(
      "list_agents", "List live agents in the caller's canonical task tree.", list_agents_parameters()));
}

kelvo_base::Json list_agent_entries(const std::vector<TeamMembers>& teams, const std::optional<std::string>& path_prefix) {
  std::vector<kelvo_base::Json> entries;
  std::set<std::string, std::less<>> listed;
  for (const auto& team : teams) {
    for (const TeamMemberDescriptor& member : team.members) {
      if (member.status == TeamMemberStatus::Closed) continue;
      if (!listed.insert(member.thread_id).second) continue;
      if (path_prefix && !within(member.agent_path, *path_prefix)) continue;
      const std::string path = member.agent_path ? *member.agent_path : member.task_name ? *member.task_name : member.name;
      kelvo_base::Json entry = kelvo_base::Json::object();
      entry["team_id"] = team.team_id;
      entry["member_id"] = member.id;
      entry["thread_id"] = member.thread_id;
      entry["agent_name"] = path;
      entry["agent_path"] = path;
      entry["task_name"] = member.task_name ? *member.task_name
                           : member.role == TeamMemberRole::Lead ? std::string("root")
                                                                 : member.name;
      entry["status"] = kelvo_base::to_json(member.status);
      entry["final_message"] = optional_text(member.final_message);
      entry["terminal_error"] = optional_text(member.terminal_error);
      entries.push_back(std::move(entry));
    }
  }
  const auto path_of = [](const kelvo_base::Json& entry) {
    const auto* path = entry.find("agent_path");
    return path == nullptr ? std::string_view() : path->as_str().value_or(std::string_view());
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const kelvo_base::Json& a, const kelvo_base::Json& b) { return path_of(a) < path_of(b); });
  kelvo_base::Json out = kelvo_base::Json::array();
  for (auto& entry : entries) out.push_back(std::move(entry));
  return out;
}

kelvo_base::Task<void> seed_agent_thread_history(Runtime& runtime, std::string caller_thread_id,
                                                 std::string member_thread_id, std::string fork_turns) {
  if (fork_turns == "none") co_return;
  std::optional<std::uint64_t> count;
  if (fork_turns != "all") {
    count = parse_count(fork_turns);
    if (!count) throw kelvo_base::Error("fork_turns must be one of none, all, or a positive integer");
    if (*count == 0) throw kelvo_base::Error("fork_turns integer must be positive");
  }
  const auto store = runtime.thread_store();
  if (!store) co_return;
  auto snapshot = co_await store->load_thread(caller_thread_id);
  if (!snapshot) co_return;
  std::vector<kelvo_api::events::EventEnvelope> events = std::move(snapshot->events);
  if (count) {
    std::vector<std::string> turn_ids;
    for (const auto& envelope : events) {
      const auto turn = envelope.event.turn_id();
      if (turn && (turn_ids.empty() || turn_ids.back() != *turn)) turn_ids.emplace_back(*turn);
    }
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(*count, turn_ids.size()));
    const std::set<std::string, std::less<>> kept(turn_ids.end() - static_cast<std::ptrdiff_t>(keep), turn_ids.end());
    std::erase_if(events, [&](const kelvo_api::events::EventEnvelope& envelope) {
      const auto turn = envelope.event.turn_id();
      return !turn || !kept.contains(*turn);
    });
  }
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

kelvo_base::Task<kelvo_api::tools::ToolResult> Runtime::execute_agent_control_tool(std::string thread_id,
                                                                                   std::string turn_id,
                                                                                   std::string call_id,
                                                                                   std::string tool_name,
                                                                                   kelvo_base::Json arguments) {
  (void)turn_id;
  kelvo_api::tools::ToolCall call;
  call.id = std::move(call_id);
  call.name = std::move(tool_name);
  if (call.name != "list_agents") {
    co_return agent_control::control_error(call, "unknown_agent_control_tool", "unknown agent control tool");
  }
  ListAgentsArgs args;
  try {
    args = kelvo_base::from_json<ListAgentsArgs>(arguments);
  } catch (const kelvo_base::JsonError& error) {
    co_return agent_control::control_error(call, "invalid_arguments", error.what());
  }
  std::vector<kelvo_api::teams::TeamState> teams = co_await caller_agents(thread_id);
  std::string caller_path = "/root";
  for (const auto& team : teams) {
    const auto it = std::find_if(team.members.begin(), team.members.end(),
                                 [&](const kelvo_api::teams::TeamMemberDescriptor& member) { return member.thread_id == thread_id; });
    if (it != team.members.end()) {
      if (it->agent_path) caller_path = *it->agent_path;
      break;
    }
  }
  std::optional<std::string> prefix;
  if (args.path_prefix && !kelvo_base::trim(*args.path_prefix).empty()) {
    prefix = team_lifecycle::canonical_agent_path(caller_path, *args.path_prefix);
  }
  std::vector<agent_control::TeamMembers> snapshot;
  snapshot.reserve(teams.size());
  for (auto& team : teams) snapshot.push_back({team.id, std::move(team.members)});
  kelvo_base::Json entries = agent_control::list_agent_entries(snapshot, prefix);
  const std::size_t count = entries.size();
  kelvo_base::Json value = kelvo_base::Json::object();
  value["agents"] = std::move(entries);
  co_return agent_control::control_ok(call, std::to_string(count) + " subagent(s)", std::move(value));
}

}  // namespace kelvo_core::runtime
