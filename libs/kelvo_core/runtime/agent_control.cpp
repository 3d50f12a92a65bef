#include "kelvo_core/runtime/agent_control.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/runtime/runtime.hpp"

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

}  // namespace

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
