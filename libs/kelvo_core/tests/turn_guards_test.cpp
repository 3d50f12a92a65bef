// Continuation guards, the eval-deadline prompts and their trackers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_api/catalog.hpp"
#include "kelvo_core/runtime/continuation.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/reliability_guard.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

using kelvo_api::inference_request::RuntimeProfile;
using kelvo_api::inference_request::SpeedPolicyPhase;
using kelvo_api::transcript::ToolResultRecord;
using kelvo_api::transcript::UserMessage;

// The id is made from the name before the name is moved into the result. Swapping the two lines
// would build the id from a moved-from string.
ToolResultRecord tool_result(std::string name, std::string text, bool is_error = false) {
  ToolResultRecord result;
  result.id = "call-" + name;
  result.name = std::move(name);
  result.result = std::move(text);
  result.is_error = is_error;
  return result;
}

// Feeds reports one after another into the same tracker. Progress means more completed items than
// in the last accepted report, and it sets the prompt count back to 0.
TEST(TodoContinuationTest, FollowsTheLatestChecklistReport) {
  TodoContinuation tracker;
  // Starts at 1 so that the reset is visible. The report has two completed items against none
  // before, which is progress.
  tracker.prompts_without_progress = 1;
  tracker.record_tool_result(tool_result("task_ledger.update", "- completed: a\n- completed: b\n  - pending: c"));
  EXPECT_EQ(tracker.completed_count, 2u);
  EXPECT_EQ(tracker.prompts_without_progress, 0);
  EXPECT_EQ(tracker.source_tool, "task_ledger.update");
  // The pending line was indented in the report. It is kept without the indent and with a line
  // break of its own.
  EXPECT_EQ(tracker.pending_items, "- pending: c\n");

  // A failed report and another tool's result change nothing.
  const TodoContinuation before = tracker;
  // Raised again, so that a report accepted by mistake could show in the count as well as in the
  // list.
  tracker.prompts_without_progress = 1;
  tracker.record_tool_result(tool_result("update_plan", "- pending: z", true));
  tracker.record_tool_result(tool_result("read_file", "- pending: z"));
  EXPECT_EQ(tracker.pending_items, before.pending_items);
  EXPECT_EQ(tracker.prompts_without_progress, 1);

  // No more completed items than before: no progress; nothing pending clears the list.
  tracker.record_tool_result(tool_result("update_plan", "- completed: a\n- completed: b"));
  // Two completed items against two before is no progress, so the count stays at 1. The report is
  // still taken over: its tool becomes the source, and the list becomes empty in the sense of no
  // value, not of an empty string.
  EXPECT_EQ(tracker.prompts_without_progress, 1);
  EXPECT_EQ(tracker.source_tool, "update_plan");
  EXPECT_FALSE(tracker.pending_items);
}

TEST(TodoContinuationTest, PendingLinesStopAtFifteenHundredCharacters) {
  std::string report;
  // Each line is 11 + 89 = 100 characters plus a line break, so 101. The fill letter changes from
  // line to line, which lets the comparison below notice a wrong line.
  for (int i = 0; i < 40; ++i) report += "- pending: " + std::string(89, static_cast<char>('a' + i % 26)) + "\n";
  TodoContinuation tracker;
  tracker.record_tool_result(tool_result("update_plan", report));
  ASSERT_TRUE(tracker.pending_items);
  // Fourteen lines take 14 * 101 = 1414 characters. 85 more and the closing line break make 1500,
  // so that last break counts towards the limit, and a cut line still ends in one.
  EXPECT_EQ(tracker.pending_items->size(), 1500u);
  EXPECT_EQ(std::count(tracker.pending_items->begin(), tracker.pending_items->end(), '\n'), 15);
  // Fourteen whole lines, then the first 85 characters of the fifteenth.
  EXPECT_EQ(tracker.pending_items->substr(14 * 101), report.substr(14 * 101, 85) + "\n");
}

