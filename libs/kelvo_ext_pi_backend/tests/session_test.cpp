// Live sessions and the backend against the scripted fake `pi`.
#include "kelvo_ext_pi_backend/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/raise_count.hpp"
#include "kelvo_ext_pi_backend/backend.hpp"
#include "kelvo_ext_pi_backend/tests/fake_pi.hpp"

namespace kelvo_ext_pi_backend {
namespace {

namespace ev = kelvo_api::backend::backend_event;
using kelvo_api::backend::BackendEvent;
using kelvo_api::backend::BackendStart;
using kelvo_api::backend::PolicyMode;
using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_base::testing::error_of;
using testing::FakePi;

// Bypass is the default for these tests because a prompt under the Default policy is refused.
// Without a model, opening sends no `set_model`, which shifts the request IDs the tests compare.
BackendStart bypass_start(const FakePi& pi, std::optional<std::string> model = std::nullopt) {
  BackendStart start;
  start.workspace = pi.dir().string();
  start.model = std::move(model);
  start.policy_mode = PolicyMode::Bypass;
  return start;
}

// The workspace is read for the spawn before `start` is moved into the session; the two statements
// can't be swapped.
Task<std::unique_ptr<Session>> open(std::string program, BackendStart start) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto rpc = Rpc::spawn(executor, program, start.workspace, PiProcessMode::Persistent, std::nullopt);
  auto connecting = Session::connect(std::move(rpc), std::move(start), std::nullopt);
  co_return co_await std::move(connecting);
}

// Events up to and including the turn's TurnCompleted.
Task<std::vector<BackendEvent>> until_completed(Session& session) {
  std::vector<BackendEvent> out;
  for (;;) {
    auto next = session.next_event();
    auto event = co_await std::move(next);
    // A stream that ends early returns what was gathered so far, so a missing TurnCompleted shows
    // up as a failed comparison and not as an endless loop.
    if (!event) co_return out;
    out.push_back(std::move(*event));
    if (std::holds_alternative<ev::TurnCompleted>(out.back())) co_return out;
  }
}

// Takes a single event so that a test can answer, interrupt or move the clock between two of them.
// The optional is dereferenced directly, so the session must still have an event to give.
Task<BackendEvent> one_event(Session& session) {
  auto next = session.next_event();
  auto event = co_await std::move(next);
  co_return std::move(*event);
}

// The runtime belongs to the fixture and so outlives the sessions and fakes that are locals of a
// test body. Each call to `run` drives the same runtime, which lets a session be used across many
// separate calls.
class PiSessionTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    // Blocks until the task finishes; an exception from the task reaches the caller, which is what
    // the `error_of` checks rely on.
    return runtime_.block_on(std::move(task));
  }
  std::unique_ptr<Session> connect(const FakePi& pi, BackendStart start) {
    return run(open(pi.program(), std::move(start)));
  }
  std::string turn_id_of(const std::vector<BackendEvent>& events) {
    return std::get<ev::TurnStarted>(events.front()).turn_id;
  }
  kelvo_base::Runtime runtime_;
};

// One complete turn as Pi would report it. The queue update is sent twice on purpose for the test
// below: the repeat must not produce a second event.
constexpr const char* kTurn = R"(    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      emit '{"type":"message_start","message":{"role":"user","content":"hello"}}'
      emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hi"}}'
      emit '{"type":"queue_update","steering":["a","b"],"followUp":[]}'
      emit '{"type":"queue_update","steering":["a","b"],"followUp":[]}'
      emit '{"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":7,"input":3,"output":4}}}'
      emit '{"type":"agent_settled"}' ;;)";

