// Which policy mode is in force for a thread: its team record's mode first,
// then the mode stored for the thread, then the runtime's default.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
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

// A resume reads the thread's turn lifecycle and then, as its turn starts,
// the thread's stored mode: one read of the extension states serves both,
// unless that read skipped damaged lines (whose warnings every read gives)
// or the mode's record cannot be read (the policy read reports it).
TEST(ThreadPolicyMode, TheLifecycleReadAnswersTheStoredMode) {
  using kelvo_api::extension_state::ExtensionStateRecord;
  struct Case {
    const char* name;
    std::optional<const char*> stored;  // the mode record's value
    bool damaged;                       // a marker of skipped lines among the states
    int reads_after;                    // how many more reads the policy read makes
    std::optional<PolicyMode> expected; // nothing with reads_after 1 and no mode: the read fails
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, 0, std::nullopt},
      {"a stored mode", "\"bypass\"", false, 0, PolicyMode::Bypass},
      {"skipped lines: read again", "\"plan\"", true, 1, PolicyMode::Plan},
      {"an unreadable mode: read again, and refused", "\"sideways\"", false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_base::Runtime loop;
    auto store = std::make_shared<testing::FlakyThreadStore>();
    const std::string id = [&] {
      auto creator = testing::make_threads_runtime(testing::RuntimeParts{store, {}, {}});
      threads::CreateThreadRequest request;
      request.workspace = "/work";
      return loop.block_on(creator->create_thread_with(std::move(request))).thread_id;
    }();
    if (c.stored) {
      loop.block_on(store->append_extension_state(
          id, ExtensionStateRecord{"kelvo-core", "thread-policy-mode", kelvo_api::extension_state::Thread{id}, 1,
                                   kelvo_base::parse_json(*c.stored)}));
    }
    if (c.damaged) {
      loop.block_on(store->append_extension_state(id, kelvo_api::lifecycle::turn_lifecycle_corruption_marker(id, 2)));
    }
    auto runtime = testing::make_threads_runtime(testing::RuntimeParts{store, {}, {}});
    const auto snapshot = loop.block_on(runtime->turn_lifecycle_snapshot(id));
    EXPECT_EQ(snapshot.corrupt_record_count, c.damaged ? 2u : 0u);
    const int reads = store->extension_state_reads;
    if (c.reads_after == 1 && !c.expected) {
      EXPECT_ANY_THROW(loop.block_on(runtime->thread_policy_mode(id)));
    } else {
      EXPECT_EQ(loop.block_on(runtime->thread_policy_mode(id)), c.expected);
    }
    EXPECT_EQ(store->extension_state_reads - reads, c.reads_after);
  }
}

}  // namespace
}  // namespace kelvo_core::runtime