// The state is changed step by step and flags are not cleared in between, so each phase check also
// shows which flag wins over those set before it.
TEST(SpeedPolicyTest, DecidesOnlyUnderEvalByPhase) {
  SpeedPolicyState state;
  RuntimeSpeedPolicyConfig config;
  const kelvo_api::model_ref::ModelRef model{"kelvo", "mock", "m"};
  // Outside the eval profile there is no decision at all, which is different from a decision that
  // changes nothing.
  EXPECT_FALSE(state.decision(RuntimeProfile::Interactive, model, config));
  auto decision = state.decision(RuntimeProfile::Eval, model, config);
  ASSERT_TRUE(decision);
  // No tool round has run yet, which is what makes this the orientation phase.
  EXPECT_EQ(decision->phase, SpeedPolicyPhase::Orientation);
  EXPECT_EQ(decision->desired_reasoning, "high");
  // The policy still says what it wants, but nothing is applied to a model that isn't known to
  // offer the level. The JSON form writes the missing level as null and does not leave the key
  // out.
  EXPECT_FALSE(decision->supported);  // an uncatalogued model
  EXPECT_FALSE(decision->applied_reasoning);
  EXPECT_EQ(kelvo_base::to_json_string(*decision),
            R"({"phase":"orientation","desiredReasoning":"high","appliedReasoning":null,"supported":false})");

  state.tool_rounds = 1;
  EXPECT_EQ(state.phase(), SpeedPolicyPhase::Execution);
  // `tool_rounds` is still 1 here, so verifying goes before execution. Below, recovering in turn
  // goes before verifying, which is still set.
  state.verifying = true;
  EXPECT_EQ(state.phase(), SpeedPolicyPhase::Verification);
  state.recovering = true;
  EXPECT_EQ(state.phase(), SpeedPolicyPhase::Recovery);
  EXPECT_EQ(speed_phase_code(state.phase()), 3);
  // Switching the policy off wins over the eval profile, even with a phase flag set.
  config.enabled = false;
  EXPECT_FALSE(state.decision(RuntimeProfile::Eval, model, config));
}

// Asks for a special level on top of the current one. Where the model does not offer it the
// current level stays in force, so the request never puts an unsupported level into effect.
TEST(UltracodeReasoningTest, TheLevelAppliesOnlyWhereOffered) {
  const kelvo_api::model_ref::ModelRef unknown{"kelvo", "local", "tiny"};
  const auto decision = model_policy::ultracode_reasoning_decision(unknown, "xhigh", std::string("low"));
  EXPECT_FALSE(decision.supported);
  EXPECT_FALSE(decision.applied);
  // `applied` stays empty while `effective` falls back to the current level "low". Callers can
  // thus tell a level that was put in place from one that was kept.
  EXPECT_EQ(decision.effective, "low");
  EXPECT_EQ(model_policy::ultracode_reasoning_level_for_model(unknown, "xhigh", "medium"), "medium");
  EXPECT_EQ(model_policy::ultracode_reasoning_level_for_model(unknown, "xhigh", "none"), "none");
  // An empty current level is turned into "none", so the result is never an empty string.
  EXPECT_EQ(model_policy::ultracode_reasoning_level_for_model(unknown, "xhigh", ""), "none");

  const kelvo_api::model_ref::ModelRef known{"kelvo", "openai", "gpt-6.2-sol"};
  // These checks depend on what the catalog lists for the model. If it does not offer the level,
  // the block is skipped and the test covers the unknown model alone.
  if (kelvo_api::catalog::model_supports_reasoning_effort(known, "xhigh")) {
    const auto applied = model_policy::ultracode_reasoning_decision(known, "xhigh", std::nullopt);
    EXPECT_TRUE(applied.supported);
    EXPECT_EQ(applied.applied, "xhigh");
    // Where the level is offered it replaces the current one, here "low", and is not merely used
    // when none is set.
    EXPECT_EQ(model_policy::ultracode_reasoning_level_for_model(known, "xhigh", "low"), "xhigh");
  }
}

