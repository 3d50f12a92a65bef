/*
 * Sets the limits a sub-agent runs under: its tools, its lane's defaults and how many children
 * share a lane. The tool functions only take away from the definition's list:
 * filter_tools_for_request applies the two request lists, then the lane, and looks the remaining
 * names up in the pool. ActiveLaneGuard counts running children per lane in a LaneMap shared under
 * its mutex, and gives the place back when destroyed.
 */
#include "kelvo_ext_subagents/dispatcher/policy.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_subagents::dispatcher::policy {

namespace {

using kelvo_base::Error;
using kelvo_base::debug_quote;

}  // namespace

// The names are also the keys of LaneMap::counts, so two lanes with the same name would share one
// count.
std::string_view lane_name(SubagentLane lane) noexcept {
  switch (lane) {
    case SubagentLane::Scout: return "scout";
    case SubagentLane::Editor: return "editor";
    case SubagentLane::Reviewer: return "reviewer";
    case SubagentLane::Runner: return "runner";
  }
  // Reached only by a value outside the enumerators.
  return "scout";
}

std::string_view lane_purpose(SubagentLane lane) noexcept {
  switch (lane) {
    case SubagentLane::Scout: return "Read and search without changing state.";
    case SubagentLane::Editor: return "Make a bounded file-change slice.";
    case SubagentLane::Reviewer: return "Review and verify with evidence.";
    case SubagentLane::Runner: return "Run commands or tests when process policy allows it.";
  }
  return "";
}

// Used when a request states no max_concurrent; run_dispatch also lets it raise the cap above a
// smaller configured max_concurrent.
std::uint64_t lane_default_concurrency(SubagentLane lane) noexcept {
  switch (lane) {
    case SubagentLane::Scout: return 12;
    case SubagentLane::Editor: return 4;
    case SubagentLane::Reviewer: return 8;
    case SubagentLane::Runner: return 1;
  }
  return 1;
}

std::uint64_t lane_default_timeout_seconds(SubagentLane lane) noexcept {
  return lane == SubagentLane::Editor ? 180 : 120;
}

SubagentLane lane_for_permission_mode(SubagentPermissionMode mode) noexcept {
  switch (mode) {
    case SubagentPermissionMode::ReadOnly: return SubagentLane::Scout;
    case SubagentPermissionMode::AutoEdit: return SubagentLane::Editor;
    case SubagentPermissionMode::Default: break;
  }
  // The Default mode breaks out of the switch to land here, as does a value outside the
  // enumerators.
  return SubagentLane::Reviewer;
}

void apply_explicit_tool_restriction(const SubagentDefinition& definition, std::vector<std::string>& names,
                                     const std::optional<std::vector<std::string>>& requested) {
  // An absent list leaves the names alone, while an empty one removes them all.
  if (!requested) return;
  for (const std::string& entry : *requested) {
    // Checked against the definition, not against `names`, so a second list may name a tool the
    // first has already dropped. With tools a, b, c and the lists {a, b} and {b, c}, nothing
    // throws and b remains.
    if (std::find(definition.tools.begin(), definition.tools.end(), entry) == definition.tools.end()) {
      throw Error("requested tool " + debug_quote(entry) + " is not allowed by subagent " +
                  debug_quote(definition.agent_type));
    }
  }
  std::erase_if(names, [&](const std::string& name) {
    return std::find(requested->begin(), requested->end(), name) == requested->end();
  });
}

void apply_lane_tool_restriction(SubagentLane lane, std::vector<std::string>& names) {
  const auto& admitted = lane_tools(lane);
  std::erase_if(names, [&](const std::string& name) {
    return std::find(admitted.begin(), admitted.end(), name) == admitted.end();
  });
}

kelvo_api::tools::ToolRegistry register_allowed_tools(const kelvo_api::tools::ToolRegistry& pool,
                                                      const std::vector<std::string>& names) {
  kelvo_api::tools::ToolRegistry registry;
  for (const std::string& name : names) {
    auto tool = pool.get(name);
    // A name the definition declares but the pool lacks fails the whole request instead of being
    // left out.
    if (!tool) throw Error("subagent tool " + debug_quote(name) + " is not registered");
    registry.register_tool(std::move(tool));
  }
  return registry;
}

kelvo_api::tools::ToolRegistry filter_tools_for_request(const kelvo_api::tools::ToolRegistry& pool,
                                                        const SubagentDefinition& definition,
                                                        const SubagentRequest& request) {
  std::vector<std::string> names = definition.tools;
  apply_explicit_tool_restriction(definition, names, request.tools);
  apply_explicit_tool_restriction(definition, names, request.allowed_tools);
  if (request.lane) {
    // Only a lane that removes the last tool is an error. A role that declares no tools, or one
    // already emptied by the request lists, goes on with an empty registry.
    const bool had_tools = !names.empty();
    apply_lane_tool_restriction(*request.lane, names);
    if (had_tools && names.empty()) {
      throw Error("subagent " + debug_quote(definition.agent_type) + " has no tools compatible with the " +
                  std::string(lane_name(*request.lane)) +
                  " lane; lanes only restrict a role's declared tools. Choose a configured role with compatible "
                  "tools or use spawn_agent for generic repository work");
    }
  }
  return register_allowed_tools(pool, names);
}

// The limit belongs to the call and the count to the lane: with 4 editors running, a call with
// limit 4 is refused while one with limit 6 gets in. Test and increment share one lock, so two
// callers cannot both take the last place.
ActiveLaneGuard ActiveLaneGuard::try_acquire(std::shared_ptr<LaneMap> lanes, SubagentLane lane, std::uint64_t limit) {
  std::string name(lane_name(lane));
  if (limit == 0) throw Error("subagent " + name + " lane max_concurrent must be at least 1");
  {
    std::lock_guard lock(lanes->mutex);
    // Creates the entry at 0 for a lane with no running child.
    std::uint64_t& count = lanes->counts[name];
    if (count >= limit) {
      if (count == 0) lanes->counts.erase(name);
      throw Error("subagent " + name + " lane max_concurrent limit " + std::to_string(limit) + " reached");
    }
    ++count;
  }
  return ActiveLaneGuard(std::move(lanes), std::move(name));
}

// Moving empties other.lanes_, so the destructor of the moved-from guard returns early and the
// place is given back once.
ActiveLaneGuard::ActiveLaneGuard(ActiveLaneGuard&& other) noexcept
    : lanes_(std::move(other.lanes_)), lane_(std::move(other.lane_)) {}

ActiveLaneGuard::~ActiveLaneGuard() {
  if (!lanes_) return;
  std::lock_guard lock(lanes_->mutex);
  auto it = lanes_->counts.find(lane_);
  if (it == lanes_->counts.end()) return;
  // The last child removes the entry, so idle lanes leave nothing in the map.
  if (it->second <= 1) {
    lanes_->counts.erase(it);
  } else {
    --it->second;
  }
}

std::string subagent_developer_instructions(SubagentLane lane, const SubagentRequest& request) {
  std::string text = "Subagent lane: " + std::string(lane_name(lane)) + ". Lane purpose: " +
                     std::string(lane_purpose(lane)) + " " + std::string(kSummaryContract);
  // The deadline is only told to the child as text; the timer in run_dispatch does not read it.
  if (request.parent_deadline_seconds) {
    text += " Parent deadline budget: " + std::to_string(*request.parent_deadline_seconds) + " seconds.";
  }
  return text;
}

}  // namespace kelvo_ext_subagents::dispatcher::policy
