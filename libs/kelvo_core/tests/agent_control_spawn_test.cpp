// spawn_agent and wait_agent through the runtime's dispatcher, and the pure
// rules beneath them: task names, fork depths, agent targets and the
// identity block of a spawned agent.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/raise_count.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/agent_control_targets.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/testing/compacting_engine.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

namespace ac = agent_control;
using kelvo_api::teams::TeamMailboxMessageKind;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberRole;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_base::Json;

// Traces the rule that turns a free-form task name into a path segment. Outer blanks go, letters
// are lowered and composed, and a run of other characters becomes a single underscore, so "a--b"
// gives "a_b". When nothing usable is left, the name is spelled out in hex after "task_": three
// "!" of byte 0x21 give "task_21_21_21". A blank name has no segment and yields nullopt, which
// differs from the single underscore, a valid name by itself.
TEST(AgentControlRulesTest, TaskNamesBecomeOnePathSegment) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Release-Audit  ", "release_audit"},
      {"a--b", "a_b"},
      {"\xC3\x9C" "ber Task", "\xC3\xBC" "ber_task"},          // Über Task
      {"U\xCC\x88" "ber", "\xC3\xBC" "ber"},                    // decomposed Ü composes
      {"!!!", "task_21_21_21"},
      {"-", "task_2d"},
      {"_", "_"},
      {"   ", std::nullopt},
      {"step 2\xE2\x85\xA0", "step_2\xE2\x85\xB0"},             // Roman numeral one is numeric and lowered
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ac::normalize_task_name(name), expected);
  }
}

// A missing or blank value counts as "all", and the two words match in any case. A count is
// returned as a plain decimal, so "+007" becomes "7". The largest one accepted is
// 18446744073709551615, which is 2^64 - 1; one more no longer fits 64 bits and is refused along
// with zero, signs without digits and fractions.
TEST(AgentControlRulesTest, ForkTurnsAreAllNoneOrAPositiveCount) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> accepted = {
      {std::nullopt, "all"}, {"", "all"}, {"  ", "all"}, {"ALL", "all"}, {"None", "none"},
      {"+007", "7"},         {"18446744073709551615", "18446744073709551615"}};
  for (const auto& [value, expected] : accepted) EXPECT_EQ(ac::normalize_fork_turns(value), expected);
  for (const char* bad : {"0", "-1", "1.5", "+", "all turns", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    // ADD_FAILURE records the failure without throwing, so an accepted value is reported and the
    // loop still tries the remaining ones.
    try {
      ac::normalize_fork_turns(std::string(bad));
      ADD_FAILURE() << "accepted";
    } catch (const kelvo_base::Error& error) {
      EXPECT_STREQ(error.what(), "fork_turns must be `none`, `all`, or a positive integer string");
    }
  }
}

TEST(AgentControlRulesTest, DepthsAndIdentityBlocks) {
  // The depth counts the non-empty segments below /root. A trailing or doubled slash adds nothing,
  // so "/root/a//b/" has the segments a and b and depth 2. "/rootx" merely starts with the same
  // letters; it is not below the root and has no depth at all, which callers must tell apart from
  // depth 0.
  EXPECT_EQ(ac::canonical_agent_depth("/root"), 0u);
  EXPECT_EQ(ac::canonical_agent_depth("/root/"), 0u);
  EXPECT_EQ(ac::canonical_agent_depth("/root/a//b/"), 2u);
  EXPECT_EQ(ac::canonical_agent_depth("/rootx"), std::nullopt);

  // The agent type is quoted exactly as given, outer blanks included. Blankness is judged
  // separately: a type of blanks alone leaves the whole "agent type" phrase out of the block.
  const std::string block = ac::subagent_developer_instructions("/root/a", "/root", std::string("  audit "), false);
  EXPECT_TRUE(block.starts_with("<kelvo-subagent-identity>\nYou are the long-lived collaboration subagent at /root/a. "
                                "Your assigned agent type is \"  audit \". Your direct parent is /root. You share"));
  EXPECT_TRUE(block.ends_with("delivered to that direct parent.\n</kelvo-subagent-identity>"));
  EXPECT_EQ(ac::subagent_developer_instructions("/root/a", "/root", std::string("  "), true)
                .find("agent type"),
            std::string::npos);
  // Stripping cuts from the opening tag through the closing tag and then trims the ends of what
  // remains. The newlines on both sides of the cut stay, two from before it and one from after,
  // which is why three stand before " tail".
  EXPECT_EQ(ac::without_subagent_identity_instructions("be brief\n\n" + block + "\n tail "), "be brief\n\n\n tail");
  // With no closing tag, everything from the opening tag onwards is dropped, so half a block never
  // survives into the instructions.
  EXPECT_EQ(ac::without_subagent_identity_instructions(" keep <kelvo-subagent-identity> lost"), "keep");
}