// The prompt is built from the transcript alone: the newest ledger result without an error
// decides, and an open item in it asks for a prompt.
TEST(TaskLedgerPromptTest, OnlyTheLatestSuccessfulLedgerCounts) {
  using turn_engine::task_ledger_completion_prompt;
  const auto ledger = [](std::string text, bool error = false) {
    return kelvo_api::transcript::TranscriptItem(tool_result("task_ledger.update", std::move(text), error));
  };
  struct Case {
    const char* name;
    TranscriptItems transcript;
    bool prompt;
  };
  // Indented items count, but the status word must be in lower case. A newer closed ledger settles
  // an older open one, whereas a failed update is passed over and the older ledger still decides.
  const std::vector<Case> cases = {
      {"no ledger", {UserMessage::from_text("hi")}, false},
      {"open item", {ledger("- pending: write file")}, true},
      {"indented in progress", {ledger("  - in_progress: x")}, true},
      {"capital P", {ledger("- Pending: x")}, false},
      {"latest closed", {ledger("- pending: x"), ledger("- completed: x")}, false},
      {"failed latest skipped", {ledger("- pending: x"), ledger("- completed: x", true)}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task_ledger_completion_prompt(c.transcript).has_value(), c.prompt) << c.name;
  }

  const std::string head = "- pending: ";
  // Head and filler together are exactly 1500 characters, the most that is quoted whole. One more
  // character, as in `cut`, keeps the first 1500 and adds three dots.
  const std::string exact = head + std::string(1500 - head.size(), 'x');
  auto whole = task_ledger_completion_prompt({ledger(exact)});
  ASSERT_TRUE(whole);
  // The ledger comes last in the prompt, so the end of the string is enough to tell whether it was
  // cut.
  EXPECT_TRUE(whole->ends_with("Latest ledger:\n" + exact)) << *whole;
  auto cut = task_ledger_completion_prompt({ledger(exact + "y")});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->ends_with(exact + "...")) << *cut;
  EXPECT_TRUE(whole->starts_with("Task Ledger Completion Required: "));

  // The first number is the time left and the second the size of the reserve. Both are plain
  // integers, so swapping them would compile and give a wrong prompt.
  EXPECT_TRUE(turn_engine::task_ledger_deadline_completion_prompt(12, 30, "L").starts_with(
      "Eval deadline scoreable completion: 12 seconds remain in the 30-second finalization reserve."));
  EXPECT_TRUE(turn_engine::task_ledger_scoreable_checkpoint_prompt(170, "L").starts_with(
      "Scoreable Output Checkpoint: 170 seconds remain before the eval deadline."));
}

// Calls the guards directly on hand-made turns, so that deadlines and limits can be tested without
// running an engine or waiting for time to pass.
class TurnGuardsTest : public TurnEngineTest {
 protected:
  // `deadline_in` is in seconds from now, and without a value the turn has no deadline. `build`
  // must have run first, as the config is read from the runtime.
  TurnState make_turn(RuntimeProfile profile, std::optional<std::int64_t> deadline_in, bool ledger_required = false) {
    StartTurnRequest start = request("do the task");
    start.task_ledger_required = ledger_required;
    TurnState turn(runtime_->config(), std::move(start), "turn-x");
    turn.runtime_profile = profile;
    turn.provider = turn.base_provider = "mock";
    turn.model = turn.base_model = "m";
    if (deadline_in) {
      // The deadline is set from whole seconds of the clock, so the time left is not exact. The
      // tests therefore compare the start of a prompt, before its number of seconds.
      turn.deadline = kelvo_base::DateTime::from_unix(kelvo_base::DateTime::now_utc().unix_seconds() + *deadline_in);
    }
    // The first user message keeps the transcript from being empty, which `last_user_text` needs
    // before it can look at the last item.
    turn.transcript.push_back(UserMessage::from_text("do the task"));
    return turn;
  }
  // The guards add their prompts at the end as user messages. If the last item is of another kind,
  // the empty string makes the comparison fail with a readable message.
  static std::string last_user_text(const TurnState& turn) {
    const auto* message = std::get_if<UserMessage>(&turn.transcript.back());
    return message == nullptr ? std::string() : message->text.str();
  }
};

