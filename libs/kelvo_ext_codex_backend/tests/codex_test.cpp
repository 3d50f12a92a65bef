// The Codex channel, backend and session against the scripted fake
// `codex app-server`, and the pure mappings.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/process_state.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_codex_backend/backend.hpp"
#include "kelvo_ext_codex_backend/mapping.hpp"
#include "kelvo_ext_codex_backend/protocol.hpp"
#include "kelvo_ext_codex_backend/session.hpp"
#include "kelvo_ext_codex_backend/tests/fake_codex.hpp"
#include "kelvo_ext_codex_backend/usage.hpp"

namespace kelvo_ext_codex_backend {
namespace {

namespace be = kelvo_api::backend;
namespace ev = kelvo_api::backend::backend_event;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::Task;
using kelvo_base::testing::error_chain;
using kelvo_base::testing::error_of;
using testing::FakeCodex;

// ---------------------------------------------------------------------------
// The channel

struct ChannelRun {
  // One entry for each method asked, in order, so a result can be matched to its request by index.
  std::vector<std::string> results;  // compact result, or "error: ..."
  // Filled after the last request has ended, so it shows what the channel set aside while it
  // waited for answers, then whatever it reads next.
  std::vector<std::string> next;     // compact text of the messages next_message gives after
};

// Spawns a channel, asks the methods one after another, then reads `then_read` messages. Failures
// of requests and reads become text in the result, but a failing spawn is thrown to the caller,
// which the missing-program check relies on. The parameters are taken by value because a coroutine
// copies those into its frame, while a reference to a caller's temporary could dangle after a
// suspension.
Task<ChannelRun> run_channel(std::string program, std::filesystem::path cwd, std::vector<std::string> methods,
                             std::size_t then_read) {
  auto spawning = CodexChannel::spawn(program, cwd);
  auto channel = co_await std::move(spawning);
  ChannelRun out;
  for (const std::string& method : methods) {
    // The try sits inside the loop so that a refused request does not end the run: the next method
    // is still sent on the same channel.
    try {
      auto asking = channel->request(method, Json::object());
      Json result = co_await std::move(asking);
      out.results.push_back(kelvo_base::to_json_string(result));
    } catch (const kelvo_base::Error& e) {
      out.results.push_back(std::string("error: ") + e.what());
    }
  }
  for (std::size_t i = 0; i < then_read; ++i) {
    // A read from a closed channel throws, and the text is kept, so a test can compare how
    // requests and reads report the same end.
    try {
      auto reading = channel->next_message();
      Json message = co_await std::move(reading);
      out.next.push_back(kelvo_base::to_json_string(message));
    } catch (const kelvo_base::Error& e) {
      out.next.push_back(std::string("error: ") + e.what());
    }
  }
  co_return out;
}

// Pins which server lines end a request and which are kept for next_message. The handshake uses id
// 1, so the requests a to f carry the ids 2 to 7.
TEST(CodexChannelTest, RequestsResponsesAndTheBacklog) {
  // While `a` waits under id 2, three other lines come first: a notification, an answer with the
  // string "2" and one with the number 2.0. None of them may end the wait. The later cases vary
  // the answer itself: a null error, an error with a message, no result at all, a null result, and
  // an empty line before a good answer.
  FakeCodex codex(R"(    a) emit '{"method":"note","params":1}'; emit '{"id":"2","result":1}'; emit '{"id":2.0,"result":1}'; respond '{"x":1}' ;;
    b) emit "{\"id\":$id,\"error\":null}" ;;
    c) emit "{\"id\":$id,\"error\":{\"code\":1,\"message\":\"nope\"}}" ;;
    d) emit "{\"id\":$id}" ;;
    e) emit "{\"id\":$id,\"result\":null}" ;;
    f) emit ''; respond '{}' ;;
    g) exit 0 ;;)");
  kelvo_base::Runtime runtime;
  auto run = runtime.block_on(run_channel(codex.program(), codex.dir(), {"a", "b", "c", "d", "e", "f"}, 4));
  // An `error` key makes the request fail even when its value is null, and the text then falls
  // back to "unknown error". A null `result` is a valid answer, while a missing one is an error.
  // The empty line before the answer to `f` does not fail that request.
  EXPECT_EQ(run.results, (std::vector<std::string>{R"({"x":1})", "error: Codex b: unknown error", "error: Codex c: nope",
                                                   "error: Codex response missing result", "null", "{}"}));
  // Three lines were set aside during `a` and one during `f`; they come out in the order of
  // arrival.
  ASSERT_EQ(run.next.size(), 4u);
  EXPECT_EQ(run.next[0], R"({"method":"note","params":1})");
  EXPECT_EQ(run.next[1], R"({"id":"2","result":1})");
  EXPECT_EQ(run.next[2], R"({"id":2.0,"result":1})");
  // An unreadable line is turned into a message with a method and params of its own, so a reader
  // handles it like a notification. Just the prefix is compared, because the rest is the parser's
  // wording.
  EXPECT_TRUE(run.next[3].starts_with(R"({"method":"kelvo/error","params":{"message":"invalid Codex JSON: )"))
      << run.next[3];
  const auto lines = codex.lines();
  // Guards the three indexed reads below: an ASSERT leaves the test where an EXPECT would go on
  // and read past the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"kelvo",)"));
  // The notification has no id and uses none up, which is why the first request after it gets id
  // 2.
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"id":2,"method":"a","params":{}})");
  EXPECT_EQ(codex.args(), (std::vector<std::string>{"app-server"}));
}

