/*
 * Checks the rules that decide which tools a child agent gets, how many children a lane may run,
 * what instructions a child receives and which role names are accepted. The tests call the policy
 * and role functions directly, with no dispatcher or model involved. Errors are compared by their
 * full text, so a change of wording in those functions has to be repeated here.
 */
#include <gtest/gtest.h>

#include "kelvo_base/testing/errors.hpp"
#include "kelvo_ext_subagents/dispatcher/policy.hpp"
#include "kelvo_ext_subagents/role_selection.hpp"
#include "support.hpp"

namespace {

namespace policy = kelvo_ext_subagents::dispatcher::policy;
using kelvo_api::subagents::dispatcher::SubagentDefinition;
using kelvo_api::subagents::dispatcher::SubagentLane;
using kelvo_api::subagents::dispatcher::SubagentRequest;

SubagentDefinition role(std::string type, std::vector<std::string> tools) {
  SubagentDefinition d;
  d.agent_type = std::move(type);
  d.description = "a role";
  d.tools = std::move(tools);
  return d;
}

// The names are registered out of alphabetical order, so an expected "[edit,read_file]" cannot
// come from registration order, nor from the declared order read_file, edit.
kelvo_api::tools::ToolRegistry pool() {
  kelvo_api::tools::ToolRegistry registry;
  for (const char* name : {"read_file", "edit", "grep", "exec_command"}) {
    registry.register_tool(subagents_testing::echo_tool(name));
  }
  return registry;
}

// Turns both outcomes into one string so that a case needs a single expected value. "[]" means the
// filter succeeded with no tools left, which is distinct from an error message.
std::string names_or_error(const SubagentDefinition& definition, const SubagentRequest& request) {
  try {
    std::string out;
    for (const auto& spec : policy::filter_tools_for_request(pool(), definition, request).specs()) {
      out += (out.empty() ? "" : ",") + spec.name;
    }
    return "[" + out + "]";
  } catch (const kelvo_base::Error& error) {
    return error.what();
  }
}

TEST(ChildToolSet, IsNarrowedByTheRequestListsThenTheLane) {
  using List = std::optional<std::vector<std::string>>;
  // In both lists an absent value means no narrowing, while a present but empty list leaves no
  // tools: declaring read_file and requesting an empty list gives "[]".
  struct Case {
    std::vector<std::string> declared;
    // Each name here must be declared by the role. Requesting grep from a role that declares only
    // read_file is an error, not an empty result.
    List tools;
    // Narrows what the tools list has left. Requesting read_file while allowing only edit leaves
    // nothing in common and gives "[]" without an error.
    List allowed;
    // A lane can only remove declared tools. From read_file and edit, scout keeps the first,
    // editor keeps both and runner keeps none, which is an error. A role that declares no tools
    // still gives "[]" under scout.
    std::optional<SubagentLane> lane;
    std::string expected;
  } cases[] = {
      {{"read_file", "edit"}, {}, {}, SubagentLane::Scout, "[read_file]"},
      {{"read_file", "edit"}, {}, {}, SubagentLane::Editor, "[edit,read_file]"},
      {{"read_file", "edit"},
       {},
       {},
       SubagentLane::Runner,
       "subagent \"r\" has no tools compatible with the runner lane; lanes only restrict a role's declared tools. "
       "Choose a configured role with compatible tools or use spawn_agent for generic repository work"},
      {{}, {}, {}, SubagentLane::Scout, "[]"},
      {{"read_file"}, List{{"grep"}}, {}, {}, "requested tool \"grep\" is not allowed by subagent \"r\""},
      {{"read_file"}, List{std::vector<std::string>{}}, {}, {}, "[]"},
      {{"read_file", "edit"}, List{{"read_file"}}, List{{"edit"}}, {}, "[]"},
      {{"Read", "read_file"}, {}, {}, SubagentLane::Scout, "subagent tool \"Read\" is not registered"},
      // A declared tool nobody offers fails only when it survives the narrowing.
      {{"Read", "read_file"}, List{{"read_file"}}, {}, {}, "[read_file]"},
  };
  for (const Case& c : cases) {
    SubagentRequest request;
    request.tools = c.tools;
    request.allowed_tools = c.allowed;
    request.lane = c.lane;
    EXPECT_EQ(names_or_error(role("r", c.declared), request), c.expected);
  }
}

TEST(LaneGuard, CountsSlotsUnderItsLimitAndForgetsEmptyLanes) {
  auto lanes = std::make_shared<policy::LaneMap>();
  {
    // a and b take both slots, so the third call throws. That failed call must not use up a slot,
    // or acquiring c further down would fail as well.
    auto a = policy::ActiveLaneGuard::try_acquire(lanes, SubagentLane::Editor, 2);
    // Held in an optional so the guard can be destroyed before the scope ends.
    std::optional<policy::ActiveLaneGuard> b = policy::ActiveLaneGuard::try_acquire(lanes, SubagentLane::Editor, 2);
    EXPECT_EQ(kelvo_base::testing::error_of([&] { policy::ActiveLaneGuard::try_acquire(lanes, SubagentLane::Editor, 2); }),
              "subagent editor lane max_concurrent limit 2 reached");
    // Destroying the guard gives its slot back: the count goes from 2 to 1, then returns to 2 with
    // c.
    b.reset();
    auto c = policy::ActiveLaneGuard::try_acquire(lanes, SubagentLane::Editor, 2);
    EXPECT_EQ(lanes->counts.at("editor"), 2u);
  }
  // The guards ended with the scope above. The lane's entry must be gone, not left behind with a
  // count of zero.
  EXPECT_TRUE(lanes->counts.empty());
  // A limit of 0 has its own message instead of "limit 0 reached", and the refused call adds no
  // entry to the map.
  EXPECT_EQ(kelvo_base::testing::error_of([&] { policy::ActiveLaneGuard::try_acquire(lanes, SubagentLane::Scout, 0); }),
            "subagent scout lane max_concurrent must be at least 1");
  EXPECT_TRUE(lanes->counts.empty());
}

TEST(DeveloperInstructions, NameTheLaneTheContractAndAnyDeadline) {
  SubagentRequest request;
  EXPECT_EQ(policy::subagent_developer_instructions(SubagentLane::Reviewer, request),
            "Subagent lane: reviewer. Lane purpose: Review and verify with evidence. Child summary must include "
            "these labels: Conclusion, Evidence, Files inspected, Files changed, Remaining uncertainty.");
  // Zero is a deadline that has been set, so the sentence appears. Only an absent value, as in the
  // first check, leaves it out.
  request.parent_deadline_seconds = 0;
  EXPECT_TRUE(policy::subagent_developer_instructions(SubagentLane::Runner, request)
                  .ends_with("uncertainty. Parent deadline budget: 0 seconds."));
}

TEST(RoleCatalog, ListsRolesInByteOrderAndExplainsLaneNames) {
  namespace rs = kelvo_ext_subagents::role_selection;
  // explore comes first here but build is listed first, so the catalog sorts roles. Tools keep
  // their declared order, Read before Grep.
  std::vector<SubagentDefinition> roles = {role("explore", {"Read", "Grep"}), role("build", {})};
  EXPECT_EQ(rs::configured_role_catalog(roles), "build [no tools]; explore [Read, Grep]");
  EXPECT_EQ(rs::configured_role_catalog({}), "none configured");
  // Naming no role at all is accepted; only a name that is given has to match a configured role.
  EXPECT_NO_THROW(rs::validate_configured_subagent_type(roles, std::nullopt));
  EXPECT_NO_THROW(rs::validate_configured_subagent_type(roles, "explore"));
  const std::string unknown =
      "unknown configured subagent type \"planner\". Available roles: build [no tools]; explore [Read, Grep].";
  EXPECT_EQ(kelvo_base::testing::error_of([&] { rs::validate_configured_subagent_type(roles, "planner"); }), unknown);
  // scout is a lane name, so the message gains an explanation that planner, which is neither a
  // role nor a lane, does not get.
  EXPECT_EQ(kelvo_base::testing::error_of([&] { rs::validate_configured_subagent_type(roles, "scout"); }),
            "unknown configured subagent type \"scout\". Available roles: build [no tools]; explore [Read, Grep]. "
            "Lane names are not roles: use a configured role whose declared tools fit the lane, or use spawn_agent "
            "for generic repository work.");
}

}  // namespace