// Walks one turn through its three timers by calling the handler directly. The timer that comes
// next depends on what the turn has already been through and not on the clock, so the order of the
// calls matters.
TEST_F(TurnGuardsTest, InferenceTimeoutsCheckpointThenFinalizeThenFail) {
  build();
  TurnState turn = make_turn(RuntimeProfile::Eval, 600, true);
  // The open item is needed for the checkpoint; a turn with nothing open has no output to push for
  // at that stage.
  turn.transcript.push_back(tool_result("task_ledger.update", "- pending: output file"));
  const auto deadline = turn.deadline->to_time_point<std::chrono::system_clock::time_point>();

  auto first = turn_engine::inference_timeout(turn);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->finalization);
  // 180 seconds before the deadline: with 600 seconds in all, the checkpoint is due about 420
  // seconds from now.
  EXPECT_EQ(first->at, deadline - std::chrono::seconds(180));
  // False means that the turn goes on with the added prompt, true that it must fail. The
  // round-head and answer guards below use true the other way, for a prompt that sends the turn
  // into another round.
  EXPECT_FALSE(run(turn_engine::handle_inference_timeout(runtime_, turn, first->finalization)));
  EXPECT_EQ(turn.checkpoint_count, 1);
  EXPECT_TRUE(last_user_text(turn).starts_with("Scoreable Output Checkpoint: "));

  // `checkpoint_count` is now 1, so the checkpoint isn't offered again and the next timer is the
  // start of the finalization reserve.
  auto second = turn_engine::inference_timeout(turn);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->finalization);
  EXPECT_EQ(second->at, deadline - std::chrono::seconds(turn.finalization_reserve_seconds));
  EXPECT_FALSE(run(turn_engine::handle_inference_timeout(runtime_, turn, second->finalization)));
  EXPECT_TRUE(turn.finalization_started);
  EXPECT_TRUE(last_user_text(turn).starts_with("Eval deadline finalization: "));

  // With finalization started, the deadline itself is left. Nothing can be prompted after it, so
  // the handler returns true.
  auto third = turn_engine::inference_timeout(turn);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->at, deadline);
  EXPECT_TRUE(run(turn_engine::handle_inference_timeout(runtime_, turn, third->finalization)));

  // No deadline: no timer; interactive: the deadline itself, and a time-out fails.
  EXPECT_FALSE(turn_engine::inference_timeout(make_turn(RuntimeProfile::Eval, std::nullopt)));
  TurnState interactive = make_turn(RuntimeProfile::Interactive, 600);
  EXPECT_EQ(turn_engine::inference_timeout(interactive)->at,
            interactive.deadline->to_time_point<std::chrono::system_clock::time_point>());
  // Even with the finalization argument set, an interactive turn gets no second chance: the
  // profile decides before the argument does.
  EXPECT_TRUE(run(turn_engine::handle_inference_timeout(runtime_, interactive, true)));
}

// The same deadlines as seen at the start of a round. Of the times used, 10 seconds lies inside
// the reserve and 100 seconds outside it but within the 180 of the checkpoint.
TEST_F(TurnGuardsTest, EvalDeadlineGuardsAtTheRoundHead) {
  build();
  // Inside the reserve with open ledger items: the deadline completion prompt, once.
  TurnState reserve = make_turn(RuntimeProfile::Eval, 10, true);
  reserve.transcript.push_back(tool_result("task_ledger.update", "- pending: output file"));
  // True sends the turn into another round with the new prompt. The prompt also counts as a ledger
  // completion prompt, so it shares that counter.
  EXPECT_TRUE(run(turn_engine::eval_deadline_guards(runtime_, reserve)));
  EXPECT_TRUE(reserve.deadline_completion_pending);
  EXPECT_EQ(reserve.ledger_completion_prompts, 1);
  EXPECT_TRUE(last_user_text(reserve).starts_with("Eval deadline scoreable completion: "));
  // The open item is still there and the time is still short, so it is the state left by the first
  // call that stops a second prompt.
  EXPECT_FALSE(run(turn_engine::eval_deadline_guards(runtime_, reserve)));

  // Inside the reserve without a ledger: finalization starts, the round goes on.
  TurnState plain = make_turn(RuntimeProfile::Eval, 10);
  // Finalization starts although the result is false. The return value tells whether the round is
  // interrupted, not whether the guard did something.
  EXPECT_FALSE(run(turn_engine::eval_deadline_guards(runtime_, plain)));
  EXPECT_TRUE(plain.finalization_started);

  // Within 180 s but before the reserve: one scoreable checkpoint.
  TurnState checkpoint = make_turn(RuntimeProfile::Eval, 100, true);
  // An item in progress counts as open, just like a pending one.
  checkpoint.transcript.push_back(tool_result("task_ledger.update", "- in_progress: output file"));
  EXPECT_TRUE(run(turn_engine::eval_deadline_guards(runtime_, checkpoint)));
  EXPECT_EQ(checkpoint.checkpoint_count, 1);
  EXPECT_TRUE(last_user_text(checkpoint).starts_with("Scoreable Output Checkpoint: "));
  // The counter prevents a repeat. Without it, every round between 180 seconds and the reserve
  // would add the same prompt.
  EXPECT_FALSE(run(turn_engine::eval_deadline_guards(runtime_, checkpoint)));
  EXPECT_FALSE(checkpoint.finalization_started);

  // Not eval: nothing.
  TurnState interactive = make_turn(RuntimeProfile::Interactive, 10, true);
  EXPECT_FALSE(run(turn_engine::eval_deadline_guards(runtime_, interactive)));
  EXPECT_FALSE(interactive.finalization_started);
}