// The process `pid` has ended (or is a zombie nobody has reaped yet)
// within five seconds.
bool process_gone(int pid) {
  // 250 rounds of 20 ms make the five seconds.
  for (int i = 0; i < 250; ++i) {
    // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still counts as
    // existing for kill, so the second check is needed to see it as ended.
    if (::kill(pid, 0) != 0 || kelvo_base::testing::process_is_dead(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A request has no time limit of its own; what ends its wait is the child's
// output ending (also when a process the child started still holds it) or
// the caller giving up and dropping the channel, which stops the child.
TEST(CodexChannelTest, AClosedOrSilentServer) {
  // `g` ends without answering. `orphan` also ends, but leaves a background process that inherits
  // its output, and writes that process's pid to a file. `silent` reads the request and never
  // answers.
  FakeCodex codex(R"(    g) exit 0 ;;
    orphan) sleep 600 & echo $! > "$dir/left"; exit 3 ;;
    silent) ;;)");
  kelvo_base::Runtime runtime;
  // Both children must look the same to the caller: the open request fails, and so does the read
  // after it, with the same text.
  for (const char* method : {"g", "orphan"}) {
    SCOPED_TRACE(method);
    auto closed = runtime.block_on(run_channel(codex.program(), codex.dir(), {method}, 1));
    EXPECT_EQ(closed.results, (std::vector<std::string>{"error: Codex app-server closed"}));
    EXPECT_EQ(closed.next, (std::vector<std::string>{"error: Codex app-server closed"}));
  }
  int left = 0;
  // The orphan's pid, written by the script before it exited.
  std::ifstream(codex.dir() / "left") >> left;
  // The orphan would sleep for 600 seconds, so if it is gone within five, it was stopped and did
  // not end by itself. The test for a positive pid comes first because kill with pid 0 addresses
  // the caller's own process group.
  EXPECT_TRUE(left > 0 && process_gone(left)) << left;

  // Abandoned by its caller, a request to a silent child leaves the child
  // to the channel, whose end stops it.
  auto abandoned = runtime.block_on([&]() -> Task<std::size_t> {
    // This lambda is a coroutine that reaches its captures through the closure object. The closure
    // is a temporary of the block_on expression, so it lives until the task has finished; a task
    // kept beyond that expression would be left with a dangling closure.
    auto spawning = CodexChannel::spawn(codex.program(), codex.dir());
    auto channel = co_await std::move(spawning);
    // The request is alternative 0 and the sleep alternative 1. As the child never answers, the
    // sleep must win after 200 ms.
    auto racing = kelvo_base::select(channel->request("silent", Json::object()),
                                     kelvo_base::sleep(std::chrono::milliseconds(200)));
    auto first = co_await std::move(racing);
    // Leaving the coroutine destroys `channel`, a local, and that is what stops the child checked
    // below.
    co_return first.index();
  }());
  EXPECT_EQ(abandoned, 1u);
  const auto pids = codex.pids();
  // One child each for `g`, `orphan` and `silent`, in the order of their start, so the last pid is
  // the silent one.
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(process_gone(std::stoi(pids.back())));

  // With no methods and no reads, the spawn is the one step that can fail. The message must name
  // the program and its argument.
  const std::string chain = error_chain([&] {
    runtime.block_on(run_channel((codex.dir() / "missing").string(), codex.dir(), {}, 0));
  });
  EXPECT_TRUE(chain.starts_with("start " + (codex.dir() / "missing").string() + " app-server: ")) << chain;
}

// ---------------------------------------------------------------------------
// The backend

TEST(CodexBackendTest, NormalisesModelReferences) {
  // The forms a reference may take. Outer blanks are trimmed, a leading `codex/` is dropped, and
  // then one provider segment: "acme/openai/gpt-5.5" keeps "openai/gpt-5.5". A prefix with nothing
  // behind it stays as it is, blank text gives an empty id, and a reference to another backend
  // throws.
  const std::pair<const char*, const char*> cases[] = {
      {"codex/openai/gpt-5.5", "gpt-5.5"},   {"  openai/gpt-5.5  ", "gpt-5.5"},
      {"gpt-5.5", "gpt-5.5"},                {"acme/openai/gpt-5.5", "openai/gpt-5.5"},
      {"openai/", "openai/"},                {"   ", ""},
      {"pi/anthropic/m", "Codex backend cannot run model for backend \"pi\""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::string got;
    try {
      got = normalize_codex_model_id(text);
    } catch (const kelvo_base::Error& e) {
      // A refusal lands in the same variable as a result, so the table can hold both kinds of
      // case.
      got = e.what();
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(CodexBackendTest, ListsModelsAndThreads) {
  // The lists mix complete entries with ones that lack an id, a name or a provider, to pin what is
  // dropped and what gets a default. The configuration names gpt-b with high effort, against the
  // list's own default flag on gpt-a and gpt-b's own low effort.
  FakeCodex codex(R"(    config/read) respond '{"config":{"model":"gpt-b","model_reasoning_effort":"high"}}' ;;
    model/list) respond '{"data":[{"model":"gpt-a","modelProvider":"  ","isDefault":true,"supportedReasoningEfforts":[{"reasoningEffort":"low"},{},{"reasoningEffort":"high"}]},{"model":"gpt-b","displayName":"B","defaultReasoningEffort":"low"},{"displayName":"no id"},{"model":"gpt-6-astra","modelProvider":"openai"}]}' ;;
    thread/list) respond '{"data":[{"id":"t1","model":"gpt-a","preview":"p","createdAt":1700000000,"turns":[{"id":"u1","status":"completed","items":[{"id":"i1","type":"agentMessage","text":"hi"}]},{"status":"x"}]},{"preview":"no id"}]}' ;;)");
  CodexBackend backend(codex.program());
  kelvo_base::Runtime runtime;
  auto models = runtime.block_on(backend.list_models(codex.dir().string()));
  // Four entries are sent and two remain: the one without an id and gpt-6-astra are left out.
  ASSERT_EQ(models.size(), 2u);
  // A blank provider becomes "openai", a missing display name the id, and a missing default effort
  // "medium". The empty effort entry is skipped. The final false shows that the configured model
  // beats the server's `isDefault`.
  EXPECT_EQ(models[0], (be::BackendModel{"openai", "gpt-a", "gpt-a", "medium", {"low", "high"}, std::nullopt, false}));
  // The configured effort "high" replaces the "low" that the list gives for this model.
  EXPECT_EQ(models[1], (be::BackendModel{"openai", "gpt-b", "B", "high", {}, std::nullopt, true}));

  auto threads = runtime.block_on(backend.list_threads(codex.dir().string(), std::nullopt));
  // The thread without an id is dropped, and so, further down, is the turn without one.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].thread_id, "t1");
  EXPECT_EQ(threads[0].created_at, 1700000000);
  ASSERT_EQ(threads[0].turns.size(), 1u);
  EXPECT_EQ(threads[0].turns[0].items, (std::vector<be::BackendHistoryItem>{be::history_item::Agent{"i1", "hi"}}));
  // The caller gave no limit, so the request must carry 100. The line is searched for as a part of
  // the text, which leaves the request id open.
  bool sent_limit = false;
  for (const auto& line : codex.lines()) {
    if (line.find(R"("method":"thread/list","params":{"cwd":")" + codex.dir().string() + R"(","limit":100})") !=
        std::string::npos) {
      sent_limit = true;
    }
  }
  EXPECT_TRUE(sent_limit);
}

TEST(CodexBackendTest, RegistersAloneWithItsCapability) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.grant_capability("kelvo-ext-codex-backend", "process.codex");
  builder.install(CodexBackendExtension{});
  // build is called on an rvalue, so the builder counts as used up from here on.
  auto registry = std::move(builder).build();
  auto backend = registry->agent_backend("codex");
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->supports_thread_lifecycle());
  kelvo_base::Runtime runtime;
  // The optional comes back empty: this backend gives no saved thread for the id.
  EXPECT_FALSE(runtime.block_on(backend->read_saved_thread("t")));
}

// ---------------------------------------------------------------------------
// Sessions

constexpr const char* kTurnScript = R"(    thread/start) respond '{"thread":{"id":"th1","preview":"","turns":[]},"model":"gpt-a","reasoningEffort":"low"}' ;;
    thread/resume) respond '{"thread":{"id":"th1","turns":[{"id":"u1","status":"inProgress"},{"id":"u2","status":"completed"}]},"model":"gpt-a"}' ;;
    turn/start)
      respond '{"turn":{"id":"u9"}}'
      emit '{"method":"warning","params":{"message":"Model metadata for `m` not found"}}'
      emit '{"method":"turn/started","params":{"turn":{"id":"u9"}}}'
      emit '{"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"Hel"}}'
      emit '{"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"lo"}}'
      emit '{"method":"item/completed","params":{"item":{"id":"m1","type":"agentMessage","text":"Hello"}}}'
      emit '{"method":"item/started","params":{"item":{"id":"c1","type":"commandExecution","command":"ls"}}}'
      emit '{"method":"item/completed","params":{"item":{"id":"c1","type":"commandExecution","command":"ls","status":"failed","aggregatedOutput":"out"}}}'
      emit '{"method":"item/completed","params":{"item":{"id":"f1","type":"fileChange","status":"completed","changes":[{"path":"a.txt","kind":{"type":"add"}},{"path":"b.txt"}]}}}'
      emit '{"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":100,"outputTokens":40,"totalTokens":140},"last":{"inputTokens":60,"outputTokens":10,"totalTokens":70}}}}'
      emit '{"id":12,"method":"item/commandExecution/requestApproval","params":{"command":"make","cwd":"/w","reason":"build"}}'
      emit '{"id":"q-1","method":"item/tool/requestUserInput","params":{"questions":[{"id":"a","question":"Go?","options":[{"label":"Yes"},{"value":1}]},{"id":"b"}]}}'
      emit '{"id":7,"method":"x/y","params":{}}'
      emit '{"method":"warning","params":{"summary":"s"}}'
      emit '{"method":"configWarning","params":{}}'
      emit '{"method":"kelvo/error","params":{"message":"unreadable"}}'
      emit '{"method":"turn/completed","params":{"turn":{"id":"u9","status":"failed","error":{"message":"boom"}}}}' ;;)";