TEST_F(PiSessionTest, OpensWithTheStartModelAndRunsATurn) {
  FakePi pi(kTurn);
  // The leading "pi/" is removed and the rest is split at the slash, giving provider "openai" and
  // model "gpt-x" in the `set_model` command below.
  auto session = connect(pi, bypass_start(pi, "pi/openai/gpt-x"));
  EXPECT_EQ(session->thread_id(), "sess-1");
  // Not the requested model: the session reads the state again after setting it and reports what
  // Pi says, and the fake's state is fixed.
  EXPECT_EQ(session->model(), "anthropic/claude-x");
  EXPECT_EQ(session->reasoning(), "high");
  EXPECT_EQ(session->snapshot().name, "  Named  ");

  std::string turn = run(session->send("hello", std::nullopt, std::nullopt, std::nullopt));
  auto events = run(until_completed(*session));
  kelvo_api::backend::TokenUsage usage;
  usage.prompt_tokens = 3;
  usage.completion_tokens = 4;
  usage.total_tokens = 7;
  // The scripted usage has no cache figures, so the rate is zero. The context size equals the
  // message's total, 7.
  usage.cache_hit_rate = 0.0;
  usage.context_tokens = 7;
  // `agent_start` and the user's own `message_start` give no event. Two steering messages become
  // {2, 0}, once. No scripted update reports an empty queue, so the {0, 0} is the session's own
  // reset. Usage arrives before TurnCompleted, which is last.
  const std::vector<BackendEvent> expected{
      ev::TurnStarted{turn},          ev::AgentDelta{"Hi"},  ev::QueueCounts{{2, 0}}, ev::QueueCounts{{0, 0}},
      ev::Usage{usage},               ev::TurnCompleted{turn, "completed"},
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(session->snapshot().preview, "hello");
  EXPECT_FALSE(session->turn_active());
  run(session->shutdown());
  // The whole conversation in order. Request IDs count up from 1 across command types, the second
  // `get_state` follows the model change, and shutdown adds no command.
  EXPECT_EQ(pi.commands(), (std::vector<std::string>{
                               R"({"type":"get_state","id":"1"})",
                               R"({"type":"set_model","provider":"openai","modelId":"gpt-x","id":"2"})",
                               R"({"type":"get_state","id":"3"})",
                               R"({"type":"prompt","message":"hello","id":"4"})",
                           }));
}

TEST_F(PiSessionTest, PromptsNeedBypassAndOneTurnAtATime) {
  // Acknowledges the prompt but never settles, which keeps the turn active for the refusals below.
  FakePi pi(R"(    prompt) respond '{}' ;;)");
  BackendStart start = bypass_start(pi);
  start.policy_mode = PolicyMode::Default;
  auto session = connect(pi, start);
  EXPECT_EQ(error_of([&] { run(session->send("x", std::nullopt, std::nullopt, std::nullopt)); }),
            "Pi tools run with your account's permissions and do not support Kelvo approval modes; select Bypass "
            "mode or use --yolo to run a Pi turn");
  // A policy given with the prompt takes precedence over the Default the session was opened with.
  run(session->send("x", PolicyMode::Bypass, std::nullopt, std::nullopt));
  EXPECT_EQ(error_of([&] { run(session->send("y", PolicyMode::Bypass, std::nullopt, std::nullopt)); }),
            "a Pi turn is already active; steer or interrupt it");
  EXPECT_EQ(error_of([&] { run(session->queue_modes()); }), "wait for the active Pi turn before reading queue modes");
  EXPECT_EQ(error_of([&] { run(session->approve("k", true)); }), "Pi does not expose tool approval requests");
  // The opening `get_state` and the one accepted prompt. The refused prompts, the queue mode read
  // and the approval were stopped before anything was written to Pi.
  EXPECT_EQ(pi.commands_after(2).size(), 2u);
}

TEST_F(PiSessionTest, PromptResponsesThatEndTheTurn) {
  // Neither branch emits an agent event, so the reply to the prompt must end the turn by itself. A
  // failed prompt does not make `send` throw: its message becomes the status of TurnCompleted,
  // after a normal TurnStarted.
  const std::pair<const char*, const char*> cases[] = {
      {R"(    prompt) respond '{"disposition":"handled"}' ;;)", "completed"},
      {R"(    prompt) fail 'no credits' ;;)", "Pi prompt: no credits"},
  };
  for (const auto& [branch, status] : cases) {
    FakePi pi(branch);
    auto session = connect(pi, bypass_start(pi));
    std::string turn = run(session->send("x", std::nullopt, std::nullopt, std::nullopt));
    auto events = run(until_completed(*session));
    EXPECT_EQ(events, (std::vector<BackendEvent>{ev::TurnStarted{turn}, ev::TurnCompleted{turn, status}}));
  }
}

TEST_F(PiSessionTest, DialogsAreAskedOneAtATimeAnsweredAndExpire) {
  // Both dialogs arrive at once. The session shows d1 and holds d2 back until d1 is answered. The
  // timeout is in milliseconds, so d2 has five seconds.
  FakePi pi(R"(    prompt)
      respond '{}'
      emit '{"type":"extension_ui_request","id":"d1","method":"confirm","title":"Deploy","message":"Continue?"}'
      emit '{"type":"extension_ui_request","id":"d2","method":"input","title":"Name","timeout":5000}' ;;
    clear_queue) respond '{"steering":["s1"],"followUp":[]}' ;;
    abort) respond null; emit '{"type":"agent_settled","aborted":true}' ;;)");
  auto session = connect(pi, bypass_start(pi));
  // Shared between the test and the lambda, so moving the time here is seen by the session, and
  // the value lives as long as either holds it.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // Installed before the prompt, so the time limits of both dialogs are measured on this clock and
  // the test needs no real waiting.
  session->set_clock([clock] { return *clock; });
  std::string turn = run(session->send("x", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(run(one_event(*session)), BackendEvent{ev::TurnStarted{turn}});
  auto asked = run(one_event(*session));
  ASSERT_TRUE(std::holds_alternative<ev::QuestionsRequested>(asked));
  EXPECT_EQ(std::get<ev::QuestionsRequested>(asked).request_id, "d1");

  // d2 has been sent by Pi but is not open yet, so it can't be answered out of turn.
  EXPECT_EQ(error_of([&] { run(session->answer("d2", {"bob"})); }), "no matching open Pi extension dialog");
  // A bad answer is refused without closing the dialog: the same d1 accepts a proper answer next.
  EXPECT_EQ(error_of([&] { run(session->answer("d1", {"no"})); }), "expected Yes or No");
  // By question id: only the pair for the dialog's question "answer" counts.
  run(session->answer("d1", std::vector<std::pair<std::string, std::string>>{{"other", "Yes"}, {"answer", "No"}}));
  auto second = run(one_event(*session));
  ASSERT_TRUE(std::holds_alternative<ev::QuestionsRequested>(second));
  EXPECT_EQ(std::get<ev::QuestionsRequested>(second).questions.at(0).text_input,
            (kelvo_api::backend::BackendTextInput{"", "", false}));

  *clock += std::chrono::seconds(6);
  // Six seconds have passed against d2's limit of five, so the next read reports the expiry and
  // not a line from Pi.
  EXPECT_EQ(run(one_event(*session)), BackendEvent{ev::RequestExpired{"d2"}});

  // Empties Pi's queue first and then aborts, and hands back the removed messages so that the
  // caller does not lose "s1".
  auto queued = run(session->interrupt_with_queue());
  EXPECT_EQ(queued.steering, (std::vector<std::string>{"s1"}));
  auto events = run(until_completed(*session));
  // The settling event carries `aborted`, which turns the status into "interrupted".
  EXPECT_EQ(events.back(), (BackendEvent{ev::TurnCompleted{turn, "interrupted"}}));
  auto commands = pi.commands();
  // Opening, prompt, dialog answer, clear and abort. The answer carries the dialog's own ID and
  // uses up no request number, so `clear_queue` is 3 right after the prompt's 2. The expiry of d2
  // sends nothing.
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[2], R"({"id":"d1","confirmed":false,"type":"extension_ui_response"})");
  EXPECT_EQ(commands[3], R"({"type":"clear_queue","id":"3"})");
  EXPECT_EQ(commands[4], R"({"type":"abort","id":"4"})");
}