// Checks what may keep a turn going after the model has answered. Each kind of prompt has its own
// limit, so that a model that never finishes its list can't hold the turn forever.
TEST_F(TurnGuardsTest, AnswerGuardsInTheirOrderAndLimits) {
  build();
  StreamRoundOutput answer;
  answer.text = "all done";
  StreamRoundOutput empty;

  // Interactive: two checklist prompts without progress, then the turn may end.
  TurnState interactive = make_turn(RuntimeProfile::Interactive, std::nullopt);
  // One item is already done, so the later report with two done counts as progress. The checklist
  // tracker is fed directly here; the transcript isn't used for this guard.
  interactive.checklist.record_tool_result(tool_result("update_plan", "- completed: a\n- pending: b"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(run(turn_engine::answer_guards(runtime_, interactive, answer, false))) << i;
    EXPECT_TRUE(last_user_text(interactive).starts_with("Unfinished todos: ")) << i;
    EXPECT_TRUE(last_user_text(interactive).ends_with("Remaining todos:\n- pending: b\n")) << i;
  }
  // The third answer without progress is let through, with the item still open.
  EXPECT_FALSE(run(turn_engine::answer_guards(runtime_, interactive, answer, false)));
  // More completed items reset the count.
  interactive.checklist.record_tool_result(tool_result("update_plan", "- completed: a\n- completed: b\n- pending: c"));
  // Two completed items against one sets the count back to 0, so prompting starts again for the
  // new pending item.
  EXPECT_TRUE(run(turn_engine::answer_guards(runtime_, interactive, answer, false)));

  // Eval with a required ledger: ledger completion (twice at most), then the
  // default single verify nudge; an empty answer gets neither.
  TurnState eval = make_turn(RuntimeProfile::Eval, std::nullopt, true);
  eval.config.reliability.empty_tool_call_nudges = 1;
  eval.transcript.push_back(tool_result("task_ledger.update", "- pending: output"));
  // The empty answer adds no prompt and uses up none: both ledger prompts are still available
  // afterwards.
  EXPECT_FALSE(run(turn_engine::answer_guards(runtime_, eval, empty, false)));
  EXPECT_TRUE(run(turn_engine::answer_guards(runtime_, eval, answer, false)));
  EXPECT_TRUE(last_user_text(eval).starts_with("Task Ledger Completion Required: "));
  EXPECT_TRUE(run(turn_engine::answer_guards(runtime_, eval, answer, false)));
  EXPECT_EQ(eval.ledger_completion_prompts, 2);
  // The ledger is still open, but its two prompts are spent, so the verify prompt gets its turn.
  // It is given once; the next answer ends the guards.
  EXPECT_TRUE(run(turn_engine::answer_guards(runtime_, eval, answer, false)));
  EXPECT_EQ(last_user_text(eval), std::string(kVerifyPrompt));
  EXPECT_FALSE(run(turn_engine::answer_guards(runtime_, eval, answer, false)));

  // Under finalization nothing pushes the turn on.
  TurnState finalizing = make_turn(RuntimeProfile::Interactive, std::nullopt);
  finalizing.checklist.record_tool_result(tool_result("update_plan", "- pending: b"));
  // The same open item would lead to a prompt without this flag. Under finalization another round
  // would use up the time kept for the final answer.
  finalizing.finalization_started = true;
  EXPECT_FALSE(run(turn_engine::answer_guards(runtime_, finalizing, answer, false)));
}

// Supplies three blocks of different kinds, in a fixed order, so that the test can tell what
// becomes an event from what reaches the model. The check on the query shows that providers get
// the user's prompt.
class BlockProvider final : public kelvo_api::context::ContextProvider {
 public:
  std::string id() const override { return "blocks"; }
  kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> blocks(kelvo_api::context::ContextQuery query) override {
    EXPECT_EQ(query.prompt, "hello");
    std::vector<kelvo_api::context::ContextBlock> out(3);
    out[0].kind = kelvo_api::context::Instruction{};
    out[0].text = "follow the style guide";
    out[1].kind = kelvo_api::context::Environment{};
    out[1].text = "linux";
    out[2].kind = kelvo_api::context::EntrypointHint{};
    out[2].text = "src/main.cpp";
    // The count is deliberately a string. It has to be read as 0 and must not make the turn fail.
    out[2].metadata = kelvo_base::parse_json(R"({"candidate_count":"many"})");
    co_return out;
  }
};

// Follows the blocks from the provider to the two places where they show up: one event for each
// block, and the transcript of the first request.
TEST_F(TurnEngineTest, ContextBlocksOpenTheTranscriptByKind) {
  build(true, {}, [](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
    builder.context_provider(std::make_shared<BlockProvider>());
  });
  const std::string turn_id = run(runtime_->start_turn(request("hello")));
  const auto events = until_turn_ends(turn_id);
  std::vector<std::string> added;
  for (const auto& envelope : events) {
    if (const auto* block = kelvo_api::events::get_if<EventKind::ContextBlockAdded>(envelope.event)) {
      added.push_back(block->block_type);
    }
    if (const auto* hint = kelvo_api::events::get_if<EventKind::ContextEntrypointCandidatesInjected>(envelope.event)) {
      EXPECT_EQ(hint->candidate_count, 0u);  // not a number
      // "src/main.cpp" is 12 bytes long; the size is taken from the text alone, without the
      // metadata.
      EXPECT_EQ(hint->block_byte_count, 12u);
    }
  }
  EXPECT_EQ(added, (std::vector<std::string>{"Instruction", "Environment", "EntrypointHint"}));
  // The environment block only shows in events.
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> texts;
  // `std::get` throws if an item is not a user message, so this line also checks that the blocks
  // are sent in that form.
  for (const auto& item : requests[0].transcript) texts.push_back(std::get<UserMessage>(item).text);
  // Instruction and hint go in front of the prompt, in the provider's order, and the prompt stays
  // last.
  EXPECT_EQ(texts, (std::vector<std::string>{"follow the style guide", "src/main.cpp", "hello"}));
}

TEST_F(TurnEngineTest, CustomChatContextBudget) {
  // The budget is looked up by provider name, so the key has to be the name of the fixture's
  // engine.
  build(true, [](RuntimeConfig& config) { config.custom_chat_provider_budgets["mock"].context_window = 8000; });
  const std::string fits = run(runtime_->start_turn(request("hello")));
  EXPECT_EQ(kinds(until_turn_ends(fits)).back(), "turn.completed");
  ASSERT_EQ(engine_->requests().size(), 1u);
  // The reserve is 2048 for the output and 512 on top. 8000 - 2560 leaves the 5440 for the input.
  EXPECT_EQ(engine_->requests()[0].output.max_tokens, 2048u);  // reserve 2560, budget 5440
  wait_idle("thread-1");

  // An input larger than the budget fails the turn before any request.
  const std::string too_big = run(runtime_->start_turn(request(std::string(40000, 'x'), "thread-2")));
  const auto events = until_turn_ends(too_big);
  // Points into `events` once found, and stays valid because that vector lives until the end of
  // the test.
  const kelvo_api::events::workspace_events::TurnFailed* failed = nullptr;
  for (const auto& envelope : events) {
    if (const auto* f = kelvo_api::events::get_if<EventKind::TurnFailed>(envelope.event)) failed = f;
  }
  ASSERT_NE(failed, nullptr);
  // Either of two wordings is accepted, and both name the window of 8000 tokens. On a mismatch the
  // full error is printed.
  EXPECT_TRUE(failed->error.starts_with("custom Chat model  context window (8000 tokens) is too small") ||
              failed->error.find("context window (8000 tokens) is too small for the current instructions") !=
                  std::string::npos)
      << failed->error;
  // The one request is that of the first turn, so the second never reached the engine.
  EXPECT_EQ(engine_->requests().size(), 1u);
}

// With a required ledger, the first round is narrowed to the ledger tool, so the model has to
// write its plan before it does anything else.
TEST_F(TurnEngineTest, EvalLedgerTurnStartsWithTheLedgerToolAlone) {
  build(
      true, [](RuntimeConfig& config) { config.runtime_profile = RuntimeProfile::Eval; },
      [](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
        // Provides a tool with exactly the ledger's name. The name ties the advertised tool, the
        // forced choice and the guards together.
        builder.tool_contributor(std::make_shared<testing::FakeContributor>("ledger", "task_ledger.update"));
      });
  StartTurnRequest start = request("do the task");
  start.task_ledger_required = true;
  const std::string turn_id = run(runtime_->start_turn(std::move(start)));
  EXPECT_EQ(kinds(until_turn_ends(turn_id)).back(), "turn.completed");
  const auto requests = engine_->requests();
  // Only the first request is examined. Later guards may add rounds of their own, so no exact
  // number is asked for.
  ASSERT_FALSE(requests.empty());
  ASSERT_EQ(requests[0].tools.size(), 1u);
  EXPECT_EQ(requests[0].tools[0].name, "task_ledger.update");
  // Naming the tool in the choice is a second step: a list of one tool alone would still let the
  // model answer with text.
  EXPECT_EQ(requests[0].tool_choice,
            kelvo_api::tools::ToolChoice(kelvo_api::tools::tool_choice::Specific{"task_ledger.update"}));
  // The speed policy is sent twice, as JSON in the metadata and as a typed value in the runtime
  // part. Both come from the first round, before any tool has run, hence the orientation phase.
  const auto* speed = requests[0].metadata.find("speedPolicy");
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(*speed->find("phase")->as_str(), "orientation");
  EXPECT_EQ(requests[0].runtime.speed_policy->desired_reasoning, "high");
}

// Progress has to be published while the arguments are still streaming, before there is a whole
// call to run.
TEST_F(TurnEngineTest, StreamedPatchArgumentsPublishPatchProgress) {
  build();
  namespace ie = kelvo_api::inference_events;
  // The delta carries the id p1 but no tool name, so the started event must come first to tie the
  // text to apply_patch.
  engine_->push_round({ie::InferenceEvent(ie::ToolCallStarted{"p1", "apply_patch"}),
                       ie::InferenceEvent(ie::ToolCallDelta{"p1", "*** Begin Patch\n*** Add File: a.txt\n+hello\n"}),
                       script::text("writing"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("patch it")));
  const auto events = until_turn_ends(turn_id);
  const kelvo_api::patch_progress::PatchProgress* progress = nullptr;
  for (const auto& envelope : events) {
    if (const auto* p = kelvo_api::events::get_if<EventKind::PatchProgress>(envelope.event)) progress = p;
  }
  ASSERT_NE(progress, nullptr);
  // The streamed text has no end marker and the call is never finished, so the patch counts as
  // incomplete, though its one added file is already known.
  EXPECT_FALSE(progress->complete);
  ASSERT_EQ(progress->changes.size(), 1u);
  EXPECT_EQ(progress->changes[0].path, "a.txt");
}

}  // namespace
}  // namespace kelvo_core::runtime