// The "git-worktree" provider as the spawn sees it: each fork a folder of
// the scratch space; removals are counted.
class FolderForks final : public kelvo_api::forks::ForkProvider {
 public:
  explicit FolderForks(std::filesystem::path base) : base_(std::move(base)) {}
  // The id must be "git-worktree", since a spawn with worktree isolation looks for a provider of
  // that name and fails when none is registered under it.
  kelvo_api::forks::ForkProviderDescriptor descriptor() const override {
    kelvo_api::forks::ForkProviderDescriptor descriptor;
    descriptor.id = "git-worktree";
    descriptor.capabilities.create = true;
    descriptor.capabilities.remove = true;
    return descriptor;
  }
  // Makes a plain folder and never runs git. The id is the requested name, or "fork" without one,
  // and the workspace is that id below base_. The ownership is copied from the request because the
  // later clean-up decides by it whether a thread may have its fork removed.
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> create_fork(kelvo_api::forks::ForkRequest request) const override {
    kelvo_api::forks::WorkspaceFork fork;
    fork.id = request.name.value_or("fork");
    fork.provider_id = "git-worktree";
    fork.ownership = request.ownership;
    fork.source_workspace = request.source_workspace.string();
    fork.workspace = (base_ / fork.id).string();
    // The folder has to exist for the member to have a real working directory; the call also
    // succeeds when the folder is already there.
    std::filesystem::create_directories(fork.workspace);
    co_return fork;
  }
  kelvo_base::Task<std::vector<kelvo_api::forks::WorkspaceFork>> list_forks(std::filesystem::path) const override {
    co_return std::vector<kelvo_api::forks::WorkspaceFork>{};
  }
  // Gives back the id and provider alone; the workspace and ownership stay at their defaults.
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> resume_fork(std::string fork_id) const override {
    kelvo_api::forks::WorkspaceFork fork;
    fork.id = std::move(fork_id);
    fork.provider_id = "git-worktree";
    co_return fork;
  }
  // Counts the request and reports success, but leaves the folder on disk. Tests therefore check
  // the counter and the stored fork status, not the file system.
  kelvo_base::Task<kelvo_api::forks::RemoveForkResult> remove_fork(std::string fork_id,
                                                                   std::filesystem::path workspace) const override {
    ++*removed;
    co_return kelvo_api::forks::RemoveForkResult{fork_id, workspace, true};
  }
  // Held through a pointer because remove_fork is const: the pointer may not change there, while
  // the int behind it may. It starts at zero with each new provider.
  std::shared_ptr<int> removed = std::make_shared<int>(0);

 private:
  std::filesystem::path base_;
};

// thread-1 is the lead; its calls go straight to the dispatcher, while the
// member's turns run on the scripted engine.
class AgentControlSpawnTest : public ScratchBeforeEngine, public TurnEngineTest {
 protected:
  // Most tests need no fork provider, so the default runtime has none. The base classes are built
  // in the order listed and torn down in reverse, which keeps ScratchBeforeEngine alive for as
  // long as TurnEngineTest exists.
  void SetUp() override { build_with(nullptr); }
  // Builds the runtime and then prepares both stored threads. The worktree test calls it a second
  // time, after SetUp, to get a runtime with a provider; the thread metadata must be filled in
  // again then, which is why that step lives here and not in SetUp.
  void build_with(std::shared_ptr<FolderForks> forks) {
    build(
        true, [this](RuntimeConfig& config) { config.team_data_dir = scratch_.path() / "teams"; },
        [forks](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
          // A null provider registers nothing, and that state is what the "available: none"
          // refusal is checked against.
          if (forks) builder.fork_provider(forks);
        });
    // A member inherits its caller's stored model.
    const RuntimeConfig config = runtime_->config();
    // thread-2 gets the same treatment because tests also call tools from it, both as a member and
    // as a thread outside any team.
    for (const char* id : {"thread-1", "thread-2"}) {
      auto metadata = *run(runtime_->load_thread_metadata(id));
      metadata.provider = config.provider;
      metadata.model = config.model;
      run(runtime_->thread_store()->update_thread_metadata(std::move(metadata)));
    }
  }

  // Drives the loop until the tool has answered, so a wait made through here must be able to end
  // without further help from the test. A wait that has to overlap with other steps is spawned on
  // the loop instead. Turn and call ids are derived from the arguments, for example
  // "turn-of-thread-1" and "call-spawn_agent".
  kelvo_api::tools::ToolResult call(const std::string& tool, const std::string& arguments,
                                    const std::string& thread = "thread-1") {
    return run(runtime_->execute_agent_control_tool(thread, "turn-of-" + thread, "call-" + tool, tool,
                                                    kelvo_base::parse_json(arguments)));
  }
  // Folds a result into one comparable string: "ok" for success, otherwise the kind and the
  // message, as in "invalid_arguments: message must not be blank". It relies on an error result
  // carrying both as strings under "error".
  static std::string error_of(const kelvo_api::tools::ToolResult& result) {
    if (!result.is_error) return "ok";
    const Json& error = *result.data.find("error");
    return std::string(*error.find("kind")->as_str()) + ": " + std::string(*error.find("message")->as_str());
  }
  static std::string text(const Json& value, const char* key) {
    const Json* found = value.find(key);
    return found && found->as_str() ? std::string(*found->as_str()) : std::string("<none>");
  }
  std::vector<TeamState> all_teams() { return run(runtime_->team_manager().list()); }
  // thread-1's team `team_id` with one idle member in thread-2.
  void add_idle_member(const std::string& team_id, const std::string& name, const std::string& agent_path) {
    // Writes the team straight into the manager, so no turn runs and the scripted engine is not
    // touched. The lead goes in first and the member second, the same order a spawn produces, so
    // members[1] is the member in both cases.
    TeamState team;
    team.id = team_id;
    team.lead_thread_id = "thread-1";
    team.members.push_back(teams::members::lead_member("thread-1", std::nullopt, std::nullopt,
                                                       kelvo_api::policy_mode::PolicyMode::Default));
    TeamMemberDescriptor idle;
    idle.id = "member-1";
    idle.role = TeamMemberRole::Teammate;
    idle.name = name;
    idle.thread_id = "thread-2";
    idle.agent_path = agent_path;
    idle.status = TeamMemberStatus::Idle;
    idle.parent_thread_id = "thread-1";
    team.members.push_back(idle);
    team.created_at = kelvo_base::DateTime::now_utc();
    team.updated_at = team.created_at;
    run(runtime_->team_manager().create_team(team));
  }
  // thread-1's wait for that member, 20 s long, once it sleeps on `clock`.
  kelvo_base::JoinHandle<kelvo_api::tools::ToolResult> start_wait(
      const std::shared_ptr<testing::ManualCompactionClock>& clock) {
    // Spawned and not run, because the test has to act while the wait is still pending. The target
    // is fixed to "slow", so a member of that name must have been added before.
    auto waiting = kelvo_base::spawn(loop_, runtime_->execute_agent_control_tool(
                                                "thread-1", "lead-turn", "call-wait", "wait_agent",
                                                kelvo_base::parse_json(R"({"target":"slow","timeout_ms":20000})")));
    // Yields until the wait has asked the clock for its first sleep. Advancing the clock earlier
    // would move time before the wait had set its limit. The clock is a parameter because a
    // coroutine copies its parameters into its own frame, while captures stay behind in the lambda
    // object.
    run([](std::shared_ptr<testing::ManualCompactionClock> clock) -> kelvo_base::Task<void> {
      while (clock->sleeps().empty()) co_await kelvo_base::yield_now();
    }(clock));
    return waiting;
  }
};