// The workspace is read for the spawn before `start` is moved into the session, and the two steps
// must stay in that order.
Task<std::unique_ptr<CodexSession>> open_session(std::string program, be::BackendStart start) {
  auto spawning = CodexChannel::spawn(program, start.workspace);
  auto channel = co_await std::move(spawning);
  auto opening = CodexSession::open(std::move(channel), std::move(start));
  co_return co_await std::move(opening);
}

// Collects events up to and including the first TurnCompleted. The session is held by reference
// and must outlive the task, which holds here because the callers block until it is done.
Task<std::vector<be::BackendEvent>> events_until_completed(CodexSession& session) {
  std::vector<be::BackendEvent> out;
  for (;;) {
    auto next = session.next_event();
    auto event = co_await std::move(next);
    out.push_back(std::move(*event));
    if (std::holds_alternative<ev::TurnCompleted>(out.back())) co_return out;
  }
}

// Keeps one runtime for a whole test, so a session opened in one `run` can be used in the next. As
// a fixture member it is destroyed after the locals of the test body, sessions included.
class CodexSessionTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  kelvo_base::Runtime runtime_;
};

// Follows one turn from opening the thread to archiving it. Events are checked first, then the
// answers to the server's requests, and at the end the exact lines the child received.
TEST_F(CodexSessionTest, ATurnEndToEnd) {
  FakeCodex codex(kTurnScript);
  be::BackendStart start;
  start.workspace = codex.dir().string();
  start.model = "codex/openai/gpt-5.5";
  start.policy_mode = be::PolicyMode::Plan;
  auto session = run(open_session(codex.program(), start));
  EXPECT_EQ(session->thread_id(), "th1");
  // No effort was asked for at the start, so this one comes from the server's answer to
  // thread/start.
  EXPECT_EQ(session->reasoning(), "low");

  // The script answers turn/start before it emits the turn's messages, so send returns the id and
  // the events are left for next_event. The model and effort given here become the session's own,
  // as the next two checks show.
  EXPECT_EQ(run(session->send("hi", be::PolicyMode::Plan, "codex/openai/gpt-5.5", "high")), "u9");
  EXPECT_EQ(session->model(), "gpt-5.5");
  EXPECT_EQ(session->reasoning(), "high");
  auto events = run(events_until_completed(*session));
  // Messages and events do not match one to one. The completed agent message adds none, because
  // its text was already streamed as "Hel" and "lo". The finished command gives two (output,
  // completion), the file change three (two files, completion) and the usage update two.
  ASSERT_EQ(events.size(), 19u);
  // Warnings are notices, never text of the answer; unreadable output stays an error.
  auto warning = [](std::string text) {
    be::ui::action::Notice notice;
    notice.level = be::ui::BackendUiLevel::Warning;
    notice.message = std::move(text);
    return be::BackendEvent{ev::UiAction{std::move(notice)}};
  };
  EXPECT_EQ(events[0], warning("Model metadata for `m` not found"));
  EXPECT_EQ(events[1], be::BackendEvent{ev::TurnStarted{"u9"}});
  EXPECT_EQ(events[2], be::BackendEvent{ev::AgentDelta{"Hel"}});
  EXPECT_EQ(events[3], be::BackendEvent{ev::AgentDelta{"lo"}});
  EXPECT_EQ(events[4], (be::BackendEvent{ev::ToolStarted{"c1", "ls", std::nullopt}}));
  EXPECT_EQ(events[5], (be::BackendEvent{ev::ToolOutput{"c1", "out"}}));
  EXPECT_EQ(events[6], (be::BackendEvent{ev::ToolCompleted{"c1", "ls", "ls: failed", true}}));
  EXPECT_EQ(events[7], (be::BackendEvent{ev::FileChanged{"a.txt", "add"}}));
  // A change without a kind is reported as an update.
  EXPECT_EQ(events[8], (be::BackendEvent{ev::FileChanged{"b.txt", "update"}}));
  EXPECT_EQ(events[9], (be::BackendEvent{ev::ToolCompleted{"f1", "File changes", "File changes: completed", false}}));
  // The first report counts its `last` part, 60 and 10, and not the thread's total of 100 and 40,
  // so tokens spent before it are not charged to this turn.
  const auto& usage = std::get<ev::Usage>(events[10]).usage;
  EXPECT_EQ(usage.prompt_tokens, 60u);
  EXPECT_EQ(usage.completion_tokens, 10u);
  EXPECT_TRUE(std::holds_alternative<ev::ProviderMetadata>(events[11]));
  const auto& approval = std::get<ev::ApprovalRequested>(events[12]);
  // The key is the session's own UUID and not the server's id 12, which appears again in the reply
  // below.
  EXPECT_TRUE(kelvo_base::is_uuid(approval.request_id));
  EXPECT_EQ(approval.description, "Codex requests command approval:\ncommand: make\ncwd: /w\nreason: build");
  const auto& question = std::get<ev::QuestionsRequested>(events[13]);
  // Two questions were sent. The second has an id but no text, so it is not shown; in the first,
  // the option without a label is dropped in the same way.
  ASSERT_EQ(question.questions.size(), 1u);
  EXPECT_EQ(question.questions[0].options, (std::vector<std::string>{"Yes"}));
  // A request the session cannot serve is reported as an error event and also answered with an
  // error, checked below under id 7.
  EXPECT_EQ(events[14], be::BackendEvent{ev::Error{"Codex requires an unsupported client action: x/y"}});
  // Without a `message` the `summary` is used, and with neither, as in the next event, the name of
  // the method.
  EXPECT_EQ(events[15], warning("s"));
  EXPECT_EQ(events[16], warning("configWarning"));
  EXPECT_EQ(events[17], be::BackendEvent{ev::Error{"unreadable"}});
  EXPECT_EQ(events[18], (be::BackendEvent{ev::TurnCompleted{"u9", "failed: boom"}}));
  // The completed turn clears the active id, which is why the interrupt below has nothing to send.
  EXPECT_FALSE(session->active_turn_id());

  run(session->approve(approval.request_id, true));
  // An approval can be answered once: the first answer removes its key, so a second finds nothing
  // under it.
  EXPECT_EQ(error_of([&] { run(session->approve(approval.request_id, true)); }), "approval request expired");
  // By question id, as the bridge answers; then by position, already taken.
  run(session->answer(question.request_id, std::vector<std::pair<std::string, std::string>>{{"a", "yes"}}));
  EXPECT_EQ(error_of([&] { run(session->answer(question.request_id, {"yes"})); }), "question request expired");
  run(session->interrupt());  // no turn: nothing sent
  run(session->archive());    // answered after the lines before it were read

  const auto lines = codex.lines();
  // Compares whole lines, so the order of the fields and the request ids are part of what is
  // checked.
  auto sent = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  // Plan mode becomes approval on request with a read-only sandbox. The thread request takes the
  // sandbox as a plain string, the turn request as an object with a type.
  EXPECT_TRUE(sent(R"({"id":2,"method":"thread/start","params":{"cwd":")" + codex.dir().string() +
                   R"(","serviceName":"kelvo","approvalPolicy":"on-request","sandbox":"read-only","model":"gpt-5.5"}})"));
  EXPECT_TRUE(sent(R"({"id":3,"method":"turn/start","params":{"threadId":"th1","input":[{"type":"text","text":"hi"}],)"
                   R"("approvalPolicy":"on-request","sandboxPolicy":{"type":"readOnly"},"model":"gpt-5.5","effort":"high"}})"));
  EXPECT_TRUE(sent(R"({"id":7,"error":{"code":-32601,"message":"Kelvo backend does not support this client request"}})"));
  // The server's id goes back with its JSON type unchanged: the number 12 here, the string "q-1"
  // in the next line.
  EXPECT_TRUE(sent(R"({"id":12,"result":{"decision":"accept"}})"));
  EXPECT_TRUE(sent(R"({"id":"q-1","result":{"answers":{"a":{"answers":["yes"]}}}})"));
  // Two handshake lines, thread/start, turn/start, the refusal, the approval, the answer and the
  // archive request make eight. A line sent by the interrupt or by either expired answer would
  // raise the count.
  EXPECT_EQ(lines.size(), 8u);
}

