// Which policy mode is in force for a thread: its team record's mode first,
// then the mode stored for the thread, then the runtime's default.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"
#include "kelvo_core/threads/types.hpp"

namespace kelvo_core::runtime {
namespace {

using kelvo_api::policy_mode::PolicyMode;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamState;

enum class Membership { None, Teammate, Lead };

TEST(ThreadPolicyMode, TeamRecordThenStoredModeThenDefault) {
  struct Case {
    const char* name;
    Membership membership;
    PolicyMode team_mode;               // the mode in the thread's team record
    std::optional<PolicyMode> stored;   // set on the thread after the team exists
    PolicyMode expected;
  };
  const Case cases[] = {
      {"no team, nothing stored: the default", Membership::None, PolicyMode::Plan, std::nullopt,
       PolicyMode::AcceptAll},
      {"no team: the stored mode", Membership::None, PolicyMode::Plan, PolicyMode::Bypass, PolicyMode::Bypass},
      {"teammate: its record's mode", Membership::Teammate, PolicyMode::Plan, std::nullopt, PolicyMode::Plan},
      // A mode the user sets later goes into the record as well: it would
      // otherwise read back unchanged.
      {"teammate: a mode set later is its record's", Membership::Teammate, PolicyMode::Plan, PolicyMode::Bypass,
       PolicyMode::Bypass},
      {"lead: a mode set later is its record's", Membership::Lead, PolicyMode::Default, PolicyMode::Plan,
       PolicyMode::Plan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_base::Runtime loop;
    kelvo_base::testing::TempDir scratch;
    testing::RuntimeParts parts{std::make_shared<testing::FlakyThreadStore>(), {}, {}};
    parts.config.policy_mode = PolicyMode::AcceptAll;
    parts.config.team_data_dir = scratch.path() / "teams";
    auto runtime = testing::make_threads_runtime(std::move(parts));
    threads::CreateThreadRequest request;
    request.workspace = "/work";
    const std::string id = loop.block_on(runtime->create_thread_with(std::move(request))).thread_id;

    if (c.membership != Membership::None) {
      TeamState team;
      team.id = "team-a";
      team.lead_thread_id = c.membership == Membership::Lead ? id : "lead-thread";
      team.members.push_back(teams::members::lead_member(team.lead_thread_id, std::nullopt, std::nullopt,
                                                         c.membership == Membership::Lead ? c.team_mode
                                                                                           : PolicyMode::Bypass));
      if (c.membership == Membership::Teammate) {
        TeamMemberDescriptor member;
        member.id = "m1";
        member.name = "reviewer";
        member.thread_id = id;
        member.policy_mode = c.team_mode;
        team.members.push_back(member);
      }
      team.created_at = kelvo_base::DateTime::now_utc();
      team.updated_at = team.created_at;
      loop.block_on(runtime->team_manager().create_team(team));
    }
    if (c.stored) loop.block_on(runtime->set_thread_policy_mode(id, *c.stored));
    EXPECT_EQ(loop.block_on(runtime->effective_policy_mode_for_thread(id)), c.expected);
    // The thread's own stored mode is kept, whatever is in force.
    EXPECT_EQ(loop.block_on(runtime->thread_policy_mode(id)), c.stored);
  }
}

}  // namespace
}  // namespace kelvo_core::runtime