// Each case twice: over copies of the teams, and through the runtime, which
// searches its cached teams in place by their members' index.
TEST_F(AgentControlSpawnTest, TargetsResolveByIdentityThenPathThenTaskName) {
  // Leaves the status and turn at their defaults; the one case that needs them sets them on the
  // member afterwards.
  const auto make = [](std::string id, std::string thread, std::optional<std::string> path, std::string name,
                       std::optional<std::string> task = std::nullopt) {
    TeamMemberDescriptor m;
    m.id = std::move(id);
    m.thread_id = std::move(thread);
    m.agent_path = std::move(path);
    m.name = std::move(name);
    m.task_name = std::move(task);
    m.role = TeamMemberRole::Teammate;
    return m;
  };
  TeamState a;
  a.id = "team-a";
  a.members.push_back(teams::members::lead_member("t-lead", std::nullopt, std::nullopt,
                                                  kelvo_api::policy_mode::PolicyMode::Default));
  a.members.push_back(make("member-1", "t-1", "/root/reviewer", "reviewer", "reviewer"));
  a.members.push_back(make("member-2", "t-2", "/root/planner", "planner", "planner"));
  a.members.push_back(make("member-3", "t-3", "/root/planner/reviewer", "reviewer", "reviewer"));
  // This member's thread id equals the id of a member in team-b, which makes "member-1x" match two
  // different agents. Its name also carries a ":2" suffix, and it has neither path nor task name,
  // so "worker" can find it by the name without that suffix alone.
  a.members.push_back(make("member-4", "member-1x", std::nullopt, "worker:2"));
  TeamState b;
  b.id = "team-b";
  // t-lead is in team-a as a member and in team-b as its lead thread, so it can reach agents of
  // both, and a target has to be unique across the two.
  b.lead_thread_id = "t-lead";
  b.members.push_back(make("member-1x", "t-9", "/root/docs", "docs", "docs"));
  // The copies are taken before the status change below. The search over copies thus sees default
  // statuses, while the runtime is given the running member.
  const std::vector<TeamState> teams = {a, b};
  // Running with no turn here: the runtime shows it interrupted.
  a.members[2].status = TeamMemberStatus::Running;
  a.members[2].current_turn_id = "turn-elsewhere";
  run(runtime_->team_manager().create_team(a));
  run(runtime_->team_manager().create_team(b));

  struct Case {
    std::string caller;
    std::string target;
    std::string result;  // "team/member" or the error
  };
  // A bare name is looked up relative to the caller first. From the lead, "reviewer" means
  // /root/reviewer and finds member-1; from t-2, whose path is /root/planner, the same word means
  // /root/planner/reviewer and finds member-3. A trailing slash is ignored, so "/root/" is the
  // lead, but "///" has no segments and names nobody.
  const std::vector<Case> cases = {
      {"t-lead", "reviewer", "team-a/member-1"},
      {"t-2", "reviewer", "team-a/member-3"},
      {"t-lead", "/root/", "team-a/lead"},
      {"t-lead", "t-2", "team-a/member-2"},
      {"t-lead", "worker", "team-a/member-4"},
      {"t-lead", "member-1x", "ambiguous agent target \"member-1x\"; use the canonical path from list_agents"},
      {"t-lead", "///", "unknown agent target \"///\""},
      {"t-lead", "  ", "agent target must not be empty"},
  };
  // Success and failure end up in the same kind of string, which lets a case state either one as
  // its expected result and holds both searches to identical error texts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string copied;
    std::string in_place;
    try {
      const auto target = ac::resolve_agent_target_in_teams(c.caller, c.target, teams);
      copied = target.team_id + "/" + target.member.id;
    } catch (const kelvo_base::Error& error) {
      copied = error.what();
    }
    try {
      const auto target = run(ac::resolve_agent_target(*runtime_, c.caller, c.target));
      in_place = target.team_id + "/" + target.member.id;
      // Checked in the runtime's search alone, since it is the runtime that knows which turns are
      // live. The stored Running status with a turn it does not know is shown as Interrupted, and
      // the turn id is cleared.
      if (target.member.id == "member-2") {
        EXPECT_EQ(target.member.status, TeamMemberStatus::Interrupted);
        EXPECT_FALSE(target.member.current_turn_id);
      }
    } catch (const kelvo_base::Error& error) {
      in_place = error.what();
    }
    EXPECT_EQ(copied, c.result);
    EXPECT_EQ(in_place, c.result);
  }
  // "t-9x" extends the real thread id "t-9", so a lookup that matched by prefix would wrongly find
  // a team for it. Membership is settled before the target is looked at.
  for (const std::string caller : {"t-x", "t-9x"}) {
    try {
      run(ac::resolve_agent_target(*runtime_, caller, "x"));
      ADD_FAILURE();
    } catch (const kelvo_base::Error& error) {
      EXPECT_STREQ(error.what(), "caller is not part of an agent team");
    }
  }
  // An empty list of teams gives the same error as a list without the caller.
  try {
    ac::resolve_agent_target_in_teams("t-x", "x", {});
    ADD_FAILURE();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "caller is not part of an agent team");
  }
  // The third argument is the verb placed in the self-target message. Root is refused whoever
  // asks, an agent is refused when the thread id is its own, and nullopt means the action may go
  // ahead.
  EXPECT_EQ(ac::reject_root_or_self("t-1", a.members[0], "interrupt"), "root is not a spawned agent");
  EXPECT_EQ(ac::reject_root_or_self("t-1", a.members[1], "follow up"), "an agent cannot follow up itself");
  EXPECT_EQ(ac::reject_root_or_self("t-lead", a.members[1], "follow up"), std::nullopt);
}