// While a dialog with a time limit is open, each of Pi's lines wins the
// read's race with the dialog's timer; losing, the timer unwinds nothing.
TEST_F(PiSessionTest, ADialogsTimerLosingToEachLineRaisesNothing) {
  // The limit is ten minutes, so the timer stays armed throughout. The short sleeps spread the
  // twenty deltas out, so that reads have to wait and the race is really run.
  FakePi pi(R"(    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      emit '{"type":"extension_ui_request","id":"d1","method":"confirm","title":"Deploy","timeout":600000}'
      emit '{"type":"message_start","message":{"role":"assistant","content":[]}}'
      for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
        sleep 0.005
        emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"}}'
      done ;;)");
  auto session = connect(pi, bypass_start(pi));
  run(session->send("x", std::nullopt, std::nullopt, std::nullopt));
  // Sampled after the prompt, so that exceptions raised while opening and sending don't count.
  const std::size_t before = kelvo_base::testing::raised_exceptions.load();
  std::size_t deltas = 0;
  while (deltas < 20) {
    const BackendEvent event = run(one_event(*session));
    // Other events, such as the start of the turn and the dialog itself, are read and passed over.
    if (std::holds_alternative<ev::AgentDelta>(event)) ++deltas;
  }
  // One exception for each line would give at least 20; the bound of 5 leaves room for a few
  // unrelated ones.
  EXPECT_LT(kelvo_base::testing::raised_exceptions.load() - before, 5u);
}

