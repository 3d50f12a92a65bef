// What a sub-agent may do and how many may run: the four lanes, the order in
// which a child's tools are narrowed from its role's declared tools, the
// per-lane slot counters and the developer text every child receives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/tools.hpp"

namespace kelvo_ext_subagents::dispatcher::policy {

using kelvo_api::subagents::dispatcher::SubagentDefinition;
using kelvo_api::subagents::dispatcher::SubagentLane;
using kelvo_api::subagents::dispatcher::SubagentPermissionMode;
using kelvo_api::subagents::dispatcher::SubagentRequest;

inline constexpr std::string_view kSummaryContract =
    "Child summary must include these labels: Conclusion, Evidence, Files inspected, Files changed, Remaining "
    "uncertainty.";

std::string_view lane_name(SubagentLane lane) noexcept;
std::string_view lane_purpose(SubagentLane lane) noexcept;
using kelvo_api::subagents::dispatcher::lane_tools;
std::uint64_t lane_default_concurrency(SubagentLane lane) noexcept;
std::uint64_t lane_default_timeout_seconds(SubagentLane lane) noexcept;
// The lane a request without one is counted in.
SubagentLane lane_for_permission_mode(SubagentPermissionMode mode) noexcept;

// The role's declared tools narrowed by the request's `tools`, then its
// `allowed_tools`, then its lane, taken from `pool`. Throws kelvo_base::Error.
kelvo_api::tools::ToolRegistry filter_tools_for_request(const kelvo_api::tools::ToolRegistry& pool,
                                                        const SubagentDefinition& definition,
                                                        const SubagentRequest& request);
// Keeps the names that `requested` lists; every requested name must be one
// the role declares. No list: nothing changes.
void apply_explicit_tool_restriction(const SubagentDefinition& definition, std::vector<std::string>& names,
                                     const std::optional<std::vector<std::string>>& requested);
void apply_lane_tool_restriction(SubagentLane lane, std::vector<std::string>& names);
kelvo_api::tools::ToolRegistry register_allowed_tools(const kelvo_api::tools::ToolRegistry& pool,
                                                      const std::vector<std::string>& names);

// Lane name -> slots held; shared by every dispatch of one dispatcher.
struct LaneMap {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> counts;
};

// One slot of a lane, given back when the guard is destroyed.
class ActiveLaneGuard {
 public:
  // Never waits: a full lane throws kelvo_base::Error at once.
  static ActiveLaneGuard try_acquire(std::shared_ptr<LaneMap> lanes, SubagentLane lane, std::uint64_t limit);
  ActiveLaneGuard(ActiveLaneGuard&& other) noexcept;
  ActiveLaneGuard& operator=(ActiveLaneGuard&&) = delete;
  ActiveLaneGuard(const ActiveLaneGuard&) = delete;
  ~ActiveLaneGuard();

 private:
  ActiveLaneGuard(std::shared_ptr<LaneMap> lanes, std::string lane) : lanes_(std::move(lanes)), lane_(std::move(lane)) {}
  std::shared_ptr<LaneMap> lanes_;
  std::string lane_;
};

std::string subagent_developer_instructions(SubagentLane lane, const SubagentRequest& request);

}  // namespace kelvo_ext_subagents::dispatcher::policy