TEST_F(AgentControlSpawnTest, SpawnedMemberWorksAndTheWaitReportsItsResult) {
  // The gate holds the member in its turn, so the spawn can be seen to answer "running" and the
  // wait has something to wait for.
  auto gate = std::make_shared<script::Gate>();
  // The round must be queued before the spawn, because the member's turn starts as part of it and
  // takes its script from the engine.
  engine_->push_round({script::wait_for(gate), script::text("all good"), script::completed()});
  const auto spawned = call("spawn_agent", R"({"task_name":"Reviewer","message":"check a.txt"})");
  ASSERT_FALSE(spawned.is_error) << error_of(spawned);
  const std::string member_thread = text(spawned.data, "thread_id");
  EXPECT_EQ(spawned.output, "spawned subagent /root/reviewer (thread " + member_thread + ")");
  EXPECT_EQ(text(spawned.data, "member_id"), "member-1");
  EXPECT_EQ(text(spawned.data, "task_name"), "/root/reviewer");
  EXPECT_EQ(text(spawned.data, "status"), "running");
  EXPECT_EQ(text(spawned.data, "workspace"), kWorkspace);
  // The key is present with a null value: without isolation the member works in the caller's own
  // workspace and has no fork.
  EXPECT_TRUE(spawned.data.find("workspace_fork")->is_null());

  // The member stays at the gate while the wait starts.
  auto waiting = kelvo_base::spawn(loop_, runtime_->execute_agent_control_tool(
                                              "thread-1", "lead-turn", "call-wait", "wait_agent",
                                              kelvo_base::parse_json(R"({"timeout_ms":60000})")));
  run([](std::shared_ptr<ProgrammableEngine> engine) -> kelvo_base::Task<void> {
    // Waits for the member's request to reach the engine, at which point its turn is truly under
    // way. The bound of 5000 sleeps of 1 ms, at least five seconds in all, stops this loop if the
    // request never comes.
    for (int i = 0; i < 5000 && engine->requests().empty(); ++i) co_await kelvo_base::sleep(std::chrono::milliseconds(1));
  }(engine_));
  gate->open();
  const auto waited = run(waiting.join());
  ASSERT_FALSE(waited.is_error) << error_of(waited);
  // Normally the completion event; when the member ended before the wait
  // subscribed, its stored status.
  EXPECT_TRUE(waited.output == "subagent completed" || waited.output == "agent result already available")
      << waited.output;
  const Json& agent = (*waited.data.find("agents"))[0];
  EXPECT_EQ(text(agent, "final_message"), "all good");
  EXPECT_EQ(text(agent, "status"), "completed");
  EXPECT_EQ(text(agent, "agent_path"), "/root/reviewer");

  // The member's one request: its task arrived as mail, its instructions
  // carry the identity block.
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& transcript = requests[0].transcript;
  // get_if gives null when the last entry is another kind of transcript item, so the assertion
  // must come before the text is read.
  const auto* prompt = std::get_if<kelvo_api::transcript::UserMessage>(&transcript.back());
  ASSERT_NE(prompt, nullptr);
  EXPECT_NE(prompt->text.find("Message Type: NEW_TASK\nTask name: /root/reviewer\nSender: /root\nPayload:\ncheck a.txt"),
            std::string::npos)
      << prompt->text;
  const auto metadata = run(runtime_->load_thread_metadata(member_thread));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->parent_thread_id, "thread-1");
  ASSERT_TRUE(metadata->developer_instructions);
  EXPECT_NE(metadata->developer_instructions->find("subagent at /root/reviewer."), std::string::npos);

  // The wait may answer before the member's turn has wound down completely. The stored team is
  // read after the thread is idle, so these checks do not race with the end of the turn.
  wait_idle(member_thread);
  const auto teams = all_teams();
  ASSERT_EQ(teams.size(), 1u);
  const TeamState& team = teams[0];
  EXPECT_EQ(team.lead_thread_id, "thread-1");
  EXPECT_EQ(team.display_mode, kelvo_api::teams::AgentTeamDisplayMode::InProcess);
  ASSERT_EQ(team.members.size(), 2u);
  EXPECT_EQ(team.members[1].status, TeamMemberStatus::Completed);
  EXPECT_EQ(team.members[1].final_message, "all good");
  EXPECT_EQ(team.members[1].name, "reviewer");
  // The final answer is also mailed to the lead, as the newest message in the team's mailbox,
  // after the task mail that started the member.
  ASSERT_FALSE(team.mailbox.empty());
  EXPECT_EQ(team.mailbox.back().kind, TeamMailboxMessageKind::FinalAnswer);
  EXPECT_EQ(team.mailbox.back().to_member_id, "lead");

  // A second spawn of the same name under the same parent is refused.
  EXPECT_EQ(error_of(call("spawn_agent", R"({"task_name":"reviewer","message":"again"})")),
            "spawn_failed: agent path \"/root/reviewer\" already exists; send a follow-up to that agent or choose "
            "another task_name");
  // Every collaborator has finished: the wait answers at once.
  const auto again = call("wait_agent", "{}");
  EXPECT_EQ(again.output, "agent result already available");
}