TEST_F(PiSessionTest, InterruptSucceedsWhenOnlyClearingTheQueueFailed) {
  // The queue can't be cleared, but the abort still goes through.
  FakePi pi(R"(    prompt) respond '{}' ;;
    clear_queue) fail 'busy' ;;
    abort) respond null ;;)");
  auto session = connect(pi, bypass_start(pi));
  run(session->send("x", std::nullopt, std::nullopt, std::nullopt));
  auto queued = run(session->interrupt_with_queue());
  // With nothing recovered from Pi, the result is an empty queue and not an error.
  EXPECT_TRUE(queued.steering.empty());
  // The failed `clear_queue` used request ID 3, so the abort is 4: it was sent after the failure.
  EXPECT_EQ(pi.commands().back(), R"({"type":"abort","id":"4"})");
}

TEST_F(PiSessionTest, StateProblemsAtOpening) {
  // The second argument of the fake replaces its usual state reply. A model named "unknown" by
  // provider and ID counts the same as no model at all, and a missing session ID has its own
  // message.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sessionId":"s","model":{"provider":"unknown","id":"unknown"}})",
       "Pi has no active model; open `pi` and use /login or configure a provider"},
      {R"({"sessionId":"s"})", "Pi has no active model; open `pi` and use /login or configure a provider"},
      {R"({"model":{"provider":"a","id":"b"}})", "Pi did not report a session ID"},
  };
  for (const auto& [state, message] : cases) {
    FakePi pi("", state);
    EXPECT_EQ(error_of([&] { connect(pi, bypass_start(pi)); }), message);
  }
}