// Covers a thread that already has a turn running when it is resumed, so steer and interrupt work
// without a send before them.
TEST_F(CodexSessionTest, ResumedThreadsSteerTheirRunningTurnAndApplyBudgetsOnce) {
  FakeCodex codex(kTurnScript);
  be::BackendStart start;
  start.workspace = codex.dir().string();
  start.thread_id = "th1";
  start.policy_mode = be::PolicyMode::Bypass;
  auto session = run(open_session(codex.program(), start));
  // The active turn is found by its status and not by its place: u1 is in progress although the
  // completed u2 comes after it.
  EXPECT_EQ(session->active_turn_id(), "u1");
  EXPECT_EQ(run(session->steer("more")), "u1");
  run(session->set_context_budget(1000, 800));  // a turn runs: deferred
  run(session->interrupt());
  // Both refusals are made without asking the server, as the count of lines below shows.
  EXPECT_EQ(error_of([&] {
              run(session->send_message(be::UserMessage{"x", {{"data:image/png;base64,QUJD"}}}, std::nullopt,
                                        std::nullopt, std::nullopt));
            }),
            "this backend does not support image input");
  EXPECT_EQ(error_of([&] { run(session->select_model("gpt-a", std::nullopt)); }),
            "live model selection is not supported by this backend");
  const auto lines = codex.lines();
  // Two handshake lines, the resume, the steer and the interrupt. The deferred budget must not
  // appear among them.
  ASSERT_EQ(lines.size(), 5u);
  // Bypass mode asks for no approvals and gives full access. No model was set at the start, so the
  // field is left out.
  EXPECT_EQ(lines[2],
            R"({"id":2,"method":"thread/resume","params":{"threadId":"th1","approvalPolicy":"never","sandbox":"danger-full-access"}})");
  // The steer names the turn it expects to be running, taken from the session's active id.
  EXPECT_EQ(lines[3],
            R"({"id":3,"method":"turn/steer","params":{"threadId":"th1","expectedTurnId":"u1","input":[{"type":"text","text":"more"}]}})");
  EXPECT_EQ(lines[4], R"({"id":4,"method":"turn/interrupt","params":{"threadId":"th1","turnId":"u1"}})");
}