TEST_F(AgentControlSpawnTest, BadArgumentsAndRefusalsAreErrorResults) {
  // Expected for a call that sets "model" but leaves out fork_turns: a missing value means "all",
  // and a full-history fork has to keep its parent's model.
  const std::string full_history =
      "invalid_arguments: Full-history forks inherit the parent model, provider, and reasoning effort. Omit model, "
      "model_provider, and reasoning_effort, or use fork_turns `none` or a positive integer. agent_type is only a "
      "collaboration label and is allowed with full history.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"task_name":"  ","message":"x"})", "invalid_arguments: task_name must not be blank"},
      {R"({"task_name":"a","message":" \n"})", "invalid_arguments: message must not be blank"},
      {R"({"task_name":"a","message":"x","fork_turns":"0"})",
       "invalid_arguments: fork_turns must be `none`, `all`, or a positive integer string"},
      {R"({"task_name":"a","message":"x","model":"m"})", full_history},
      {R"({"task_name":"a","message":"x","workspace_isolation":"worktree"})",
       "spawn_failed: fork provider \"git-worktree\" is not installed (available: none)"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(error_of(call("spawn_agent", arguments)), expected);
  }
  // A missing field, an unknown key and an unknown isolation value in turn. The kind alone is
  // compared, leaving the wording of the rest free.
  for (const char* arguments : {R"({"task_name":"a"})", R"({"task_name":"a","message":"x","extra":1})",
                                R"({"task_name":"a","message":"x","workspace_isolation":"copy"})"}) {
    SCOPED_TRACE(arguments);
    EXPECT_TRUE(error_of(call("spawn_agent", arguments)).starts_with("invalid_arguments: "));
  }
  // No member was made; the worktree refusal comes after the caller's team
  // was started, and that team stays.
  for (const auto& team : all_teams()) EXPECT_EQ(team.members.size(), 1u);

  // The limits are inclusive. 9999 and 3600001 each lie one millisecond outside, while 10000 is
  // accepted further down.
  EXPECT_EQ(error_of(call("wait_agent", R"({"timeout_ms":9999})")),
            "invalid_arguments: timeout_ms must be between 10000 and 3600000");
  EXPECT_EQ(error_of(call("wait_agent", R"({"timeout_ms":3600001})")),
            "invalid_arguments: timeout_ms must be between 10000 and 3600000");
  EXPECT_EQ(error_of(call("wait_agent", R"({"target":"x"})", "thread-2")), "unknown_agent: caller is not part of an agent team");
  EXPECT_EQ(error_of(call("wait_agent", R"({"target":" "})")), "unknown_agent: agent target must not be empty");
  // Without a target, a caller outside any team gets an empty, successful answer. Naming a target
  // from the same thread is an error, because there is no team to look it up in.
  const auto none = call("wait_agent", R"({"timeout_ms":10000})", "thread-2");
  EXPECT_EQ(none.output, "no subagents to wait for");
  EXPECT_EQ(kelvo_base::to_json_string(none.data), R"({"timed_out":false,"agents":[]})");
}

TEST_F(AgentControlSpawnTest, DepthLimitAndMailForTheWaiterEndTheirCalls) {
  // thread-2 sits five levels below the root.
  add_idle_member("team-deep", "e", "/root/a/b/c/d/e");

  // The caller's path /root/a/b/c/d/e has depth 5, so the new agent would be at depth 6, one past
  // the maximum. The refusal leaves the team as it was, with the lead and one member.
  EXPECT_EQ(error_of(call("spawn_agent", R"({"task_name":"f","message":"go"})", "thread-2")),
            "spawn_failed: agent nesting depth limit reached: maximum 5 levels below /root");
  EXPECT_EQ(all_teams()[0].members.size(), 2u);

  // Undelivered mail for the lead ends the wait before it starts.
  run(runtime_->team_manager().append_mailbox_message("team-deep", std::string("member-1"), "lead",
                                                       TeamMailboxMessageKind::Message, "progress"));
  // The target is idle and still has no result, so it is the mail that ends the wait. The answer
  // still lists the agent with its present status, letting the caller see that nothing has
  // finished.
  const auto waited = call("wait_agent", R"({"target":"/root/a/b/c/d/e"})");
  EXPECT_EQ(waited.output, "wait interrupted by mailbox or steer activity");
  EXPECT_EQ(text(waited.data, "activity"), "mailbox_or_steer");
  EXPECT_EQ(text(waited.data, "parent_thread_id"), "thread-1");
  EXPECT_EQ(text((*waited.data.find("agents"))[0], "status"), "idle");
}