TEST_F(PiSessionTest, SettingsStatisticsAndCommands) {
  // Of the five commands two survive. "/x" is dropped for its slash, "a b" for its space and "bad"
  // for a source that is not accepted.
  FakePi pi(R"(    get_commands) respond '{"commands":[{"name":"fix","source":"skill","description":"d"},{"name":"/x","source":"skill"},{"name":"a b","source":"prompt"},{"name":"ok","source":"extension"},{"name":"bad","source":"other"}]}' ;;
    get_session_stats) respond '{"sessionId":"sess-1","userMessages":1,"assistantMessages":2,"toolCalls":0,"toolResults":0,"totalMessages":3,"tokens":{"input":1,"output":2,"cacheRead":0,"cacheWrite":0,"total":3},"cost":0.5}' ;;)");
  auto session = connect(pi, bypass_start(pi));
  auto commands = run(session->list_commands());
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].name, "fix");
  EXPECT_EQ(commands[1].name, "ok");
  run(session->list_commands());  // cached: not asked again
  auto stats = run(session->session_stats());
  EXPECT_EQ(stats.total_messages, 3u);
  EXPECT_DOUBLE_EQ(stats.cost, 0.5);
  // Sends one command for each setting, and one more command follows them.
  auto automation = run(session->automation({true, true}));
  EXPECT_TRUE(automation.auto_compaction_enabled);
  EXPECT_EQ(automation.auto_retry_enabled, true);  // remembered: Pi's state has none
  auto commands_sent = pi.commands();
  // Opening, one `get_commands`, the statistics, two settings and the command after them. A second
  // `get_commands` would make seven, so this count also proves the cache.
  ASSERT_EQ(commands_sent.size(), 6u);
  EXPECT_EQ(commands_sent[3], R"({"type":"set_auto_compaction","enabled":true,"id":"4"})");
  EXPECT_EQ(commands_sent[4], R"({"type":"set_auto_retry","enabled":true,"id":"5"})");
}

TEST_F(PiSessionTest, RenameAndCompaction) {
  // The state reply depends on the fake's log of received commands: once a rename is in it, the
  // name is " New ". The raw string needs its own delimiter because the script itself contains a
  // parenthesis followed by a quote.
  FakePi pi(R"sh(    get_state) case "$(cat "$dir/commands")" in *set_session_name*) respond '{"sessionId":"sess-1","model":{"provider":"a","id":"b"},"sessionName":" New "}' ;; *) respond "$STATE" ;; esac ;;
    compact) respond '{"tokensBefore":900,"estimatedTokensAfter":-1}' ;;)sh");
  BackendStart start = bypass_start(pi);
  auto session = connect(pi, start);
  // Blank names and names with control characters are refused locally, as the command count at the
  // end confirms.
  EXPECT_EQ(error_of([&] { run(session->rename("   ")); }), "Pi session name cannot be empty");
  EXPECT_EQ(error_of([&] { run(session->rename("a\tb")); }), "Pi session name cannot contain control characters");
  run(session->rename("  New  "));
  // The spaces show where the name comes from: "New" was sent trimmed, while the snapshot holds
  // the text of Pi's next state reply unchanged.
  EXPECT_EQ(session->snapshot().name, " New ");
  auto compaction = run(session->compact("be brief", std::nullopt));
  EXPECT_TRUE(compaction.compacted);
  EXPECT_EQ(compaction.tokens_before, 900u);
  // A negative estimate can't be held in an unsigned count and becomes 0.
  EXPECT_EQ(compaction.tokens_after, 0u);
  // The policy passed here overrides the session's Bypass, and compaction is refused just as a
  // prompt would be.
  EXPECT_EQ(error_of([&] { run(session->compact(std::nullopt, PolicyMode::Default)); }),
            "select Bypass mode or use --yolo to compact a Pi session");
  const auto commands = pi.commands();
  // State, rename, state again and one compaction; the three refused calls left no trace.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1], R"({"type":"set_session_name","name":"New","id":"2"})");
  EXPECT_EQ(commands[3], R"({"type":"compact","customInstructions":"be brief","id":"4"})");
}