// ---------------------------------------------------------------------------
// Pure mappings

TEST(CodexMappingTest, HistoryItems) {
  auto item = [](const char* text) { return mapping::history_item(parse_json(text)); };
  // Text parts are joined with a line break, and a part without text is skipped.
  EXPECT_EQ(item(R"({"id":"1","type":"userMessage","content":[{"text":"a"},{"image":1},{"text":"b"}]})"),
            (be::BackendHistoryItem{be::history_item::User{"1", "a\nb", {}}}));
  // A tool call is named after its `tool`; without that field, as in the next case, the item's
  // type stands in and a missing status becomes empty text.
  EXPECT_EQ(item(R"({"id":"2","type":"mcpToolCall","tool":"t","status":"ok"})"),
            (be::BackendHistoryItem{be::history_item::Tool{"2", "t", std::nullopt, std::nullopt, "ok"}}));
  EXPECT_EQ(item(R"({"id":"3","type":"webSearch"})"),
            (be::BackendHistoryItem{be::history_item::Tool{"3", "webSearch", std::nullopt, std::nullopt, ""}}));
  EXPECT_EQ(item(R"({"id":"4","type":"fileChange","output":"o"})"),
            (be::BackendHistoryItem{be::history_item::Tool{"4", "fileChange", std::nullopt, "o", ""}}));
  // A type without a mapping of its own keeps the whole JSON, so nothing of it is lost.
  EXPECT_EQ(item(R"({"id":"5","type":"reasoning","x":1})"),
            (be::BackendHistoryItem{be::history_item::Other{"5", parse_json(R"({"id":"5","type":"reasoning","x":1})")}}));
  // A type that is not a string gives no item at all.
  EXPECT_FALSE(item(R"({"id":"6","type":3})"));
  // Fields of the wrong kind fall back to defaults and do not throw: a fractional time becomes 0,
  // and an object in place of the list of turns gives no turns.
  auto snapshot = mapping::snapshot_from_thread(parse_json(R"({"createdAt":1.5,"turns":{"a":1}})"));
  EXPECT_EQ(snapshot.created_at, 0);
  EXPECT_TRUE(snapshot.turns.empty());
}