TEST_F(AgentControlSpawnTest, TheWaitsTimeLimitRunsOnTheRuntimeClock) {
  auto clock = std::make_shared<testing::ManualCompactionClock>();
  // The clock has to be in place before the wait starts, so that its sleep lands on the manual
  // clock and the twenty seconds never pass in real time.
  runtime_->set_compaction_clock(clock);
  add_idle_member("team-w", "slow", "/root/slow");

  auto waiting = start_wait(clock);
  EXPECT_EQ(clock->sleeps().front(), std::chrono::milliseconds(20000));
  // Other events wake the wait, which sleeps again for what is left; its
  // timer, losing to each of them, unwinds nothing.
  const std::size_t raised = kelvo_base::testing::raised_exceptions.load();
  run([](std::shared_ptr<Runtime> runtime, std::shared_ptr<testing::ManualCompactionClock> clock)
          -> kelvo_base::Task<void> {
    // Sends one event at a time and goes on when the wait has gone back to sleep, so twenty events
    // cause twenty separate wake-ups. If each beaten timer unwound with an exception, the counter
    // would rise by at least 20; the bound below is 5. The counter is compared with its earlier
    // value because other code may have raised before.
    for (int i = 0; i < 20; ++i) {
      const std::size_t sleeps = clock->sleeps().size();
      runtime->event_bus().send(kelvo_api::events::KelvoEvent{});
      while (clock->sleeps().size() == sleeps) co_await kelvo_base::yield_now();
    }
  }(runtime_, clock));
  EXPECT_LT(kelvo_base::testing::raised_exceptions.load() - raised, 5u);
  // The manual clock has not moved during the events, so the remaining time is still the full
  // 20000 ms.
  EXPECT_EQ(clock->sleeps().back(), std::chrono::milliseconds(20000));
  // Short of the limit the wait goes on; at the limit it ends.
  clock->advance(std::chrono::milliseconds(19999));
  EXPECT_FALSE(waiting.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  // Running into the limit is an ordinary result with timed_out set, not an error: 19999 ms plus
  // the last 1 ms make up the whole limit.
  const auto waited = run(waiting.join());
  EXPECT_EQ(waited.output, "wait timed out");
  EXPECT_EQ(waited.data.find("timed_out")->as_bool(), true);
}

TEST_F(AgentControlSpawnTest, TheWaitEndsAtItsLimitWhileTheBusNeverFallsQuiet) {
  // Every other thread's events pass the wait's receiver. Sent faster than
  // the wait takes them, there is always one ready when the wait looks
  // again, before its timer even starts.
  auto clock = std::make_shared<testing::ManualCompactionClock>();
  runtime_->set_compaction_clock(clock);
  add_idle_member("team-w", "slow", "/root/slow");
  auto waiting = start_wait(clock);
  // An upper bound on the rounds, so that a wait which never ends fails the comparison below and
  // does not keep this loop going for ever.
  constexpr std::size_t kMostRounds = 50000;
  const std::size_t rounds = run([](std::shared_ptr<Runtime> runtime, std::shared_ptr<testing::ManualCompactionClock> clock,
                                    const kelvo_base::JoinHandle<kelvo_api::tools::ToolResult>& waiting)
                                     -> kelvo_base::Task<std::size_t> {
    std::size_t round = 0;
    // Two events go out for each yield, which keeps the receiver supplied. At round 8 the clock
    // jumps by the full 20000 ms while events keep coming, and the wait has to notice its limit
    // between them. The returned count equals kMostRounds if it did not finish, so the check asks
    // for strictly less.
    for (; round < kMostRounds && !waiting.is_finished(); ++round) {
      runtime->event_bus().send(kelvo_api::events::KelvoEvent{});
      runtime->event_bus().send(kelvo_api::events::KelvoEvent{});
      if (round == 8) clock->advance(std::chrono::milliseconds(20000));
      co_await kelvo_base::yield_now();
    }
    co_return round;
  }(runtime_, clock, waiting));
  EXPECT_LT(rounds, kMostRounds) << "the wait outlived its limit for as long as events came";
  const auto waited = run(waiting.join());
  EXPECT_EQ(waited.output, "wait timed out");
}

TEST_F(AgentControlSpawnTest, AMemberInheritsItsCallersRunnerBinding) {
  kelvo_api::remote_runner::ThreadRunnerBinding binding;
  binding.destination.id = "box";
  binding.destination.provider_id = "docker";
  binding.workspace = "/work/repo";
  binding.read_roots = {"/opt/ref"};
  // The caller's stored metadata is changed before the spawn, since that is the record the member
  // takes its binding from. The destination is stored twice, inside the binding and beside it, and
  // both copies have to reach the member.
  auto caller = *run(runtime_->load_thread_metadata("thread-1"));
  caller.runner_binding = binding;
  caller.runner_destination = binding.destination;
  run(runtime_->thread_store()->update_thread_metadata(std::move(caller)));

  engine_->push_round({script::text("ok"), script::completed()});
  const auto spawned = call("spawn_agent", R"({"task_name":"remote","message":"go"})");
  ASSERT_FALSE(spawned.is_error) << error_of(spawned);
  const std::string member_thread = text(spawned.data, "thread_id");
  wait_idle(member_thread);
  const auto member = run(runtime_->load_thread_metadata(member_thread));
  ASSERT_TRUE(member);
  EXPECT_EQ(member->runner_binding, binding);
  EXPECT_EQ(member->runner_destination, binding.destination);
}

TEST_F(AgentControlSpawnTest, MessagesAndFollowUpsReachTheMember) {
  engine_->push_round({script::text("first"), script::completed()});
  const auto spawned = call("spawn_agent", R"({"task_name":"helper","message":"start"})");
  ASSERT_FALSE(spawned.is_error) << error_of(spawned);
  const std::string member_thread = text(spawned.data, "thread_id");
  wait_idle(member_thread);

  // A message only queues for an idle member; a follow-up starts its turn,
  // which takes both in.
  const auto sent = call("send_message", R"({"target":"helper","message":"note this"})");
  ASSERT_FALSE(sent.is_error) << error_of(sent);
  EXPECT_EQ(sent.output, "queued message for agent /root/helper");
  // A null turn id shows that the message started no turn. The script for the second turn is
  // queued only after this point.
  EXPECT_TRUE(sent.data.find("turn_id")->is_null());
  engine_->push_round({script::text("second"), script::completed()});
  const auto followed = call("followup_task", R"({"target":"/root/helper","message":"now this"})");
  ASSERT_FALSE(followed.is_error) << error_of(followed);
  EXPECT_EQ(followed.output, "assigned follow-up to agent /root/helper");
  wait_idle(member_thread);
  const auto requests = engine_->requests();
  // One request for the spawn and one for the follow-up. The message caused none of its own; it
  // travels with the follow-up, and both texts are found in the last user message of the second
  // request.
  ASSERT_EQ(requests.size(), 2u);
  const auto* prompt = std::get_if<kelvo_api::transcript::UserMessage>(&requests[1].transcript.back());
  ASSERT_NE(prompt, nullptr);
  EXPECT_NE(prompt->text.find("Message Type: MESSAGE\nTask name: /root/helper\nSender: /root\nPayload:\nnote this"),
            std::string::npos)
      << prompt->text;
  EXPECT_NE(prompt->text.find("Message Type: NEW_TASK\nTask name: /root/helper\nSender: /root\nPayload:\nnow this"),
            std::string::npos)
      << prompt->text;

  EXPECT_EQ(error_of(call("followup_task", R"({"target":"/root","message":"x"})")),
            "invalid_target: root is not a spawned agent");
  // A blank target is refused here as a bad argument, whereas wait_agent reports the same blank
  // target as an unknown agent.
  EXPECT_EQ(error_of(call("send_message", R"({"target":" ","message":"x"})")),
            "invalid_arguments: target and message are required");
  EXPECT_EQ(error_of(call("send_message", R"({"target":"helper","message":"x"})", "thread-2")),
            "unknown_agent: caller is not part of an agent team");
}

TEST_F(AgentControlSpawnTest, ASpawnThatCannotRecordItsMemberArchivesTheMemberThread) {
  engine_->push_round({script::text("done"), script::completed()});
  const auto first = call("spawn_agent", R"({"task_name":"one","message":"go"})");
  ASSERT_FALSE(first.is_error) << error_of(first);
  wait_idle(text(first.data, "thread_id"));
  // Counted with the first member's thread already present, so that the second spawn alone could
  // change the number. An archived thread drops out of this listing.
  const auto listed = run(runtime_->thread_store()->list_threads()).size();
  // The team folder becomes unwritable.
  std::filesystem::remove_all(scratch_.path() / "teams");
  // A regular file at the folder's path makes every write below it fail, even for a root user,
  // whom mere permission bits would not stop. The temporary stream closes at the end of the
  // statement.
  std::ofstream(scratch_.path() / "teams") << "not a folder";
  const auto second = call("spawn_agent", R"({"task_name":"two","message":"go"})");
  EXPECT_TRUE(error_of(second).starts_with("spawn_failed: ")) << error_of(second);
  EXPECT_EQ(run(runtime_->thread_store()->list_threads()).size(), listed);
  // The unrecorded member is not left in the team either.
  const auto teams = all_teams();
  // The folder is gone, so this answer comes from the teams held in memory. They must agree with
  // what was recorded: the lead and the member "one", without "two".
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].members.size(), 2u);
}

