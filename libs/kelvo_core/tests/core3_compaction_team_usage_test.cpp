// Tokens a compaction spends outside any turn's usage accounting (a native
// compaction, an idle summary) reach the goals of the compacting thread's
// team ancestors, as a turn's tokens do.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/testing/compacting_engine.hpp"
#include "kelvo_core/tests/runtime_fakes.hpp"

namespace kelvo_core::runtime {
namespace {

namespace tr = kelvo_api::transcript;
namespace script = kelvo_core::testing;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamState;
using testing::CompactingEngine;
using testing::ManualCompactionClock;
using Items = std::vector<tr::TranscriptItem>;

constexpr const char* kWorkspace = "/tmp";

// The id doubles as the display name, so it is copied twice, while the thread and the parent are
// moved in. The parent is a thread id, not a member id; with std::nullopt the member has no parent
// of its own on record.
TeamMemberDescriptor teammate(std::string id, std::string thread, std::optional<std::string> parent) {
  TeamMemberDescriptor member;
  member.id = id;
  member.name = id;
  member.thread_id = std::move(thread);
  member.parent_thread_id = std::move(parent);
  return member;
}

// "lead" leads team-a; "member" works for the lead (no parent named, so the
// lead is its parent); "sub" was started by "member". "stranger" is in no
// team. Every thread has an active goal.
class CompactionTeamUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps its own pointer to the engine it registers, so a test can queue replies
    // after the runtime has been built around it.
    engine_ = std::make_shared<CompactingEngine>("mock");
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(engine_);
    builder.tool_contributor(std::make_shared<testing::FakeContributor>("tools", "read_file"));
    builder.thread_store_factory(
        std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>(scratch_.path() / "threads"));
    RuntimeConfig config;
    config.workspace = kWorkspace;
    config.provider = "mock";
    config.file_backed_dynamic_context = false;
    config.team_data_dir = scratch_.path() / "teams";
    // The runtime is handed a reference to the bus, so the bus has to be constructed before
    // Runtime::create and outlive the runtime.
    bus_.emplace(event_bus::kRuntimeEventCapacity);
    runtime_ = Runtime::create(std::move(builder).build(), std::move(config), *bus_);
    clock_ = std::make_shared<ManualCompactionClock>();
    runtime_->set_compaction_clock(clock_);
    // Each thread gets a goal here because tokens_used() dereferences the goal it looks up; a
    // thread without one would break every test.
    for (const char* id : kThreads) {
      auto metadata = kelvo_api::thread_store_testing::thread_metadata(id, kelvo_base::DateTime::now_utc());
      metadata.workspace = kWorkspace;
      run(runtime_->thread_store()->create_thread(std::move(metadata)));
      run(runtime_->goal_controller()->create_thread_goal(id, "ship it", std::nullopt));
    }
    TeamState team;
    team.id = "team-a";
    team.lead_thread_id = "lead";
    team.members.push_back(teams::members::lead_member("lead", std::nullopt, std::nullopt,
                                                       kelvo_api::policy_mode::PolicyMode::Default));
    team.members.push_back(teammate("m1", "member", std::nullopt));
    // "sub" names the thread "member" as its parent, not the member id "m1". Its chain of
    // ancestors is therefore sub, member, lead.
    team.members.push_back(teammate("m2", "sub", "member"));
    team.created_at = kelvo_base::DateTime::now_utc();
    team.updated_at = team.created_at;
    run(runtime_->team_manager().create_team(team));
  }

  // Drives a task to its end on the fixture's loop, so each step has finished before the next one
  // starts.
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }
  // Reads every thread's goal, not just those expected to change, so a comparison with the whole
  // map also catches a charge to the wrong thread.
  std::map<std::string, std::int64_t> tokens_used() {
    std::map<std::string, std::int64_t> out;
    for (const char* id : kThreads) out[id] = run(runtime_->goal_controller()->get_thread_goal(id))->tokens_used;
    return out;
  }

  static constexpr const char* kThreads[] = {"lead", "member", "sub", "stranger"};
  // Members are destroyed in reverse order: the runtime goes before the bus it refers to, and the
  // loop and scratch directory go after both.
  kelvo_base::testing::TempDir scratch_;
  kelvo_base::Runtime loop_;
  std::optional<event_bus::EventBus> bus_;
  std::shared_ptr<CompactingEngine> engine_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<ManualCompactionClock> clock_;
};

TEST_F(CompactionTeamUsageTest, NativeCompactionChargesTheThreadAndEveryTeamAncestorOnce) {
  // The compaction runs in the name of a turn of "sub" that has no usage
  // accounting of its own (as an explicit compaction request does).
  run(runtime_->goal_controller()->begin_turn("sub", "turn-c", false));
  // The reply must be queued before the compaction starts. Its usage of 10 and 5 makes the 15
  // tokens expected below.
  engine_->push_compaction({script::usage(10, 5), script::metadata(script::compaction_metadata("cmp-1", "opaque")),
                            script::completed()});
  const Items transcript = {tr::UserMessage::from_text("hello"), tr::AssistantMessage{"hi", std::nullopt}};
  transcript_compaction::RuntimeCompactionHost host(*runtime_);
  auto outcome =
      run(transcript_compaction::compact_with_provider(host, "mock", "mock", transcript, "sub", "turn-c", {}));
  // A fatal check, since the token counts below mean nothing if the compaction ended in another
  // outcome.
  ASSERT_TRUE(std::holds_alternative<compaction::provider_outcome::Compacted>(outcome));
  // "sub" is charged 15 for itself, then its parent "member", then "lead" above that. A lead
  // charged both directly and through "member" would show 30.
  EXPECT_EQ(tokens_used(),
            (std::map<std::string, std::int64_t>{{"lead", 15}, {"member", 15}, {"sub", 15}, {"stranger", 0}}));
}

TEST_F(CompactionTeamUsageTest, IdleSummaryChargesTheLeadOfAMember) {
  run(runtime_->goal_controller()->begin_turn("member", "turn-i", false));
  // This goes into the engine's ordinary rounds, not its compaction queue, because the summary
  // comes back as plain text. Its usage is 30 + 4 = 34.
  engine_->rounds().push_round({script::text("short"), script::usage(30, 4), script::completed()});
  const Items working = {tr::UserMessage::from_text(std::string(400, 'x')),
                         tr::AssistantMessage{std::string(400, 'y'), std::nullopt}};
  transcript_compaction::RuntimeCompactionHost host(*runtime_);
  // The deadline is counted from the manual clock that the runtime was given, so it does not
  // depend on how long the test really takes.
  const std::string summary = run(transcript_compaction::summarize_cached_transcript(
      host, "member", "turn-i", "mock", "mock", working, clock_->now() + std::chrono::seconds(60)));
  EXPECT_EQ(summary, "short");
  // Charges travel up the team only: "sub" sits below "member" and stays at 0, while the lead gets
  // the same 34.
  EXPECT_EQ(tokens_used(),
            (std::map<std::string, std::int64_t>{{"lead", 34}, {"member", 34}, {"sub", 0}, {"stranger", 0}}));
}

}  // namespace
}  // namespace kelvo_core::runtime