TEST(CodexMappingTest, ApprovalDescriptionsAndUsage) {
  // The network line leads and the command follows. Fields absent from the request, such as cwd
  // and reason, add no line.
  EXPECT_EQ(mapping::approval_description("item/commandExecution/requestApproval",
                                          parse_json(R"({"networkApprovalContext":{"host":"cache-01"},"command":"c"})")),
            "Codex requests command approval:\nNetwork: network cache-01\ncommand: c");
  EXPECT_EQ(mapping::approval_description("item/permissions/requestApproval", parse_json(R"({"permissions":{"fs":true}})")),
            "Codex requests additional permissions:\npermissions: {\"fs\":true}");
  // usage_event fills the baseline at the first report and measures later ones against it, so the
  // same variable must be passed for the whole thread.
  std::optional<usage::UsageCounts> baseline;
  // Sets the baseline to total less last: 100 - 60 = 40 input and 40 - 10 = 30 output tokens.
  auto first = usage::usage_event(baseline, parse_json(R"({"tokenUsage":{"total":{"inputTokens":100,"outputTokens":40,"totalTokens":140},"last":{"inputTokens":60,"outputTokens":10,"totalTokens":70}}})"));
  auto second = usage::usage_event(baseline, parse_json(R"({"tokenUsage":{"total":{"inputTokens":150,"outputTokens":70,"totalTokens":220,"reasoningOutputTokens":90},"last":{"inputTokens":50,"outputTokens":30,"totalTokens":80}}})"));
  ASSERT_EQ(second.size(), 2u);
  const auto& usage = std::get<ev::Usage>(second[0]).usage;
  // Total less baseline, 150 - 40, so this is the sum since the first report and not the latest
  // step of 50. The output follows in the same way: 70 - 30 = 40.
  EXPECT_EQ(usage.prompt_tokens, 110u);
  EXPECT_EQ(usage.completion_tokens, 40u);
  EXPECT_EQ(usage.reasoning_tokens, 40u);  // never above the completion tokens
  // The metadata keeps the server's figure of 90, while the count above is capped at 40.
  EXPECT_EQ(kelvo_base::to_json_string(Json(std::get<ev::ProviderMetadata>(second[1]).metadata)),
            R"({"usage":{"output_tokens_details":{"reasoning_tokens":90}}})");
  // An update with just a partial total and no `last` gives no events.
  EXPECT_TRUE(usage::usage_event(baseline, parse_json(R"({"tokenUsage":{"total":{"inputTokens":1}}})")).empty());
}

}  // namespace
}  // namespace kelvo_ext_codex_backend