TEST_F(AgentControlSpawnTest, ASpawnWritesTheTeamFileOnceAndItsAnswerIsDurable) {
  // The gate keeps the member inside its turn, so no write from its completion is counted and the
  // file still says Running when it is read back.
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::text("done"), script::completed()});
  const auto folder = scratch_.path() / "teams";
  // A watch can be placed only on a path that exists, so the folder is made before the runtime
  // would need it.
  std::filesystem::create_directories(folder);
  // Every write of a team file renames a finished file into place.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watching for files moved in counts finished writes and ignores the temporary files created
  // along the way. The kernel queues the events, so they can be read after the spawn has returned.
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO), 0);
  const auto spawned = call("spawn_agent", R"({"task_name":"worker","message":"go"})");
  ASSERT_FALSE(spawned.is_error) << error_of(spawned);
  int writes = 0;
  // The records are read in place through a cast, so the buffer needs the alignment of
  // inotify_event.
  alignas(inotify_event) char buffer[4096];
  // One read may return several records. As the descriptor is non-blocking, read returns -1 once
  // the queue is empty, and that ends the loop.
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name).ends_with(".json")) ++writes;
      // The records vary in length: a fixed header followed by len bytes of name, padding
      // included. With a 16-byte header and a len of 32, the next record starts 48 bytes further
      // on. The padding is null bytes, so reading the name as a C string stops at its true end.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  // The new team, the member and its task go with the start of the member's
  // turn; the task's delivery may follow before the answer.
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, 2);

  // Read back as after a crash right after the answer.
  teams::TeamManager reopened(folder);
  // A second manager on the same folder shares no memory with the runtime, so whatever it returns
  // must have been on disk. It gives the stored status as it is, with no look at live turns.
  const auto team = run(reopened.get(text(spawned.data, "team_id")));
  ASSERT_TRUE(team);
  ASSERT_EQ(team->members.size(), 2u);
  EXPECT_EQ(team->members[1].thread_id, text(spawned.data, "thread_id"));
  EXPECT_EQ(team->members[1].agent_path, "/root/worker");
  EXPECT_EQ(team->members[1].status, TeamMemberStatus::Running);
  ASSERT_EQ(team->mailbox.size(), 1u);
  EXPECT_EQ(team->mailbox[0].kind, TeamMailboxMessageKind::NewTask);
  EXPECT_EQ(team->mailbox[0].text, "go");
  // Lets the held turn finish before the fixture is torn down.
  gate->open();
  wait_idle(text(spawned.data, "thread_id"));
}

