/*
 * Tests the JSON records exchanged with agent backends, then the behaviour a session or backend
 * inherits when it implements no more than it must. The first half is tables of texts run through
 * two shared helpers, one for texts that read and are written back, one for texts that are
 * refused. The second half defines a bare session and backend that log what reaches them, and
 * calls the inherited operations on them through a runtime that waits for each task. The logs show
 * whether a default passed work on, and to which operation, or failed beforehand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::backend {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::Task;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

using kelvo_base::testing::rewritten;

// A row names the record type through its function pointer, which reads the text as that type and
// gives back what is written, so one table can mix types.
struct RoundTrip {
  const char* name;
  std::string (*rewrite)(std::string_view);
  const char* in;
  const char* out;  // nullptr: the same as `in`
};

// The expected error is the complete message, so rewording a reader's error or adding a variant to
// its list shows up here.
struct Refusal {
  const char* name;
  std::string (*read)(std::string_view);
  const char* in;
  const char* error;
};

// Takes the rows by vector so that tests can pass a braced list in place.
void expect_round_trips(const std::vector<RoundTrip>& cases) {
  for (const RoundTrip& c : cases) {
    // A row that throws is reported by name and the loop goes on, where an escaping exception
    // would end the test and hide the rows after it.
    try {
      EXPECT_EQ(c.rewrite(c.in), c.out ? c.out : c.in) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

void expect_refusals(const std::vector<Refusal>& cases) {
  // Needs no try, as the reader returns the error as a string instead of throwing it.
  for (const Refusal& c : cases) EXPECT_EQ(c.read(c.in), c.error) << c.name;
}

// ---------------------------------------------------------------------------
// History, statistics and session records

TEST(BackendRecords, HistoryTurnsKeepTheirStoredForm) {
  // Absence is written in two ways that must not be mixed up. Start and completion times and a
  // tool's input and output become null, while usage and an image list that is absent or empty
  // leave no key.
  expect_round_trips({
      {"every item kind", &rewritten<BackendHistoryTurn>,
       R"({"id":"t1","status":"completed","started_at":1700000000,"completed_at":1700000042,"items":[)"
       R"({"User":{"id":"u","text":"hi"}},)"
       R"({"User":{"id":"u2","text":"look","images":[{"image_url":"data:image/png;base64,AA"}]}},)"
       R"({"Agent":{"id":"a","text":"hello"}},{"Reasoning":{"id":"r","text":"think"}},)"
       R"({"Compaction":{"id":"c","summary":"short"}},)"
       R"({"Tool":{"id":"x","name":"Bash","input":{"command":"ls"},"output":"a\nb","status":"completed"}},)"
       R"({"Other":{"id":"o","payload":[1,null]}}]})",
       nullptr},
      {"a tool without input or output writes both as null", &rewritten<BackendHistoryTurn>,
       R"({"id":"t","status":"running","items":[{"Tool":{"id":"x","name":"Read","status":"running"}}]})",
       R"({"id":"t","status":"running","started_at":null,"completed_at":null,)"
       R"("items":[{"Tool":{"id":"x","name":"Read","input":null,"output":null,"status":"running"}}]})"},
      {"usage is written when present", &rewritten<BackendHistoryTurn>,
       R"({"id":"t","status":"completed","started_at":null,"completed_at":null,)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12,"cached_prompt_tokens":0,)"
       R"("cache_creation_prompt_tokens":0,"reasoning_tokens":0},"items":[]})",
       nullptr},
      {"an empty image list is left out", &rewritten<BackendHistoryTurn>,
       R"({"id":"t","status":"s","started_at":null,"completed_at":null,"items":[{"User":{"id":"u","text":"","images":[]}}]})",
       R"({"id":"t","status":"s","started_at":null,"completed_at":null,"items":[{"User":{"id":"u","text":""}}]})"},
  });
  // Tolerance differs by item: a tool without input or output reads, but an Other item without its
  // payload is refused. The duplicate id lies inside an item, so the check applies to nested
  // objects as well as to the turn.
  expect_refusals({
      {"unknown item kind", &read_error<BackendHistoryTurn>,
       R"({"id":"t","status":"s","items":[{"Assistant":{"id":"a","text":""}}]})",
       "unknown variant `Assistant`, expected one of `User`, `Agent`, `Reasoning`, `Compaction`, `Tool`, `Other`"},
      {"turn without items", &read_error<BackendHistoryTurn>, R"({"id":"t","status":"s"})", "missing field `items`"},
      {"tool without status", &read_error<BackendHistoryTurn>,
       R"({"id":"t","status":"s","items":[{"Tool":{"id":"x","name":"n"}}]})", "missing field `status`"},
      {"other without payload", &read_error<BackendHistoryTurn>,
       R"({"id":"t","status":"s","items":[{"Other":{"id":"o"}}]})", "missing field `payload`"},
      {"item id given twice", &read_error<BackendHistoryTurn>,
       R"({"id":"t","status":"s","items":[{"Agent":{"id":"a","id":"b","text":""}}]})", "duplicate field `id`"},
  });
}

TEST(BackendRecords, StatisticsAndSmallRecords) {
  // A cost of 1.0 must stay 1.0 and not shrink to 1. Unknown keys are dropped at both levels, as
  // the stats row shows with extra inside tokens and x outside. A missing retry setting becomes
  // null in the settings record but stays out of the update, where an empty object is a valid
  // value.
  expect_round_trips({
      {"stats without context usage", &rewritten<BackendSessionStats>,
       R"({"userMessages":3,"assistantMessages":2,"toolCalls":1,"toolResults":1,"totalMessages":7,)"
       R"("tokens":{"input":100,"output":20,"cacheRead":5,"cacheWrite":0,"total":125,"extra":1},"cost":0.25,"x":1})",
       R"({"userMessages":3,"assistantMessages":2,"toolCalls":1,"toolResults":1,"totalMessages":7,)"
       R"("tokens":{"input":100,"output":20,"cacheRead":5,"cacheWrite":0,"total":125},"cost":0.25})"},
      {"stats with context usage keeps a whole cost a double", &rewritten<BackendSessionStats>,
       R"({"userMessages":0,"assistantMessages":0,"toolCalls":0,"toolResults":0,"totalMessages":0,)"
       R"("tokens":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0},"cost":1.0,)"
       R"("contextUsage":{"tokens":null,"contextWindow":200000,"percent":null}})",
       nullptr},
      {"branch point", &rewritten<BackendBranchPoint>, R"({"turnId":"e7","text":"try again"})", nullptr},
      {"text input", &rewritten<BackendTextInput>, R"({"placeholder":"Why?","prefill":"","multiline":true})",
       nullptr},
      {"session entry without role or label", &rewritten<BackendSessionEntry>,
       R"({"id":"e1","kind":"message"})", R"({"id":"e1","parentId":null,"kind":"message","timestamp":null})"},
      {"session entry with label update", &rewritten<BackendSessionEntry>,
       R"({"id":"e2","parentId":"e1","kind":"label","timestamp":"2024-05-01T10:00:00Z","role":"user",)"
       R"("labelUpdate":{"targetId":"e1","label":null}})",
       nullptr},
      {"automation without retry setting", &rewritten<BackendAutomation>, R"({"autoCompactionEnabled":true})",
       R"({"autoCompactionEnabled":true,"autoRetryEnabled":null})"},
      {"empty automation update", &rewritten<BackendAutomationUpdate>, R"({})", nullptr},
      {"automation update", &rewritten<BackendAutomationUpdate>, R"({"autoRetryEnabled":false})", nullptr},
  });
  // The two-way disposition error reads "expected `queued` or `handled`", while the longer lists
  // elsewhere use "expected one of".
  expect_refusals({
      {"tokens without cacheWrite", &read_error<BackendSessionTokens>,
       R"({"input":1,"output":1,"cacheRead":0,"total":2})", "missing field `cacheWrite`"},
      {"context usage without window", &read_error<BackendContextUsage>, R"({"tokens":5})",
       "missing field `contextWindow`"},
      {"label update without target", &read_error<session_entries::BackendSessionLabelUpdate>, R"({"label":"x"})",
       "missing field `targetId`"},
      {"disposition", &read_error<QueuedInputDisposition>, R"("steered")",
       "unknown variant `steered`, expected `queued` or `handled`"},
  });
  // Covers writing of the value, which the refusal row above does not reach.
  EXPECT_EQ(to_json_string(QueuedInputDisposition::Handled), R"("handled")");
}

// The header "Agent" is not part of the question given; the conversion for clients supplies it.
TEST(BackendRecords, QuestionsAsClientsSeeThem) {
  struct Case {
    const char* name;
    BackendQuestion question;
    const char* json;
  } cases[] = {
      {"choices only", {"q1", "Which branch?", {"main", "dev"}, std::nullopt},
       R"({"id":"q1","header":"Agent","question":"Which branch?","options":["main","dev"]})"},
      {"free text allowed", {"q2", "Why?", {}, BackendTextInput{"reason", "", true}},
       R"({"id":"q2","header":"Agent","question":"Why?","options":[],)"
       R"("textInput":{"placeholder":"reason","prefill":"","multiline":true}})"},
  };
  // The type converted to is checked through its JSON, which is what a client receives.
  for (const Case& c : cases) EXPECT_EQ(to_json_string(question_for_clients(c.question)), c.json) << c.name;
}

// ---------------------------------------------------------------------------
// UI, queue and terminal records

TEST(BackendUiRecords, ActionsAndUpdates) {
  // The kind key selects the variant wherever it stands in the object, and it is written first. A
  // status without text and a widget without lines get an explicit null, but an update outside a
  // turn has no turnId key at all.
  expect_round_trips({
      {"notice", &rewritten<BackendUiAction>, R"({"kind":"notice","level":"warning","message":"slow"})", nullptr},
      {"status without text writes null", &rewritten<BackendUiAction>, R"({"kind":"status","key":"git"})",
       R"({"kind":"status","key":"git","text":null})"},
      {"widget without lines writes null; tag read anywhere", &rewritten<BackendUiAction>,
       R"({"placement":"belowEditor","key":"todo","kind":"widget"})",
       R"({"kind":"widget","key":"todo","lines":null,"placement":"belowEditor"})"},
      {"widget with lines", &rewritten<BackendUiAction>,
       R"({"kind":"widget","key":"todo","lines":["a","b"],"placement":"aboveEditor"})", nullptr},
      {"title", &rewritten<BackendUiAction>, R"({"kind":"title","title":"pi - repo"})", nullptr},
      {"composer text", &rewritten<BackendUiAction>, R"({"kind":"composerText","text":"/retry"})", nullptr},
      {"update without turn", &rewritten<ui::BackendUiUpdate>,
       R"({"threadId":"t","action":{"kind":"title","title":"x"}})", nullptr},
      {"update in a turn", &rewritten<ui::BackendUiUpdate>,
       R"({"threadId":"t","turnId":"u","action":{"kind":"status","key":"k","text":"on"}})", nullptr},
  });
  // Lines may be missing from a widget, yet placement may not, even though both belong to the same
  // action. The last row shows that the snake_case spelling of a placement is not accepted.
  expect_refusals({
      {"unknown kind", &read_error<BackendUiAction>, R"({"kind":"toast","message":"x"})",
       "unknown variant `toast`, expected one of `notice`, `status`, `widget`, `title`, `composerText`"},
      {"missing kind", &read_error<BackendUiAction>, R"({"title":"x"})", "missing field `kind`"},
      {"widget without placement", &read_error<BackendUiAction>, R"({"kind":"widget","key":"k"})",
       "missing field `placement`"},
      {"status without key", &read_error<BackendUiAction>, R"({"kind":"status","text":"t"})", "missing field `key`"},
      {"notice without message", &read_error<BackendUiAction>, R"({"kind":"notice","level":"info"})",
       "missing field `message`"},
      {"unknown level", &read_error<BackendUiAction>, R"({"kind":"notice","level":"debug","message":"m"})",
       "unknown variant `debug`, expected one of `info`, `warning`, `error`"},
      {"unknown placement", &read_error<BackendUiAction>,
       R"({"kind":"widget","key":"k","placement":"above_editor"})",
       "unknown variant `above_editor`, expected `aboveEditor` or `belowEditor`"},
  });
}

TEST(BackendQueueRecords, ModesTextsAndCounts) {
  // The mode names are hyphenated in JSON. In an update, a mode that is absent stays absent, so {}
  // comes back as {} and a single mode does not bring the other with it.
  expect_round_trips({
      {"modes", &rewritten<BackendQueueModes>, R"({"steeringMode":"one-at-a-time","followUpMode":"all"})", nullptr},
      {"empty modes update", &rewritten<BackendQueueModesUpdate>, R"({})", nullptr},
      {"one-mode update", &rewritten<BackendQueueModesUpdate>, R"({"followUpMode":"one-at-a-time"})", nullptr},
      {"queued text", &rewritten<BackendQueuedText>, R"({"steering":["a"],"followUp":[]})", nullptr},
      {"queue update always carries its turn", &rewritten<queue::BackendQueueUpdate>,
       R"({"threadId":"t","turnId":"u","pending":{"steering":2,"followUp":0}})", nullptr},
  });
  // Unlike the UI update above, a queue update without its turn is refused.
  expect_refusals({
      {"underscored mode", &read_error<BackendQueueModes>,
       R"({"steeringMode":"one_at_a_time","followUpMode":"all"})",
       "unknown variant `one_at_a_time`, expected `all` or `one-at-a-time`"},
      {"queue update without turn", &read_error<queue::BackendQueueUpdate>,
       R"({"threadId":"t","pending":{"steering":0,"followUp":0}})", "missing field `turnId`"},
      {"negative count", &read_error<BackendQueueCounts>, R"({"steering":-1,"followUp":0})",
       "invalid value: integer `-1`, expected u64"},
  });
}

TEST(BackendTerminalRecords, FramesAndInput) {
  // The first frame arrives out of order and without cursor and exitCode; it leaves in the fixed
  // key order with both as null. A command's arguments go the other way: null on input means no
  // key on output.
  expect_round_trips({
      {"frame without cursor or exit status", &rewritten<BackendTerminalFrame>,
       R"({"readyForTurn":true,"closed":false,"lines":["$ "],"rows":24,"columns":80})",
       R"({"columns":80,"rows":24,"lines":["$ "],"cursor":null,"closed":false,"readyForTurn":true,"exitCode":null})"},
      {"closed frame", &rewritten<BackendTerminalFrame>,
       R"({"columns":80,"rows":24,"lines":[],"cursor":{"column":2,"row":0},"closed":true,"readyForTurn":false,)"
       R"("exitCode":-1})",
       nullptr},
      {"text", &rewritten<BackendTerminalInput>, R"({"kind":"text","text":"ls"})", nullptr},
      {"paste", &rewritten<BackendTerminalInput>, R"({"text":"a\nb","kind":"paste"})",
       R"({"kind":"paste","text":"a\nb"})"},
      {"key", &rewritten<BackendTerminalInput>, R"({"kind":"key","key":"C-c"})", nullptr},
      {"command without arguments", &rewritten<BackendTerminalInput>,
       R"({"kind":"command","command":"tasks","arguments":null})", R"({"kind":"command","command":"tasks"})"},
      {"command with arguments", &rewritten<BackendTerminalInput>,
       R"({"kind":"command","command":"workflows","arguments":"list"})", nullptr},
  });
  // Columns are held in 16 bits, so 70000 is refused because it exceeds 65535, and is not wrapped
  // to a smaller width. The last frame also lacks cursor and exitCode, but the error names
  // readyForTurn, the one key of the three that is required.
  expect_refusals({
      {"unknown input kind", &read_error<BackendTerminalInput>, R"({"kind":"mouse"})",
       "unknown variant `mouse`, expected one of `text`, `paste`, `key`, `command`"},
      {"unknown command", &read_error<BackendTerminalInput>, R"({"kind":"command","command":"Tasks"})",
       "unknown variant `Tasks`, expected `workflows` or `tasks`"},
      {"frame too wide for u16", &read_error<BackendTerminalFrame>,
       R"({"columns":70000,"rows":1,"lines":[],"cursor":null,"closed":false,"readyForTurn":false,"exitCode":null})",
       "invalid value: integer `70000`, expected u16"},
      {"frame without readyForTurn", &read_error<BackendTerminalFrame>,
       R"({"columns":1,"rows":1,"lines":[],"closed":false})", "missing field `readyForTurn`"},
  });
}

TEST(BackendTerminalRecords, MenuCommandText) {
  using terminal::BackendTerminalCommand;
  // The arguments are optional views, which lets the table tell no arguments from blank ones. Both
  // give the bare command.
  struct Case {
    BackendTerminalCommand command;
    std::optional<std::string_view> arguments;
    const char* text;
  } cases[] = {
      {BackendTerminalCommand::Workflows, std::nullopt, "/workflows"},
      {BackendTerminalCommand::Tasks, "  ", "/tasks"},
      {BackendTerminalCommand::Tasks, "\t list all \n", "/tasks list all"},
      {BackendTerminalCommand::Workflows, "run", "/workflows run"},
  };
  // Surrounding whitespace is trimmed and inner spacing kept: "\t list all \n" becomes "list all"
  // and is joined to the command by one space. Text that is blank after trimming adds neither
  // arguments nor a trailing space.
  for (const Case& c : cases) {
    EXPECT_EQ(terminal::terminal_command_text(c.command, c.arguments), c.text) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Session and backend defaults

// A session that provides only the operations every backend must provide,
// and records what reaches `send` and `interrupt`.
class MinimalSession : public AgentBackendSession {
 public:
  // Holds the full argument list of one send, and the defaulted comparison lets a test check the
  // whole log against a list of literals.
  struct Sent {
    std::string text;
    std::optional<PolicyMode> policy_mode;
    std::optional<std::string> model;
    std::optional<std::string> reasoning;
    friend bool operator==(const Sent&, const Sent&) = default;
  };

  std::vector<Sent> sent;
  std::vector<std::vector<std::string>> answered;  // the texts of each answer, in order
  // Counts attempts, including those that fail.
  int interrupts = 0;
  // Set by a test to make the next interrupts throw, which shows how callers pass the failure on.
  bool interrupt_fails = false;

  std::string thread_id() const override { return "thread-1"; }
  std::string model() const override { return "m"; }
  std::optional<std::string> reasoning() const override { return std::nullopt; }
  BackendThreadSnapshot snapshot() const override { return {}; }
  // Arguments are taken by value so that the coroutine's frame owns them and they stay valid if it
  // is suspended.
  Task<std::string> send(std::string text, std::optional<PolicyMode> policy_mode, std::optional<std::string> model,
                         std::optional<std::string> reasoning) override {
    sent.push_back(Sent{std::move(text), policy_mode, std::move(model), std::move(reasoning)});
    // Uses the log's size after the push, so the ids count from turn-1 and tell a test which send
    // produced a result.
    co_return "turn-" + std::to_string(sent.size());
  }
  Task<void> interrupt() override {
    // Comes before the throw so that a failed interrupt is still counted.
    ++interrupts;
    if (interrupt_fails) throw kelvo_base::Error("no turn is running");
    co_return;
  }
  Task<void> archive() override { co_return; }
  Task<void> approve(std::string, bool) override { co_return; }
  using AgentBackendSession::answer;
  // An override hides the base class's other overloads of the same name; the using declaration
  // above keeps the form with question ids callable on this type as well.
  Task<void> answer(std::string, std::vector<std::string> answers) override {
    answered.push_back(std::move(answers));
    co_return;
  }
  // Ends the event stream at the first request.
  Task<std::optional<BackendEvent>> next_event() override { co_return std::nullopt; }
};

// Implements its operations with the emptiest valid results, leaving saved threads, branching and
// ephemeral sessions to the base class, whose defaults are what the tests examine.
class MinimalBackend : public AgentBackend {
 public:
  std::string id() const override { return "minimal"; }
  Task<std::unique_ptr<AgentBackendSession>> connect(BackendStart) const override {
    co_return std::make_unique<MinimalSession>();
  }
  Task<std::vector<BackendThreadSummary>> list_threads(std::string, std::optional<std::size_t>) const override {
    co_return std::vector<BackendThreadSummary>{};
  }
  Task<std::vector<BackendModel>> list_models(std::string) const override { co_return std::vector<BackendModel>{}; }
};

// Adds a single image to an ordinary text message, which is enough to take the refusal path in the
// tests on images.
UserMessage with_image(std::string text) {
  UserMessage message = UserMessage::from_text(std::move(text));
  message.images.push_back(InputImage{"data:image/png;base64,AA"});
  return message;
}

// The message a task fails with, or "<ok>".
template <class T>
Task<std::string> failure_of(Task<T> task) {
  // Turning the failure into a value gives tasks of any result type one common type, so they fit
  // in one table. A successful result is discarded. An exception that is not a kelvo_base::Error
  // is not caught here and stays an exception.
  try {
    co_await std::move(task);
  } catch (const kelvo_base::Error& e) {
    co_return e.what();
  }
  // A marker no real message should equal, so an operation that unexpectedly succeeds shows up as
  // a readable mismatch.
  co_return "<ok>";
}

// GoogleTest builds the fixture anew for each test, so the session's logs start empty and its
// failure switch starts off.
class BackendDefaults : public ::testing::Test {
 protected:
  // Runs a task to its end from the ordinary test body, which is not a coroutine and so cannot
  // await.
  template <class T>
  T run_task(Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Declared first and therefore destroyed last, after the session and backend that its tasks
  // refer to.
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  MinimalSession session;
  MinimalBackend backend;
};

TEST_F(BackendDefaults, UnsupportedFeaturesFailWithTheirMessages) {
  using Op = std::function<Task<std::string>(MinimalSession&, const MinimalBackend&)>;
  // Operations of the session and of the backend share this shape: both objects are passed to
  // every row, and a row ignores the one it does not need.
  struct Case {
    const char* name;
    Op op;
    const char* message;
  };
  // The lambdas capture nothing and wrap the call in the helper that turns failures into text.
  // Queue modes give the same message for reading and setting, and the three terminal operations
  // share one as well, so the row name is what tells them apart in a report.
  const Case cases[] = {
      {"select_model", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.select_model("m", "high")); },
       "live model selection is not supported by this backend"},
      {"follow_up_message",
       [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.follow_up_message(UserMessage::from_text("x"))); },
       "native follow-ups are not supported by this backend"},
      {"clear_queue", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.clear_queue()); },
       "clearing native queues is not supported by this backend"},
      {"abort_retry", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.abort_retry()); },
       "retry-only cancellation is not supported by this backend"},
      {"branch_points", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.branch_points()); },
       "native branch points are not supported by this backend"},
      {"session_entries",
       [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.session_entries(std::nullopt, 10)); },
       "native session entries are not supported by this backend"},
      {"rename", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.rename("n")); },
       "renaming is not supported by this backend"},
      {"session_stats", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.session_stats()); },
       "native session statistics are not supported by this backend"},
      {"automation", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.automation({})); },
       "native automation settings are not supported by this backend"},
      {"queue_modes", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.queue_modes()); },
       "native queue modes are not supported by this backend"},
      {"set_queue_modes", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.set_queue_modes({})); },
       "native queue modes are not supported by this backend"},
      {"export_html", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.export_html()); },
       "HTML export is not supported by this backend"},
      {"compact", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.compact("keep", std::nullopt)); },
       "context compaction is not supported by this backend"},
      {"terminal_frame", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.terminal_frame()); },
       "this backend has no interactive terminal"},
      {"terminal_input",
       [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.terminal_input(terminal::input::Key{"C-c"})); },
       "this backend has no interactive terminal"},
      {"terminal_resize", [](MinimalSession& s, const MinimalBackend&) { return failure_of(s.terminal_resize(80, 24)); },
       "this backend has no interactive terminal"},
      {"branch_thread",
       [](MinimalSession&, const MinimalBackend& b) {
         // Called on the backend and not on the session, because a branch is made from a stored
         // thread named by its id.
         return failure_of(b.branch_thread("/w", "t", std::nullopt, std::nullopt));
       },
       "conversation branching is not supported by this backend"},
      {"connect_ephemeral",
       [](MinimalSession&, const MinimalBackend& b) { return failure_of(b.connect_ephemeral(BackendStart{})); },
       "ephemeral sessions are not supported by this backend"},
  };
  for (const Case& c : cases) {
    // The expected text is the default's own message, so a default that succeeds is reported as
    // "<ok>" against it.
    EXPECT_EQ(run_task(c.op(session, backend)), c.message) << c.name;
  }
  // Shows that no refusal was preceded by a fallback: a follow-up, for example, must fail without
  // its text being sent as an ordinary message.
  EXPECT_TRUE(session.sent.empty());
  EXPECT_EQ(session.interrupts, 0);
}

TEST_F(BackendDefaults, OperationsThatSucceedByDefault) {
  // Session and backend are parameters, not captures, because captures live in the lambda object
  // and not in the coroutine's frame. Checks inside must be EXPECT forms, since ASSERT uses a
  // plain return, which a coroutine does not allow.
  run_task([](MinimalSession& s, const MinimalBackend& b) -> Task<void> {
    // This call, the budget call and the shutdown have no result to compare; finishing without an
    // exception is the check.
    co_await s.refresh_model_selection();
    co_await s.set_context_budget(200000, 180000);
    EXPECT_TRUE((co_await s.list_commands()).empty());
    // Having no saved thread is an empty result here, not an error, unlike the unsupported
    // operations.
    EXPECT_FALSE((co_await b.read_saved_thread("t")).has_value());
    co_await s.shutdown();
  }(session, backend));
  EXPECT_FALSE(backend.has_terminal());
  EXPECT_FALSE(backend.supports_thread_lifecycle());
}

// A backend that knows saved threads only by id, as the older form of the
// read does.
class SnapshotOnlyBackend : public MinimalBackend {
 public:
  using AgentBackend::read_saved_thread;
  // Overrides the form that takes just an id. The form that also takes a folder is left to the
  // base class and brought back into view by the using declaration.
  Task<std::optional<BackendThreadSnapshot>> read_saved_thread(std::string thread_id) const override {
    if (thread_id != "saved") co_return std::nullopt;
    // Sets no model and no thread id, so the test can see what the fallback fills in for them.
    BackendThreadSnapshot snapshot;
    snapshot.preview = "old work";
    snapshot.workspace = "/w";
    snapshot.name = "Named";
    snapshot.reasoning = "high";
    snapshot.created_at = 5;
    snapshot.updated_at = 6;
    co_return snapshot;
  }
};

TEST_F(BackendDefaults, PairedAnswersAndFolderReadsFallBackToTheOlderForms) {
  // Answers given as pairs reach a backend without question ids as texts,
  // in the pairs' order.
  AgentBackendSession& s = session;
  // The vector type is spelled out to select the overload for pairs. The ids b and a are out of
  // alphabetical order, so sorting by id would be noticed: the texts must arrive as no, yes.
  run_task(s.answer("q", std::vector<std::pair<std::string, std::string>>{{"b", "no"}, {"a", "yes"}}));
  EXPECT_EQ(session.answered, (std::vector<std::vector<std::string>>{{"no", "yes"}}));

  const SnapshotOnlyBackend saved;
  const AgentBackend& b = saved;
  // Goes through the inherited folder form, which must find the thread by way of the id form
  // overridden above.
  auto found = run_task(b.read_saved_thread(std::filesystem::path("/w"), "saved"));
  // Stops the test here if nothing was found, since the following lines dereference the result.
  ASSERT_TRUE(found.has_value());
  // The snapshot carried no id, so this one comes from the request. The model, also unset, arrives
  // as an empty string.
  EXPECT_EQ(found->thread_id, "saved");
  EXPECT_EQ(found->model, "");
  // Converting the summary back must equal a direct read, which shows that name, preview,
  // workspace, reasoning and both times survive the fallback.
  EXPECT_EQ(snapshot_from_summary(*found), run_task(b.read_saved_thread("saved")).value());
  EXPECT_FALSE(run_task(b.read_saved_thread(std::filesystem::path("/w"), "other")).has_value());
  // The plain backend overrides neither form, so even the id known to the other backend gives an
  // empty result.
  EXPECT_FALSE(run_task(backend.read_saved_thread(std::filesystem::path("/w"), "saved")).has_value());
}

TEST_F(BackendDefaults, MessagesAndSteeringGoThroughSend) {
  run_task([](MinimalSession& s) -> Task<void> {
    // The returned ids come from the session's send log, so turn-1 to turn-3 prove that all three
    // calls ended in send, in this order.
    EXPECT_EQ(co_await s.send_message(UserMessage::from_text("hello"), PolicyMode::Plan, "m2", "high"), "turn-1");
    EXPECT_EQ(co_await s.steer("faster"), "turn-2");
    EXPECT_EQ(co_await s.steer_message(UserMessage::from_text("stop")), "turn-3");
  }(session));
  // A message passes its policy, model and reasoning along. Both steering forms pass the text
  // alone and leave the three settings unset.
  EXPECT_EQ(session.sent, (std::vector<MinimalSession::Sent>{{"hello", PolicyMode::Plan, "m2", "high"},
                                                             {"faster", std::nullopt, std::nullopt, std::nullopt},
                                                             {"stop", std::nullopt, std::nullopt, std::nullopt}}));
}

TEST_F(BackendDefaults, ImagesAreRefusedWithoutSendingAnything) {
  // Sending and steering refuse images with different messages, and the text beside the image does
  // not go out on its own.
  EXPECT_EQ(run_task(failure_of(session.send_message(with_image("see"), std::nullopt, std::nullopt, std::nullopt))),
            "this backend does not support image input");
  EXPECT_EQ(run_task(failure_of(session.steer_message(with_image("see")))),
            "this backend does not support image steering");
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(BackendDefaults, InterruptWithQueueInterruptsAndTakesNothingBack) {
  // The default performs an ordinary interrupt and then reports empty queues, as it has no queued
  // text to give back.
  EXPECT_EQ(run_task(session.interrupt_with_queue()), BackendQueuedText{});
  EXPECT_EQ(session.interrupts, 1);
  session.interrupt_fails = true;
  // A failing interrupt reaches the caller with its own message instead of being hidden behind an
  // empty result. The count of 2 below confirms that the attempt was made.
  EXPECT_EQ(run_task(failure_of(session.interrupt_with_queue())), "no turn is running");
  EXPECT_EQ(session.interrupts, 2);
}

}  // namespace
}  // namespace kelvo_api::backend
