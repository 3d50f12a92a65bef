// Agent listings and the history a new team member inherits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

namespace teams = kelvo_api::teams;
namespace fx = kelvo_api::thread_store_testing;

// Derives the display name from the id, so "w1" becomes "name-w1". Role, task name and final
// message keep the descriptor's defaults; a test that needs them sets them on the returned value.
teams::TeamMemberDescriptor member(std::string id, std::string thread, std::optional<std::string> path,
                                   teams::TeamMemberStatus status = teams::TeamMemberStatus::Running) {
  teams::TeamMemberDescriptor out;
  out.id = id;
  out.name = "name-" + id;
  out.thread_id = std::move(thread);
  out.agent_path = std::move(path);
  out.status = status;
  return out;
}

// Six members go in and four entries come out: "gone" is Closed, and "w1-again" shares thread
// "t-w1" with "w1".
TEST(AgentListingTest, EntriesAreFilteredDeduplicatedAndSortedByPath) {
  auto lead = member("lead", "t-lead", std::nullopt);
  lead.role = teams::TeamMemberRole::Lead;
  auto done = member("w2", "t-w2", "/root/b");
  done.final_message = "finished";
  // The order of the teams matters: of two members on one thread the earlier one is kept, so
  // team-a must come first for "w1" to win over "w1-again".
  const std::vector<agent_control::TeamMembers> snapshot = {
      {"team-a",
       {member("w1", "t-w1", "/root/a/x"), member("gone", "t-gone", "/root/z", teams::TeamMemberStatus::Closed), done,
        lead}},
      {"team-b", {member("w1-again", "t-w1", "/root/a/x"), member("w3", "t-w3", "/root/ab")}},
  };
  const auto all = agent_control::list_agent_entries(snapshot, std::nullopt);
  // Comparing the serialized text pins the key order and the explicit nulls as well as the values.
  // "w1" has no task name of its own, so its name "name-w1" stands in.
  EXPECT_EQ(kelvo_base::to_json_string(all[0]),
            R"({"team_id":"team-a","member_id":"w1","thread_id":"t-w1","agent_name":"/root/a/x",)"
            R"("agent_path":"/root/a/x","task_name":"name-w1","status":"running","final_message":null,)"
            R"("terminal_error":null})");
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < all.size(); ++i) paths.emplace_back(*all[i].find("agent_path")->as_str());
  // "name-lead" (no path, no task name) sorts after the "/" paths.
  EXPECT_EQ(paths, (std::vector<std::string>{"/root/a/x", "/root/ab", "/root/b", "name-lead"}));
  // The lead has neither path nor task name, yet its name is not used here as it is for "w1": its
  // task name reads "root".
  EXPECT_EQ(*all[3].find("task_name")->as_str(), "root");
  EXPECT_EQ(*all[2].find("final_message")->as_str(), "finished");

  const auto below = agent_control::list_agent_entries(snapshot, std::string("/root/a"));
  ASSERT_EQ(below.size(), 1u);  // "/root/ab" merely begins with the characters
  EXPECT_EQ(*below[0].find("member_id")->as_str(), "w1");
}

class SeedHistoryTest : public TurnEngineTest {
 protected:
  // Each append is run to its end before the next begins, so the stored order is the order written
  // here.
  void store_history() {
    const auto& store = runtime_->thread_store();
    const auto now = kelvo_base::DateTime::now_utc();
    kelvo_api::events::core_events::ThreadCreated created{"thread-1", now};
    run(store->append_event("thread-1", fx::envelope(kelvo_api::events::EventKind::ThreadCreated,
                                                     kelvo_base::to_json(created))));
    // Turn id A comes back after B, which gives one id two separate stretches of events.
    for (const char* turn : {"A", "B", "A"}) {
      run(store->append_event("thread-1", fx::turn_started("thread-1", turn, now)));
    }
  }
  // Gives one element per stored event, not per turn, and "-" for an event without a turn id. A
  // copied "thread.created" would therefore show up as "-".
  std::vector<std::string> seeded_turns() {
    auto snapshot = run(runtime_->thread_store()->load_thread("thread-2"));
    std::vector<std::string> out;
    for (const auto& envelope : snapshot->events) {
      const auto turn = envelope.event.turn_id();
      out.emplace_back(turn ? std::string(*turn) : std::string("-"));
    }
    return out;
  }
};

TEST_F(SeedHistoryTest, ForkTurnsChoosesWhatIsCopied) {
  build();
  store_history();
  // Seeding appends to thread-2, so each check compares the part after a length noted beforehand.
  const auto before = seeded_turns();
  run(agent_control::seed_agent_thread_history(*runtime_, "thread-1", "thread-2", "none"));
  EXPECT_EQ(seeded_turns(), before);
  // A leading plus is accepted: "+1" means the same as 1.
  run(agent_control::seed_agent_thread_history(*runtime_, "thread-1", "thread-2", "+1"));
  auto after = seeded_turns();
  // The last turn id of the list A, B, A is A: both stretches of A, nothing else.
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()),
            (std::vector<std::string>{"A", "A"}));

  // The whole string has to be the number, so a space on either side is refused just like a word
  // or a minus sign.
  for (const char* bad : {"two", "-1", " 2", "2 "}) {
    EXPECT_THROW(
        {
          try {
            run(agent_control::seed_agent_thread_history(*runtime_, "thread-1", "thread-2", bad));
          } catch (const kelvo_base::Error& error) {
            EXPECT_STREQ(error.what(), "fork_turns must be one of none, all, or a positive integer") << bad;
            // Thrown again so that EXPECT_THROW still sees the exception after its text has been
            // compared.
            throw;
          }
        },
        kelvo_base::Error);
  }
  try {
    // Zero parses as a number and fails the later range check, hence the different message.
    run(agent_control::seed_agent_thread_history(*runtime_, "thread-1", "thread-2", "0"));
    ADD_FAILURE() << "zero accepted";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "fork_turns integer must be positive");
  }
  // "all" copies every turn, through the filter of conversation forks (the
  // caller's own "thread.created" stays behind); an unknown caller seeds
  // nothing.
  const auto count = seeded_turns().size();
  // Earlier seeds stay in thread-2, so A, B, A lands behind the A, A from "+1".
  run(agent_control::seed_agent_thread_history(*runtime_, "thread-1", "thread-2", "all"));
  after = seeded_turns();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(count), after.end()),
            (std::vector<std::string>{"A", "B", "A"}));
  run(agent_control::seed_agent_thread_history(*runtime_, "no-such-thread", "thread-2", "all"));
}

}  // namespace
}  // namespace kelvo_core::runtime