TEST_F(PiSessionTest, ExportReadsThePageBackFromAPrivateFolder) {
  // Shell code that pulls the value of `outputPath` out of the request line into `$out`, so that a
  // branch can write to the very path the session chose.
  const char* take_path = R"sh(out=$(printf '%s' "$line" | sed -n 's/.*"outputPath":"\([^"]*\)".*/\1/p');)sh";
  // An empty second field marks the branch that should succeed. The others leave a symbolic link,
  // a file of 4,194,305 bytes (one more than 4 MiB), and a reply naming a path that was not
  // requested. Each is refused with its own message.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("    export_html) ") + take_path +
           R"sh( printf '<html>ok</html>' > "$out"; respond "{\"path\":\"$out\"}" ;;)sh",
       ""},
      {std::string("    export_html) ") + take_path + R"sh( ln -s /etc/hostname "$out"; respond "{\"path\":\"$out\"}" ;;)sh",
       "Pi did not create a regular HTML file"},
      {std::string("    export_html) ") + take_path +
           R"sh( head -c 4194305 /dev/zero | tr '\0' a > "$out"; respond "{\"path\":\"$out\"}" ;;)sh",
       "Pi HTML export exceeds 4 MiB"},
      {R"(    export_html) respond '{"path":"/tmp/elsewhere.html"}' ;;)", "Pi returned an unexpected export path"},
  };
  for (const auto& [branch, failure] : cases) {
    // The loop body is the same for each case, so a failure needs the script printed to tell which
    // one it was.
    SCOPED_TRACE(branch);
    FakePi pi(branch);
    auto session = connect(pi, bypass_start(pi));
    if (*failure == '\0') {
      EXPECT_EQ(run(session->export_html()), "<html>ok</html>");
    } else {
      EXPECT_EQ(error_of([&] { run(session->export_html()); }), failure);
    }
    // The private folder is gone either way.
    for (const auto& line : pi.commands()) {
      auto at = line.find("\"outputPath\":\"");
      // Commands without an output path, such as the opening `get_state`, have no folder to check.
      if (at == std::string::npos) continue;
      // The searched text is 14 characters long, so the path starts at `at + 14` and runs up to
      // the next quote.
      std::string path = line.substr(at + 14, line.find('"', at + 14) - at - 14);
      // The parent of the requested file is the private folder itself, so this checks more than
      // the removal of the page.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path())) << path;
    }
  }
}

TEST(PiBackendTest, ListsModelsWithTheActiveModelsLevels) {
  // The levels apply to the active model, claude-x, and the number 3 among them is dropped. The
  // second model has no name, does not reason and reports a context window of 0.
  FakePi pi(R"(    get_available_thinking_levels) respond '{"levels":["off","low","medium",3]}' ;;
    get_available_models) respond '{"models":[{"provider":"anthropic","id":"claude-x","name":"Claude X","reasoning":true,"contextWindow":200000},{"provider":"openai","id":"gpt","reasoning":false,"contextWindow":0}]}' ;;)");
  PiBackend backend(pi.program());
  kelvo_base::Runtime runtime;
  auto models = runtime.block_on(backend.list_models(pi.dir().string()));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0], (kelvo_api::backend::BackendModel{"anthropic", "claude-x", "Claude X", "off",
                                                          {"off", "low", "medium"}, 200000, true}));
  // Missing details fall back: the name to the ID, the levels to "off" alone, and a context window
  // of 0 to nullopt.
  EXPECT_EQ(models[1], (kelvo_api::backend::BackendModel{"openai", "gpt", "gpt", "off", {"off"}, std::nullopt, false}));
  // Listing models runs Pi with `--no-session`, unlike the persistent mode used by the session
  // tests.
  EXPECT_EQ(pi.args(), (std::vector<std::string>{"--mode", "rpc", "--no-session", "--no-approve", "--no-mcp"}));
}

TEST(PiBackendTest, RegistersAloneWithItsCapability) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  // The capability is granted under the extension's own name before the extension is installed.
  builder.grant_capability("kelvo-ext-pi-backend", "process.pi");
  builder.install(PiBackendExtension{});
  // Building consumes the builder, so it must not be used after this line.
  auto registry = std::move(builder).build();
  auto backend = registry->agent_backend("pi");
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->has_terminal());
  EXPECT_TRUE(backend->supports_thread_lifecycle());
  kelvo_base::Runtime runtime;
  BackendStart start;
  start.thread_id = "t";
  // An ephemeral session keeps no history, so a start that names a thread to resume contradicts
  // itself and is refused. No fake is set up here: the refusal depends on the start alone.
  EXPECT_EQ(error_of([&] { runtime.block_on(backend->connect_ephemeral(start)); }),
            "an ephemeral Pi session cannot resume history");
}

}  // namespace
}  // namespace kelvo_ext_pi_backend