TEST_F(AgentControlSpawnTest, AWorktreeMemberWorksInItsOwnCheckout) {
  // The test keeps its own pointer to the provider, so it can read the removal counter after the
  // runtime has been given the same object.
  auto forks = std::make_shared<FolderForks>(scratch_.path() / "forks");
  build_with(forks);
  engine_->push_round({script::text("checked"), script::completed()});
  const auto spawned =
      call("spawn_agent", R"({"task_name":"iso","message":"look","workspace_isolation":"worktree"})");
  ASSERT_FALSE(spawned.is_error) << error_of(spawned);
  const std::string member_thread = text(spawned.data, "thread_id");
  // The spawn asks for a fork named "agent-" plus the new thread's id, and the provider uses that
  // name as the folder. The path is therefore unique to each member.
  const std::string checkout = (scratch_.path() / "forks" / ("agent-" + member_thread)).string();
  EXPECT_EQ(text(spawned.data, "workspace"), checkout);
  EXPECT_EQ(text(*spawned.data.find("workspace_fork"), "workspace"), checkout);
  wait_idle(member_thread);

  const auto metadata = run(runtime_->load_thread_metadata(member_thread));
  ASSERT_TRUE(metadata && metadata->workspace_fork);
  EXPECT_EQ(metadata->workspace, checkout);
  EXPECT_FALSE(metadata->workspace_id);
  // The member's thread owns the fork although the lead created it. Ownership is what the clean-up
  // below goes by.
  EXPECT_EQ(metadata->workspace_fork->ownership->owner_thread_id, member_thread);
  EXPECT_EQ(metadata->workspace_fork->ownership->creator_thread_id, "thread-1");
  ASSERT_TRUE(metadata->developer_instructions);
  EXPECT_NE(metadata->developer_instructions->find("You execute in your own owned Git worktree"), std::string::npos);
  EXPECT_TRUE(metadata->developer_instructions->ends_with(
      "\n\nThis agent uses an isolated, Kelvo-owned Git worktree at " + checkout +
      ". Execute coding tools in this workspace, not the parent's checkout. It starts at committed HEAD; uncommitted "
      "parent changes were not copied. Changes are not automatically merged or deleted when the agent exits."));
  // A member that worked normally keeps its checkout.
  EXPECT_EQ(*forks->removed, 0);

  // The clean-up of a failed member removes only a fork the thread owns.
  run(ac::discard_failed_agent_workspace(*runtime_, "thread-2"));
  // thread-2 has no fork, and the call passes over it quietly without reaching the provider.
  EXPECT_EQ(*forks->removed, 0);
  run(ac::discard_failed_agent_workspace(*runtime_, member_thread));
  EXPECT_EQ(*forks->removed, 1);
  // The fork stays in the metadata after the removal and is marked as Removed, so the record of
  // where the member worked is kept.
  EXPECT_EQ(run(runtime_->load_thread_metadata(member_thread))->workspace_fork->status,
            kelvo_api::forks::ForkStatus::Removed);
}

TEST_F(AgentControlSpawnTest, InterruptStopsARunningMemberOnceAndRefusesRootAndSelf) {
  auto gate = std::make_shared<script::Gate>();
  // Held at the gate, the turn cannot complete by itself before the interrupt arrives.
  engine_->push_round({script::wait_for(gate), script::completed()});
  const auto spawned = call("spawn_agent", R"({"task_name":"worker","message":"work"})");
  ASSERT_FALSE(spawned.is_error) << error_of(spawned);
  const std::string member_thread = text(spawned.data, "thread_id");
  const std::string member_turn = text(spawned.data, "turn_id");
  // The member's turn records itself on the member as it starts.
  run([](std::shared_ptr<ProgrammableEngine> engine) -> kelvo_base::Task<void> {
    for (int i = 0; i < 5000 && engine->requests().empty(); ++i) co_await kelvo_base::sleep(std::chrono::milliseconds(1));
  }(engine_));

  EXPECT_EQ(error_of(call("interrupt_agent", R"({"target":"/root"})")),
            "invalid_target: root is not a spawned agent");
  // Called from the member's own thread. "worker" resolves to the caller itself, as it has no
  // child of that name, and the request is refused after that lookup.
  EXPECT_EQ(error_of(call("interrupt_agent", R"({"target":"worker"})", member_thread)),
            "invalid_target: an agent cannot interrupt itself");
  EXPECT_TRUE(error_of(call("interrupt_agent", R"({"target":"worker","targets":"x"})")).starts_with("invalid_arguments"));
  EXPECT_EQ(error_of(call("interrupt_agent", R"({"target":"nobody"})")),
            "unknown_agent: unknown agent target \"nobody\"");

  const auto first = call("interrupt_agent", R"({"target":"worker"})");
  ASSERT_FALSE(first.is_error) << error_of(first);
  EXPECT_EQ(first.output, "interrupted agent /root/worker");
  // Still running: none of the refused calls above touched the member.
  EXPECT_EQ(text(first.data, "previous_status"), "running");
  EXPECT_EQ(text(first.data, "interrupted_turn_id"), member_turn);
  gate->open();
  wait_idle(member_thread);
  const auto member = all_teams()[0].members[1];
  // The gate was opened after the interrupt, and still the member does not count as completed. An
  // interrupt clears the turn and leaves no terminal error, which sets it apart from a failed
  // turn.
  EXPECT_EQ(member.status, TeamMemberStatus::Interrupted);
  EXPECT_FALSE(member.current_turn_id);
  EXPECT_FALSE(member.terminal_error);

  // Interrupting an agent with no live turn succeeds and changes nothing. The null turn id tells
  // the caller that there was nothing to stop.
  const auto second = call("interrupt_agent", R"({"target":"worker"})");
  ASSERT_FALSE(second.is_error) << error_of(second);
  EXPECT_TRUE(second.data.find("interrupted_turn_id")->is_null());
  EXPECT_EQ(text(second.data, "previous_status"), "interrupted");
}

}  // namespace
}  // namespace kelvo_core::runtime
