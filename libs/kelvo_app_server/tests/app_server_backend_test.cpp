// A server serving an external coding-agent backend (the in-process fake):
// the bridge answers its methods, drives one session task per thread and
// turns the backend's events into the same notifications native threads
// produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/agent_backend/bridge.hpp"
#include "kelvo_app_server/agent_backend/model_refs.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/testing/fake_agent_backend.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace be = kelvo_api::backend;
namespace ev = be::backend_event;
using kelvo_base::Json;

// Fixture for a server with a fake agent backend attached. A test scripts the fake, sends JSON-RPC
// lines through call, and checks three views of the outcome: the answer, the notifications or
// runtime events, and the fake's log of calls. A script has to be set before the turn that plays
// it, and a subscription opened before the request whose traffic it should see. Everything runs
// against the backend held in backend_, which a test can swap partway through.
class BackendBridgeTest : public AppServerTest {
 protected:
  // The base set-up goes first because attach uses server_. The id "codex" shows up in many
  // expectations below, such as the provider "openai" and command sources like "codex:prompt".
  void SetUp() override {
    AppServerTest::SetUp();
    attach(std::make_shared<FakeAgentBackend>("codex"));
  }
  // Replaces both the fixture's fake and the server's backend, so the two refer to the same
  // object. A test that calls this again gets a fresh fake, with its own call log and sessions;
  // anything still wanted from the earlier one has to be read first.
  void attach(std::shared_ptr<FakeAgentBackend> backend) {
    backend_ = std::move(backend);
    server_->with_agent_backend(backend_);
  }

  // Starts a thread in the test's scratch folder and returns its id. Model, provider and reasoning
  // go as null, which the fake logs as "model=-". The start opens a backend session, so it puts a
  // "connect" entry in the call log.
  std::string start_thread() {
    auto started = call(R"({"id":"s","method":"thread/start","params":{"workspaceId":"ws","rootId":"r","cwd":")" +
                        dir_.string() + R"(","model":null,"modelProvider":null,"reasoning":null}})");
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and so cannot
    // stand in a function that returns a string. The full answer is printed because the lookup
    // below says little when there is no result.
    EXPECT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
    return started.at("result").at("thread").at("id").get_string();
  }

  // Reduces notifications to their method names, so that one vector comparison checks order, count
  // and kind together.
  static std::vector<std::string> methods(const std::vector<kelvo_protocol::JsonRpcNotification>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.method);
    return out;
  }

  // Sends a request that should fail and returns its error text. It also checks the shape shared
  // by the bridge's failures: code -32000 and no "data" member. An error with another code, such
  // as -32601 for an unknown method, has to be read through call instead.
  std::string error_message(const std::string& line) {
    auto answer = call(line);
    const Json* error = answer.find("error");
    // A success comes back as text that matches no expected message, so the caller's comparison
    // fails and shows the answer that arrived.
    if (!error) return "no error: " + kelvo_base::to_json_string(answer);
    EXPECT_EQ(error->at("code"), Json(-32000)) << line;
    EXPECT_EQ(error->find("data"), nullptr) << line;
    return error->at("message").get_string();
  }

  // Sends request 1 in the background and returns once the backend has
  // been called with `backend_call` (the request may still wait on it).
  kelvo_base::JoinHandle<JsonRpcResponse> send_until_called(const std::string& method, Json params,
                                                           const std::string& backend_call) {
    // Callers that compare the whole response line rely on this id: the answer they join carries
    // "id":1.
    JsonRpcRequest request;
    request.id = Json(1);
    request.method = method;
    request.params = std::move(params);
    // The request runs on the loop while the test thread polls below. Sending it with call would
    // block here until the answer came, which a held backend call puts off.
    auto sending = kelvo_base::spawn(loop_.executor(), client_->send_request(request));
    // Polls for up to 2000 × 10 ms = 20 s. Running out of tries is not reported here: the handle
    // is returned all the same, and the caller's own expectations have to catch it.
    for (int i = 0; i < 2000; ++i) {
      auto calls = backend_->calls();
      if (std::find(calls.begin(), calls.end(), backend_call) != calls.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sending;
  }

  // Shared with the server, so a test can script the fake and read its log while the bridge is
  // using it.
  std::shared_ptr<FakeAgentBackend> backend_;
};

// Runs initialize against four states of the backend: a flagged default, no models with a
// terminal, a failing listing, and a list with no flag. The answer changes with each, so the
// models are looked at afresh rather than remembered from the first call.
TEST_F(BackendBridgeTest, InitializeNamesTheBackendItsDefaultModelAndTerminal) {
  // The flagged default stands second, so an answer of "gpt-5-codex" shows that the flag wins over
  // the position in the list.
  backend_->set_models({be::BackendModel{"OpenAI", "gpt-5", "GPT-5", std::nullopt, {}, std::nullopt, false},
                        be::BackendModel{"openai", "gpt-5-codex", "Codex", std::string("high"), {}, 400000, true}});
  auto answer = call(R"({"id":1,"method":"initialize"})").at("result");
  EXPECT_EQ(answer.at("backend"), Json("codex"));
  EXPECT_EQ(answer.at("provider"), Json("openai"));
  EXPECT_EQ(answer.at("model"), Json("gpt-5-codex"));
  // The answer names the server process's working folder, not the scratch folder that threads are
  // started in.
  EXPECT_EQ(answer.at("cwd"), Json(std::filesystem::current_path().string()));
  // Without a terminal the member is left out altogether; it is not sent as an object with
  // "terminal" false.
  EXPECT_EQ(answer.find("backendCapabilities"), nullptr);

  // A terminal backend says so; with no models its provider follows from its id.
  attach(std::make_shared<FakeAgentBackend>("claude-code", /*terminal=*/true));
  answer = call(R"({"id":2,"method":"initialize"})").at("result");
  EXPECT_EQ(answer.at("backend"), Json("claude-code"));
  EXPECT_EQ(answer.at("provider"), Json("anthropic"));
  EXPECT_EQ(answer.at("model"), Json(""));
  EXPECT_EQ(answer.at("backendCapabilities"), (Json{{"terminal", true}}));

  // fail_next arms one failure: this initialize reports it, and the next one, after set_models,
  // succeeds again.
  backend_->fail_next("list_models", "model listing failed");
  EXPECT_EQ(error_message(R"({"id":3,"method":"initialize"})"), "model listing failed");

  // Without a flagged default the list's first model is the default.
  backend_->set_models({be::BackendModel{"anthropic", "opus", "Opus", std::nullopt, {}, std::nullopt, false},
                        be::BackendModel{"anthropic", "sonnet", "Sonnet", std::nullopt, {}, std::nullopt, false}});
  answer = call(R"({"id":4,"method":"initialize"})").at("result");
  EXPECT_EQ(answer.at("model"), Json("opus"));
}

// Follows one scripted turn through its three records: the live notifications, the calls the
// backend received, and the thread as read back afterwards.
TEST_F(BackendBridgeTest, BackendTurnStreamsNotificationsInOrderAndKeepsTheSnapshot) {
  const std::string thread_id = start_thread();
  EXPECT_EQ(thread_id, "fake-thread-1");
  // finish_status keeps its default here, and the fake then ends the turn itself after the events.
  // Tests that set it to nullopt get a turn that stays open until something else ends it.
  backend_->script_turn({.events = {ev::AgentDelta{"hel"}, ev::AgentDelta{"lo"},
                                    ev::ToolStarted{"call-1", "Bash", Json{{"command", "ls"}}},
                                    ev::ToolOutput{"call-1", "a.txt\n"},
                                    ev::ToolCompleted{"call-1", "Bash", std::nullopt, false}}});
  // Subscribed before turn/start, because the opening notifications can go out before the request
  // is answered.
  auto notes = server_->subscribe_notifications();
  auto turn = call(R"({"id":"t","method":"turn/start","params":{"threadId":")" + thread_id +
                   R"(","input":[{"type":"text","text":"list files"}]}})");
  ASSERT_EQ(turn, (Json{{"jsonrpc", "2.0"}, {"id", "t"}, {"result", Json{{"turnId", "fake-turn-1"}}}}));
  auto all = notifications_until(loop_, notes, "turn/completed");
  // The same notifications, in the same order, as a native thread's turn.
  const std::vector<std::string> expected = {
      "turn/started",   "thread/status/changed",   "item/completed" /* the user's message */,
      "item/started",   "item/agentMessage/delta", "item/agentMessage/delta",
      "item/started" /* the tool */, "thread/toolOutputDelta", "item/completed",
      "item/completed" /* the answer */, "turn/completed"};
  // Positions matter below: index 2 is the user's message and index 9 the answer. The answer opens
  // before the tool starts but closes after it, since it stays open until the turn ends.
  EXPECT_EQ(methods(all), expected);
  EXPECT_EQ(all.at(2).params.at("event").at("item").at("text"), Json("list files"));
  // The answer's text is shared with the transcript, not held in the params.
  EXPECT_EQ(kelvo_protocol::whole_params(all.at(9)).at("event").at("item").at("text"), Json("hello"));
  EXPECT_EQ(all.back().params.at("turn").at("status"), Json("completed"));

  auto calls = backend_->calls();
  // The dash for the thread marks a new session. A resume logs the thread's id in that place.
  EXPECT_EQ(calls.at(0u), "connect thread=- model=- mode=default");
  EXPECT_EQ(calls.at(1), "send_message text=list files images=0 model=- reasoning=- mode=default thread=fake-thread-1");

  const auto read = call(R"({"id":"r","method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  const auto& thread = read.at("result").at("thread");
  EXPECT_EQ(thread.at("preview"), Json("list files"));
  EXPECT_EQ(thread.at("workspaceId"), Json("ws"));
  EXPECT_EQ(thread.at("status").at("type"), Json("idle"));
  const auto& stored = thread.at("turns").at(0u);
  EXPECT_EQ(stored.at("status"), Json("completed"));
  const auto& items = stored.at("items");
  // ASSERT, because the lines below index up to the third item. The order is that of opening: user
  // message, answer, then tool, although the tool was completed before the answer.
  ASSERT_EQ(items.size(), 3u) << kelvo_base::to_json_string(items);
  EXPECT_EQ(items.at(0u).at("type"), Json("userMessage"));
  EXPECT_EQ(items.at(1).at("text"), Json("hello"));
  EXPECT_EQ(items.at(1).at("status"), Json("completed"));
  // ToolCompleted carried no output of its own, so the stored output is what the ToolOutput events
  // had gathered.
  EXPECT_EQ(items.at(2).at("output"), Json("a.txt\n"));
  EXPECT_EQ(items.at(2).at("status"), Json("completed"));
}

// Sends a table of bad requests and compares each error text exactly. Most rows name a live, idle
// thread, so the failure comes from the request or the thread's state and not from an unknown id.
TEST_F(BackendBridgeTest, FailuresAreAnsweredWithTheirMessageUnderServerError) {
  const std::string thread_id = start_thread();
  // Armed for the first row of the table, which is the first request to ask the session for its
  // stats. Moving that row changes which request meets the failure.
  backend_->fail_next("session_stats", "stats exploded");
  struct Case {
    std::string request;
    std::string message;
  };
  // Some rows pin the order of the checks. thread/delete names the unknown thread "x" and
  // thread/move sends no thread at all, yet both are answered as unsupported. An approvalId of 7
  // is a number rather than a string, and is reported as missing.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"thread/stats","params":{"threadId":")" + thread_id + R"("}})", "stats exploded"},
      {R"({"id":2,"method":"thread/stats","params":{"threadId":"nope"}})", "unknown backend thread nope"},
      {R"({"id":3,"method":"thread/delete","params":{"threadId":"x"}})", "thread/delete is unsupported by this backend"},
      {R"({"id":4,"method":"thread/move","params":{}})", "thread/move is unsupported by this backend"},
      {R"({"id":5,"method":"turn/steer","params":{"threadId":")" + thread_id +
           R"(","expectedTurnId":"t","input":[]}})",
       "no active turn to steer"},
      {R"({"id":6,"method":"turn/interrupt","params":{"threadId":")" + thread_id + R"(","turnId":"t"}})",
       "active backend turn changed"},
      {R"({"id":7,"method":"turn/clear_queue","params":{"threadId":")" + thread_id + R"(","expectedTurnId":""}})",
       "no matching active turn for clearing the queue"},
      {R"({"id":8,"method":"thread/set_queue_modes","params":{"threadId":")" + thread_id + R"(","modes":{}}})",
       "specify at least one queue mode"},
      {R"({"id":9,"method":"thread/session_entries","params":{"threadId":")" + thread_id +
           R"(","limit":0,"cursor":""}})",
       "session entry limit must be between 1 and 200"},
      {R"({"id":10,"method":"turn/start","params":{"threadId":")" + thread_id +
           R"(","input":[{"type":"image","path":"/a.png","text":null}]}})",
       "external backends accept text and inline images, not file paths or other input items"},
      {R"({"id":11,"method":"turn/start","params":{"threadId":")" + thread_id +
           R"(","input":[],"prompt":"x","model":"kelvo/openai/gpt-5"}})",
       "selected model belongs to backend kelvo, active backend is codex"},
      {R"({"id":12,"method":"thread/resolve_approval","params":{"approvalId":7}})", "missing approvalId"},
      {R"({"id":13,"method":"thread/resolve_user_input","params":{"requestId":"q"}})", "question request expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.request), c.message) << c.request;

  // Parameters that do not decode fail with the reader's text, still -32000.
  EXPECT_NE(error_message(R"({"id":20,"method":"thread/stats"})"), "");
  // The first start took "fake-thread-1", so "fake-thread-2" is the id to look for if the failed
  // start had left something behind.
  backend_->fail_next("connect", "backend program not found");
  EXPECT_EQ(error_message(R"({"id":21,"method":"thread/start","params":{"workspaceId":"ws","model":null,"modelProvider":null,"reasoning":null}})"),
            "backend program not found");
  // Nothing was registered by the failed start.
  EXPECT_EQ(error_message(R"({"id":22,"method":"thread/stats","params":{"threadId":"fake-thread-2"}})"),
            "unknown backend thread fake-thread-2");
}

// Collects the raw answers with the bridge attached, detaches it, and sends the same lines again.
// Equal text shows that the bridge passed the request on without adding to the answer.
TEST_F(BackendBridgeTest, MethodsTheBridgeDeclinesReachTheRouter) {
  // The bridge does not know "thread/fork"; the router answers it exactly as
  // without a bridge. Terminal methods are declined without a terminal.
  const std::vector<std::string> requests = {
      R"({"id":1,"method":"thread/fork","params":{"threadId":"fake-thread-1"}})",
      R"({"id":2,"method":"thread/terminal/read","params":{"threadId":"fake-thread-1"}})",
      R"({"id":3,"method":"settings/get"})",
  };
  std::vector<std::string> with_bridge;
  for (const auto& r : requests) with_bridge.push_back(exchange(r));
  server_->set_agent_backend(nullptr);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].find("settings/get") != std::string::npos) continue;  // names the attached backend
    EXPECT_EQ(with_bridge[i], exchange(requests[i])) << requests[i];
  }
  // The router answers settings/get itself, but the answer names the backend that was attached
  // when it was asked.
  EXPECT_EQ(kelvo_base::parse_json(with_bridge[2]).at("result").at("default_backend"), Json("codex"));
  // No thread is started in this test, so an empty log means that none of these requests reached
  // the backend, not even with a connect.
  EXPECT_TRUE(backend_->calls().empty());
}

// Looks at the default router alone, without a server. Registering one of these names there would
// give a server without a bridge an answer other than "Method not found".
TEST(BackendBridgeRouting, MethodsOnlyTheBridgeServesAreUnknownToTheRouter) {
  // The bridge takes these by name for every thread; the router itself does
  // not register them.
  for (const char* method :
       {"thread/automation_settings", "thread/branch_points", "thread/export", "thread/queue_modes",
        "thread/session_entries", "thread/set_automation_settings", "thread/set_queue_modes", "thread/stats",
        "thread/terminal/input", "thread/terminal/read", "thread/terminal/resize", "turn/abort_retry",
        "turn/clear_queue", "turn/follow_up"}) {
    EXPECT_FALSE(default_router().contains(method)) << method;
  }
}

// The bridge is detached before new_thread, so the thread is a native one. The same method then
// gets two different errors, depending on whether a bridge is there to claim it.
TEST_F(BackendBridgeTest, BridgeOnlyMethodOfANativeThreadIsMethodNotFoundWithoutBridge) {
  server_->set_agent_backend(nullptr);
  const std::string native = new_thread();
  // Compared as text, which pins the member order and the echoed id along with the code.
  EXPECT_EQ(exchange(R"({"id":1,"method":"thread/stats","params":{"threadId":")" + native + R"("}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
  // With the bridge attached the method is the bridge's, whatever thread it names.
  server_->with_agent_backend(backend_);
  // The bridge claims the method by its name before it looks at the thread. A native id therefore
  // ends as an unknown backend thread and does not fall back to the router.
  EXPECT_EQ(error_message(R"({"id":2,"method":"thread/stats","params":{"threadId":")" + native + R"("}})"),
            "unknown backend thread " + native);
}

// Pushes two approvals and one question set into an open turn, reads them through thread/state,
// resolves them, and checks what reached the backend.
TEST_F(BackendBridgeTest, PendingApprovalsAndQuestionsAreListedOldestFirstAndResolved) {
  const std::string thread_id = start_thread();
  // The turn has to stay open while the requests are pushed by hand, so the script has no events
  // and no finish.
  backend_->script_turn({.events = {}, .finish_status = std::nullopt});
  auto notes = server_->subscribe_notifications();
  call(R"({"id":"t","method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"go"}})");
  notifications_until(loop_, notes, "turn/started");
  auto session = backend_->session(thread_id);
  // ASSERT, because the session is dereferenced by the pushes that follow.
  ASSERT_NE(session, nullptr);
  // One at a time, so that each is asked at a later instant.
  session->push_event(ev::ApprovalRequested{"a1", "run rm"});
  notifications_until(loop_, notes, "thread/approvalRequested");
  session->push_event(ev::QuestionsRequested{"q1", {be::BackendQuestion{"pick", "Which?", {"x", "y"}, std::nullopt},
                                                    be::BackendQuestion{"size", "How big?", {}, std::nullopt}}});
  notifications_until(loop_, notes, "thread/userInputRequested");
  session->push_event(ev::ApprovalRequested{"a2", "run mv"});
  notifications_until(loop_, notes, "thread/approvalRequested");

  auto state = call(R"({"id":"st","method":"thread/state","params":{"threadId":")" + thread_id + R"("}})");
  const auto& result = state.at("result");
  ASSERT_EQ(result.at("pendingApprovals").size(), 2u) << kelvo_base::to_json_string(state);
  EXPECT_EQ(result.at("pendingApprovals").at(0u).at("approval_id"), Json("a1"));
  // ApprovalRequested carries an id and a text but no tool name, so the listing shows a general
  // one.
  EXPECT_EQ(result.at("pendingApprovals").at(0u).at("tool_name"), Json("Agent tool"));
  EXPECT_EQ(result.at("pendingApprovals").at(1).at("approval_id"), Json("a2"));
  ASSERT_EQ(result.at("pendingUserInputs").size(), 1u);
  // The backend's options are plain strings. In the answer "x" becomes an object with that label
  // and an empty description.
  EXPECT_EQ(result.at("pendingUserInputs").at(0u).at("questions").at(0u).at("options").at(0u),
            (Json{{"label", "x"}, {"description", ""}}));

  EXPECT_EQ(call(R"({"id":"a","method":"thread/resolve_approval","params":{"approvalId":"a1","approved":true}})")
                .at("result"),
            (Json{{"resolved", true}}));
  // The first resolution took the request off the pending list, so a second one finds nothing,
  // just as it would for an id that was never asked.
  EXPECT_EQ(error_message(R"({"id":"b","method":"thread/resolve_approval","params":{"approvalId":"a1"}})"),
            "approval request expired");
  // A non-boolean "approved" is a denial. Answers reach the backend by
  // question id in the request's order, not the questions'; only string
  // members count.
  call(R"({"id":"c","method":"thread/resolve_approval","params":{"approvalId":"a2","approved":"yes"}})");
  // Sent as size, n, pick, while the questions were asked as pick, size. The backend receives
  // "size=L pick=x": the request's order is kept and the number under n is dropped.
  EXPECT_EQ(call(R"({"id":"d","method":"thread/resolve_user_input","params":{"requestId":"q1","answers":{"size":"L","n":3,"pick":"x"}}})")
                .at("result"),
            (Json{{"resolved", true}}));
  auto calls = backend_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "approve id=a1 approved thread=" + thread_id), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "approve id=a2 denied thread=" + thread_id), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "answer id=q1 size=L pick=x thread=" + thread_id), calls.end());
  state = call(R"({"id":"st2","method":"thread/state","params":{"threadId":")" + thread_id + R"("}})");
  // With nothing pending the member is left out of the answer, so a client cannot count on finding
  // an empty array.
  EXPECT_EQ(state.at("result").find("pendingApprovals"), nullptr) << kelvo_base::to_json_string(state);
}

// The mode is kept with the thread: it shows in thread/state before a turn has run, and then goes
// out as "mode=plan" with the next message.
TEST_F(BackendBridgeTest, ModeSetForABackendThreadGoesWithItsNextTurn) {
  const std::string thread_id = start_thread();
  EXPECT_EQ(call(R"({"id":1,"method":"thread/set_mode","params":{"threadId":")" + thread_id + R"(","mode":"plan"}})")
                .at("result"),
            (Json{{"mode", "plan"}}));
  EXPECT_EQ(call(R"({"id":2,"method":"thread/state","params":{"threadId":")" + thread_id + R"("}})")
                .at("result")
                .at("mode"),
            Json("plan"));
  auto notes = server_->subscribe_notifications();
  call(R"({"id":3,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  notifications_until(loop_, notes, "turn/completed");
  EXPECT_EQ(backend_->calls().back(), "send_message text=p images=0 model=- reasoning=- mode=plan thread=" + thread_id);
}

// Breaks the event stream in the middle of a turn. The thread stays known but refuses turns until
// thread/resume gives it a new session under the same id.
TEST_F(BackendBridgeTest, LostSessionFailsItsTurnAndComesBackWithResume) {
  const std::string thread_id = start_thread();
  // The tool is started and not completed, so there is an unfinished item for the failure to
  // close.
  backend_->script_turn({.events = {ev::ToolStarted{"c1", "Bash", std::nullopt}}, .finish_status = std::nullopt});
  auto notes = server_->subscribe_notifications();
  call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  notifications_until(loop_, notes, "turn/started");
  backend_->session(thread_id)->fail_events("backend pipe closed");
  auto got = notifications_until(loop_, notes, "turn/completed");
  // A failed turn is also announced by "turn/completed"; the status inside is what tells the two
  // apart.
  EXPECT_EQ(got.back().params.at("turn").at("status"), Json("failed")) << kelvo_base::to_json_string(got.back().params);

  const auto read = call(R"({"id":2,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  const auto& turn = read.at("result").at("thread").at("turns").at(0u);
  EXPECT_EQ(turn.at("status"), Json("failed"));
  EXPECT_EQ(turn.at("items").at(1).at("status"), Json("failed"));
  // Item 0 is the user's message and item 1 the open tool, which is closed with the stream's error
  // text.
  EXPECT_EQ(turn.at("items").at(1).at("error"), Json("backend pipe closed"));

  const std::string again =
      R"({"id":3,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"again"}})";
  // This differs from "unknown backend thread": the thread is still registered, and the text tells
  // the client how to get it back.
  EXPECT_EQ(error_message(again), "backend session disconnected; use thread/resume before retrying");
  auto resumed = call(R"({"id":4,"method":"thread/resume","params":{"threadId":")" + thread_id + R"("}})");
  EXPECT_EQ(resumed.at("result").at("thread").at("id"), Json(thread_id));
  EXPECT_EQ(backend_->calls().back(), "connect thread=" + thread_id + " model=- mode=default");
  // The very request refused before is now accepted. It gets number 2, so the refused attempt did
  // not use up a turn. The script served the first turn alone, and this turn finishes by itself.
  EXPECT_EQ(call(again).at("result").at("turnId"), Json("fake-turn-2"));
  notifications_until(loop_, notes, "turn/completed");
}

// Lists a live thread together with one the backend has saved, then unloads the live one and
// checks that its session is closed and its id forgotten.
TEST_F(BackendBridgeTest, UnloadShutsTheSessionDownAndListMergesLiveAndSavedThreads) {
  be::BackendThreadSummary saved;
  saved.thread_id = "saved-1";
  saved.model = "gpt-5";
  saved.preview = "old work";
  // An update time well before the thread started below, so that the newest-first order is settled
  // by the data.
  saved.updated_at = 1600000000;
  backend_->add_saved_thread(saved);
  const std::string live = start_thread();
  const auto listed = call(R"({"id":1,"method":"thread/list","params":{}})").at("result");
  ASSERT_EQ(listed.at("data").size(), 2u);
  EXPECT_EQ(listed.at("data").at(0u).at("id"), Json(live));  // newer first
  EXPECT_EQ(listed.at("data").at(1).at("id"), Json("saved-1"));
  // The saved summary sets a model but no provider; the listing works the provider out.
  EXPECT_EQ(listed.at("data").at(1).at("modelProvider"), Json("openai"));
  EXPECT_TRUE(listed.at("nextCursor").is_null());

  // Unload answers with an empty object. The fake still hands out the session afterwards, which
  // lets the test see that it was shut down.
  EXPECT_EQ(call(R"({"id":2,"method":"thread/unload","params":{"threadId":")" + live + R"("}})").at("result"),
            Json::object());
  EXPECT_TRUE(backend_->session(live)->shut_down());
  EXPECT_EQ(error_message(R"({"id":3,"method":"thread/export","params":{"threadId":")" + live + R"("}})"),
            "unknown backend thread " + live);
  // Unloading an id that is not loaded is a success, so a client may repeat an unload without
  // handling an error.
  EXPECT_EQ(call(R"({"id":4,"method":"thread/unload","params":{"threadId":"never"}})").at("result"), Json::object());
}

// Follows a selection from the model list into initialize and then into a turn, and counts the
// listings made along the way.
TEST_F(BackendBridgeTest, SelectedModelGoesWithLaterTurnsOfBackendsWithoutATerminal) {
  backend_->set_models({be::BackendModel{"openai", "gpt-5", "GPT-5", std::string("medium"), {"low", "medium"}, std::nullopt, true},
                        be::BackendModel{"openai", "gpt-5-mini", "Mini", std::nullopt, {}, std::nullopt, false}});
  // This is the first of the two listings counted below. The selection reuses its result, and
  // initialize makes the second.
  const auto listed = call(R"({"id":1,"method":"model/list"})").at("result").at("models");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at(0u), (Json{{"id", "gpt-5"}, {"name", "GPT-5"}, {"backend", "codex"}, {"modelProvider", "openai"},
                                {"reasoningEfforts", Json::array({"low", "medium"})},
                                {"defaultReasoningEffort", "medium"}, {"isDefault", true}}));
  // The protocol's record: a model without a default effort says null.
  EXPECT_EQ(kelvo_base::to_json_string(listed.at(1)),
            R"({"id":"gpt-5-mini","name":"Mini","backend":"codex","modelProvider":"openai",)"
            R"("defaultReasoningEffort":null,"reasoningEfforts":[],"isDefault":false})");

  // The provider is matched whatever its case and answered in lower case. "gpt-5-mini" lists no
  // reasoning efforts, and "low" is accepted for it all the same.
  auto selected = call(R"({"id":2,"method":"model/select","params":{"selection":{"type":"manual","provider":"OpenAI","model":"gpt-5-mini","reasoning":"low"}}})");
  EXPECT_EQ(selected.at("result"),
            (Json{{"selectionMode", Json{{"type", "manual"}, {"provider", "openai"}, {"model", "gpt-5-mini"}, {"reasoning", "low"}}},
                  {"backend", "codex"}, {"provider", "openai"}, {"model", "gpt-5-mini"}, {"reasoning", "low"},
                  {"modelProfile", nullptr}, {"modelSwitchSummary", nullptr}}))
      << kelvo_base::to_json_string(selected);
  // The list flags "gpt-5" as its default, but a selection takes its place in the answer.
  EXPECT_EQ(call(R"({"id":3,"method":"initialize"})").at("result").at("model"), Json("gpt-5-mini"));
  // The selection used the list fetched just before; initialize lists anew.
  auto calls = backend_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list_models"), 2) << kelvo_base::to_json_string(kelvo_base::to_json(calls));

  const std::string thread_id = start_thread();
  auto notes = server_->subscribe_notifications();
  call(R"({"id":4,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  notifications_until(loop_, notes, "turn/completed");
  // The thread was started with a null model after the selection, so the model and effort here
  // come from the selection and not from the thread's own parameters.
  EXPECT_EQ(backend_->calls().back(),
            "send_message text=p images=0 model=gpt-5-mini reasoning=low mode=default thread=" + thread_id);

  // A selection has to name a listed model. The message gives provider and model joined by a
  // slash; in the last case of this test no model was sent, which leaves "anthropic/".
  EXPECT_EQ(error_message(R"({"id":5,"method":"providers/select","params":{"provider":"openai","model":"nope"}})"),
            "unknown codex model openai/nope");
  EXPECT_EQ(error_message(R"({"id":6,"method":"model/select","params":{"selection":{"type":"auto","option_id":"x"}}})"),
            "automatic model routing is unavailable for this backend");
  // A provider of its own picks that provider's default, else its first model.
  EXPECT_EQ(error_message(R"({"id":7,"method":"providers/select","params":{"provider":"anthropic"}})"),
            "unknown codex model anthropic/");
}

// Gives the backend's models in mixed order and checks the groups, their order and the active
// choice.
TEST_F(BackendBridgeTest, ProvidersListGroupsTheBackendsModelsByProvider) {
  attach(std::make_shared<FakeAgentBackend>("claude-code", /*terminal=*/true));
  // The two anthropic models stand on either side of the OpenAI one. They still form one group,
  // the groups keep the order in which their providers first appear, and the openai group
  // therefore gets sort_order 1.
  backend_->set_models({be::BackendModel{"anthropic", "sonnet", "Sonnet", std::nullopt, {"high"}, 200000, true},
                        be::BackendModel{"OpenAI", "gpt-5", "GPT-5", std::nullopt, {}, std::nullopt, false},
                        be::BackendModel{"anthropic", "opus", "Opus", std::nullopt, {}, std::nullopt, false}});
  const auto result = call(R"({"id":1,"method":"providers/list"})").at("result");
  EXPECT_EQ(result.at("active_backend"), Json("claude-code"));
  EXPECT_EQ(result.at("active_provider"), Json("anthropic"));
  EXPECT_EQ(result.at("active_model"), Json("sonnet"));
  const auto& providers = result.at("providers");
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers.at(0u).at("id"), Json("anthropic"));
  EXPECT_EQ(providers.at(0u).at("description"), Json("Anthropic via Claude Code backend"));
  EXPECT_EQ(providers.at(0u).at("models").size(), 2u);
  EXPECT_EQ(providers.at(0u).at("recommended"), Json(true));
  EXPECT_EQ(providers.at(1).at("id"), Json("openai"));
  EXPECT_EQ(providers.at(1).at("sort_order"), Json(1));
  EXPECT_EQ(providers.at(1).at("recommended"), Json(false));
  // "sonnet" lists "high" as its one effort, so "max" is refused. A model with an empty list is
  // not held to one, as "gpt-5-mini" shows for the codex backend.
  EXPECT_EQ(error_message(R"({"id":2,"method":"model/select","params":{"selection":{"type":"manual","provider":"anthropic","model":"sonnet","reasoning":"max"}}})"),
            "Claude Code model sonnet does not support effort max");
}

// A backend's error (Codex's "error", an unsupported request, a question
// Claude Code cannot hand over) is an error notice, in a turn or between
// turns; the answer holds only the agent's words, live and stored alike.
TEST_F(BackendBridgeTest, BackendErrorsAreErrorNoticesNeverAnswerText) {
  const std::string thread_id = start_thread();
  // The error comes after answer text and while the turn is open, where it could most easily be
  // mixed into the answer.
  backend_->script_turn({.events = {ev::AgentDelta{"the answer"}, ev::Error{"stream disconnected, retrying"}},
                         .finish_status = std::nullopt});
  auto notes = server_->subscribe_notifications();
  call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  auto session = backend_->session(thread_id);
  // Queued behind the scripted events, so the first error is handled while the turn still runs.
  // The id is that of the fake's first turn.
  session->push_event(ev::TurnCompleted{"fake-turn-1", "completed"});
  auto in_turn = notifications_until(loop_, notes, "turn/completed");
  // Pushed after "turn/completed" has been seen, so there is no turn for this notice to belong to.
  session->push_event(ev::Error{"Codex requires an unsupported client action: x/y"});
  auto between = notifications_until(loop_, notes, "thread/backendUiUpdated");

  std::vector<Json> notices;
  std::string streamed;
  // Both batches are searched, since the first notice comes before the end of the turn and the
  // second after it.
  for (const auto* batch : {&in_turn, &between}) {
    for (const auto& note : *batch) {
      if (note.method == "thread/backendUiUpdated") notices.push_back(note.params);
      if (note.method == "item/agentMessage/delta") streamed += kelvo_base::to_json_string(note.params);
    }
  }
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].at("action"),
            (Json{{"kind", "notice"}, {"level", "error"}, {"message", "stream disconnected, retrying"}}));
  EXPECT_EQ(notices[0].at("turnId"), Json("fake-turn-1"));
  EXPECT_EQ(notices[1].at("action").at("message"), Json("Codex requires an unsupported client action: x/y"));
  // A notice between turns may leave turnId out or send it as null; both pass.
  EXPECT_FALSE(notices[1].find("turnId") && !notices[1].at("turnId").is_null());
  EXPECT_NE(streamed.find("the answer"), std::string::npos) << streamed;
  EXPECT_EQ(streamed.find("retrying"), std::string::npos) << streamed;
  const auto read = call(R"({"id":2,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  const auto& items = read.at("result").at("thread").at("turns").at(0u).at("items");
  // The last stored item is still the answer, so the error was not added to the turn as an item
  // after it.
  EXPECT_EQ(items.at(items.size() - 1).at("text"), Json("the answer"));
}

// Pushes a fixed series of backend events and checks two results: the kinds of runtime event on
// the bus, and the items left in the thread's snapshot.
TEST_F(BackendBridgeTest, BackendEventsBecomeRuntimeEventsAndSnapshotItems) {
  const std::string thread_id = start_thread();
  backend_->script_turn({.events = {}, .finish_status = std::nullopt});
  // Two subscriptions with different uses: the notifications tell the test when the turn is open,
  // and the events are what it compares.
  auto events = server_->subscribe_events();
  auto notes = server_->subscribe_notifications();
  call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  notifications_until(loop_, notes, "turn/started");
  auto session = backend_->session(thread_id);
  // Neighbouring reasoning deltas join into one item, "think" + "ing" = "thinking". The tool call
  // ends that item, so the later "again" opens a second one.
  session->push_event(ev::ReasoningDelta{"think"});
  session->push_event(ev::ReasoningDelta{"ing"});
  session->push_event(ev::ToolStarted{"c1", "Read", std::nullopt});
  session->push_event(ev::ToolOutput{"c1", "part one "});
  session->push_event(ev::ToolOutput{"c1", "part two"});
  // Marked as an error and carrying no output. The event and the item take the output gathered so
  // far, and the item's status becomes "failed".
  session->push_event(ev::ToolCompleted{"c1", "Read", std::nullopt, true});
  session->push_event(ev::ReasoningDelta{"again"});
  session->push_event(ev::FileChanged{"src/a.cc", "modify"});
  // Expiring a request that is not pending puts nothing on the bus: eleven events are pushed here,
  // and the expected tail has ten kinds.
  session->push_event(ev::RequestExpired{"not-pending"});
  // The backend's failure text quotes a key, which is not stored.
  session->push_event(ev::TurnCompleted{"fake-turn-1", "rate_limited for sk-proj-abc123"});
  // Pushed last to serve as an end mark: the loop below reads until its kind appears.
  session->push_event(ev::UiAction{be::BackendUiAction{}});

  std::vector<std::string> kinds;
  std::optional<kelvo_api::events::EventEnvelope> completed_tool;
  std::optional<kelvo_api::events::EventEnvelope> failed;
  while (kinds.empty() || kinds.back() != "backend.ui_updated") {
    auto got = loop_.block_on(events.recv_for(std::chrono::seconds(20)));
    // A lag is fatal here, because dropped events would make the comparison of kinds meaningless.
    ASSERT_TRUE(got && !got->is_closed() && !got->is_lagged());
    auto envelope = std::move(*got).value();
    // The bus carries events of the whole server, so those of other threads, or of none, are
    // passed over.
    if (envelope.thread_id != std::optional<std::string>(thread_id)) continue;
    std::string kind(envelope.event.kind());
    if (kind == "tool.call_completed") completed_tool = envelope;
    if (kind == "turn.failed") failed = envelope;
    kinds.push_back(kind);
  }
  const std::vector<std::string> tail = {"inference.event_received", "inference.event_received", "tool.call_requested",
                                         "tool.output_delta", "tool.output_delta", "tool.call_completed",
                                         "inference.event_received", "file.changed", "turn.failed",
                                         "backend.ui_updated"};
  ASSERT_GE(kinds.size(), tail.size());
  // Compares the last ten kinds alone. What the bus carries while the turn opens comes before them
  // and is not fixed by this test.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - static_cast<std::ptrdiff_t>(tail.size()), kinds.end()), tail)
      << kelvo_base::to_json_string(kelvo_base::to_json(kinds));
  ASSERT_TRUE(completed_tool && failed);
  const auto* tool = kelvo_api::events::get_if<kelvo_api::events::EventKind::ToolCallCompleted>(completed_tool->event);
  EXPECT_EQ(tool->output, std::optional<std::string>("part one part two"));
  EXPECT_TRUE(tool->is_error);
  const auto* turn_failed = kelvo_api::events::get_if<kelvo_api::events::EventKind::TurnFailed>(failed->event);
  EXPECT_EQ(turn_failed->error, "rate_limited for [redacted]");
  EXPECT_EQ(turn_failed->error_kind, std::optional<std::string>("backend_failed"));

  const auto read = call(R"({"id":2,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  const auto& items = read.at("result").at("thread").at("turns").at(0u).at("items");
  std::vector<std::string> types;
  for (const auto& item : items.get_array()) types.push_back(item.at("type").get_string());
  // The changed file has no item type of its own and is stored as "raw", with its path and change
  // type in the payload.
  EXPECT_EQ(types, (std::vector<std::string>{"userMessage", "reasoning", "toolExecution", "reasoning", "raw"}));
  EXPECT_EQ(items.at(1).at("content"), Json::array({"thinking"}));
  EXPECT_EQ(items.at(2).at("status"), Json("failed"));
  EXPECT_EQ(items.at(4).at("payload"), (Json{{"type", "fileChange"}, {"path", "src/a.cc"}, {"changeType", "modify"}}));
  EXPECT_EQ(read.at("result").at("thread").at("turns").at(0u).at("status"), Json("failed"));
}

// Runs the server's exit step against two fakes, neither of which has a terminal. What decides is
// whether the backend can resume threads, not whether it serves a terminal.
TEST_F(BackendBridgeTest, ExitShutsEverySessionDownOnlyForResumableBackends) {
  const std::string first = start_thread();
  const std::string second = start_thread();
  loop_.block_on(server_->shutdown_terminal_backends());
  EXPECT_TRUE(backend_->session(first)->shut_down());
  EXPECT_TRUE(backend_->session(second)->shut_down());
  // The exit step also forgets the threads, so a later request finds them unknown.
  EXPECT_EQ(error_message(R"({"id":1,"method":"thread/stats","params":{"threadId":")" + first + R"("}})"),
            "unknown backend thread " + first);

  // Threads of a backend that cannot resume them are left alone.
  attach(std::make_shared<FakeAgentBackend>("codex", false, /*lifecycle=*/false));
  const std::string kept = start_thread();
  loop_.block_on(server_->shutdown_terminal_backends());
  // Closing this session would lose the thread for good, since the backend refuses thread/resume.
  EXPECT_FALSE(backend_->session(kept)->shut_down());
  EXPECT_EQ(error_message(R"({"id":2,"method":"thread/resume","params":{"threadId":")" + kept + R"("}})"),
            "thread/resume is unsupported by this backend");
}

// Checks what a terminal backend refuses at thread start and at turn start, and then the terminal
// methods it serves.
TEST_F(BackendBridgeTest, TerminalBackendTakesPlainTextTurnsAndServesItsTerminal) {
  attach(std::make_shared<FakeAgentBackend>("claude-code", /*terminal=*/true));
  EXPECT_EQ(error_message(R"({"id":1,"method":"thread/start","params":{"workspaceId":"ws","cwd":"rel/dir","model":null,"modelProvider":null,"reasoning":null}})"),
            "Claude Code requires an absolute working directory");
  EXPECT_EQ(error_message(R"({"id":2,"method":"thread/start","params":{"workspaceId":"ws","model":"gpt-5","modelProvider":"openai","reasoning":null}})"),
            "invalid model provider for Claude Code");
  const std::string thread_id = start_thread();
  const std::string refused =
      "Claude Code turn/start accepts text prompts; use the terminal for native attachments and configuration";
  // Each fragment breaks the plain-text rule in its own way: a text item with an extra path, an
  // inline image, and a plain prompt with an additional setting. The backend without a terminal
  // accepts inline images, so this rule is the stricter one.
  for (const std::string extra : {R"("input":[{"type":"text","text":"a","path":"/x"}])",
                                  R"("input":[{"type":"image","text":null,"imageUrl":"data:image/png;base64,AA=="}])",
                                  R"("input":[],"prompt":"a","taskLedgerRequired":true)"}) {
    EXPECT_EQ(error_message(R"({"id":3,"method":"turn/start","params":{"threadId":")" + thread_id + R"(",)" + extra + "}}"),
              refused)
        << extra;
  }
  EXPECT_EQ(call(R"({"id":4,"method":"thread/terminal/resize","params":{"threadId":")" + thread_id +
                 R"(","columns":120,"rows":40}})")
                .at("result"),
            (Json{{"ok", true}}));
  EXPECT_TRUE(call(R"({"id":5,"method":"thread/terminal/read","params":{"threadId":")" + thread_id + R"("}})")
                  .at("result")
                  .is_object());
  auto calls = backend_->calls();
  // The refusals are made before the backend is called; not one of the three turns was sent on.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("send_message", 0) == 0; }),
            0);
  // The size is logged as columns by rows, so 120 and 40 give "120x40". A swap of the two would
  // show here.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "terminal_resize 120x40 thread=" + thread_id), calls.end());
  // An unknown terminal method is declined, so the router answers it.
  EXPECT_EQ(call(R"({"id":6,"method":"thread/terminal/scroll","params":{}})").at("error").at("code"), Json(-32601));
}

// Branching adds a thread to the bridge and archiving takes one away. A failed archive has to
// leave the thread as it was.
TEST_F(BackendBridgeTest, ArchiveAndBranchRegisterAndRemoveThreads) {
  const std::string source = start_thread();
  // The request names the source thread and nothing else, so the workspace id in the answer is
  // carried over from the source.
  auto branched = call(R"({"id":1,"method":"thread/branch","params":{"threadId":")" + source + R"("}})");
  const auto& result = branched.at("result");
  const std::string child = result.at("thread").at("id").get_string();
  EXPECT_NE(child, source);
  EXPECT_EQ(result.at("thread").at("parentThreadId"), Json(source));
  EXPECT_EQ(result.at("thread").at("workspaceId"), Json("ws"));
  EXPECT_EQ(result.at("prompt"), Json("first prompt"));

  EXPECT_EQ(call(R"({"id":2,"method":"thread/archive","params":{"threadId":")" + child + R"("}})").at("result"),
            (Json{{"threadId", child}, {"archived", true}}));
  // The session is archived and the bridge has dropped the thread, which is why the rename that
  // follows fails with an unknown id.
  EXPECT_TRUE(backend_->session(child)->archived());
  EXPECT_EQ(error_message(R"({"id":3,"method":"thread/rename","params":{"threadId":")" + child + R"(","name":"n"}})"),
            "unknown backend thread " + child);
  // A failed archive keeps the thread.
  backend_->fail_next("archive", "archive refused");
  // The successful rename after this is the real check: it needs a thread that is still registered
  // and a session that still answers.
  EXPECT_EQ(error_message(R"({"id":4,"method":"thread/archive","params":{"threadId":")" + source + R"("}})"),
            "archive refused");
  EXPECT_EQ(call(R"({"id":5,"method":"thread/rename","params":{"threadId":")" + source + R"(","name":"Renamed"}})")
                .at("result"),
            (Json{{"threadId", source}, {"name", "Renamed"}}));
  EXPECT_EQ(call(R"({"id":6,"method":"thread/read","params":{"threadId":")" + source + R"("}})")
                .at("result")
                .at("thread")
                .at("name"),
            Json("Renamed"));
}

// Checks the conversion of a command by itself first, then the same conversion through a live
// session.
TEST_F(BackendBridgeTest, NativeCommandsAreListedWithTheBackendInTheirSource) {
  struct Case {
    std::string backend;
    be::BackendCommand command;
    std::string source;
  };
  // The source is the backend's id and the command's kind joined by a colon. An empty description
  // stays an empty string and does not turn into an absent one.
  const std::vector<Case> cases = {
      {"pi", {"review", "skill", "Reviews the change"}, "pi:skill"},
      {"claude-code", {"init", "builtin", ""}, "claude-code:builtin"},
  };
  for (const auto& c : cases) {
    auto d = agent_backend::command_descriptor(c.backend, c.command);
    EXPECT_EQ(d.name, c.command.name);
    EXPECT_EQ(d.description, std::optional<std::string>(c.command.description));
    EXPECT_EQ(d.source, c.source);
    EXPECT_FALSE(d.argument_hint || d.model || d.agent);
    EXPECT_FALSE(d.has_shell_includes || d.has_url_includes);
  }

  // Through a live session, by the command exchange.
  auto bridge = std::make_shared<agent_backend::BackendBridge>(backend_, server_->runtime());
  // The bridge is built here rather than by attach, so that the test holds it and can call
  // list_commands directly.
  server_->set_agent_backend(bridge);
  backend_->set_commands({{"plan", "prompt", "Plans"}});
  const std::string thread_id = start_thread();
  auto listed = loop_.block_on(bridge->list_commands(thread_id));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].source, "codex:prompt");
  // An unknown thread is an error, so a caller can tell it from a session that has no commands.
  EXPECT_THROW(loop_.block_on(bridge->list_commands("nope")), kelvo_base::Error);
}

// Checks that the thread's current mode goes out with both turns and compactions, and that a
// rename answers with the name the backend kept.
TEST_F(BackendBridgeTest, TurnsAndCompactionsCarryAPolicyAndRenameAnswersTheAppliedName) {
  const std::string thread_id = start_thread();
  auto notes = server_->subscribe_notifications();
  call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  notifications_until(loop_, notes, "turn/completed");
  EXPECT_EQ(backend_->calls().back(), "send_message text=p images=0 model=- reasoning=- mode=default thread=" + thread_id);

  const std::string compact =
      R"({"id":2,"method":"thread/compact","params":{"threadId":")" + thread_id + R"(","turnId":"t"}})";
  EXPECT_EQ(call(compact).at("result").at("compacted"), Json(true));
  EXPECT_EQ(backend_->calls().back(), "compact instructions=- mode=default thread=" + thread_id);
  call(R"({"id":3,"method":"thread/set_mode","params":{"threadId":")" + thread_id + R"(","mode":"plan"}})");
  // The same request text as before. What differs is the stored mode, so the logged call changes
  // from "mode=default" to "mode=plan".
  call(compact);
  EXPECT_EQ(backend_->calls().back(), "compact instructions=- mode=plan thread=" + thread_id);

  // The fake stores names trimmed, as the real programs do.
  EXPECT_EQ(call(R"({"id":4,"method":"thread/rename","params":{"threadId":")" + thread_id + R"(","name":"  Spaced  "}})")
                .at("result"),
            (Json{{"threadId", thread_id}, {"name", "Spaced"}}));
  EXPECT_EQ(call(R"({"id":5,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})")
                .at("result")
                .at("thread")
                .at("name"),
            Json("Spaced"));
}

// Ends the session from outside while its turn is open and an approval is waiting.
TEST_F(BackendBridgeTest, ASessionThatEndsDuringATurnInterruptsItAndDropsItsRequests) {
  const std::string thread_id = start_thread();
  backend_->script_turn({.events = {ev::ApprovalRequested{"a1", "run rm"}}, .finish_status = std::nullopt});
  auto notes = server_->subscribe_notifications();
  call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  notifications_until(loop_, notes, "thread/approvalRequested");
  // The archive is accepted although a turn is running, and its answer does not wait for the turn
  // to finish.
  EXPECT_EQ(call(R"({"id":2,"method":"thread/archive","params":{"threadId":")" + thread_id + R"("}})").at("result"),
            (Json{{"threadId", thread_id}, {"archived", true}}));
  auto got = notifications_until(loop_, notes, "turn/completed");
  // Ending a session on purpose interrupts the turn; a session lost through a broken event stream
  // leaves it "failed" instead.
  EXPECT_EQ(got.back().params.at("turn").at("status"), Json("interrupted"));
  EXPECT_EQ(error_message(R"({"id":3,"method":"thread/resolve_approval","params":{"approvalId":"a1","approved":true}})"),
            "approval request expired");
}

// Holds one thread's shutdown open and checks that another thread still works, that the closing
// thread cannot be resumed too early, and that the wait has a bound.
TEST_F(BackendBridgeTest, AnUnloadWaitingForAHangingShutdownHoldsUpNoOtherThread) {
  auto bridge = std::make_shared<agent_backend::BackendBridge>(backend_, server_->runtime());
  server_->set_agent_backend(bridge);
  const std::string thread_id = start_thread();
  const std::string other = start_thread();
  backend_->hold_shutdowns();
  // Returns once the backend has been asked to shut down. From there on the unload is known to be
  // waiting, and the checks below do not race with its start.
  auto unloading = send_until_called("thread/unload", Json{{"threadId", thread_id}}, "shutdown thread=" + thread_id);
  // Meanwhile another thread's turn runs, and the unloading one is not
  // reopened under its old session.
  auto notes = server_->subscribe_notifications();
  EXPECT_EQ(call(R"({"id":2,"method":"turn/start","params":{"threadId":")" + other + R"(","input":[],"prompt":"p"}})")
                .at("result")
                .at("turnId"),
            Json("fake-turn-1"));
  notifications_until(loop_, notes, "turn/completed");
  // Resuming now would put two sessions behind one thread id. The error has its own text, so the
  // client knows that a later retry can work.
  EXPECT_EQ(error_message(R"({"id":3,"method":"thread/resume","params":{"threadId":")" + thread_id + R"("}})"),
            "backend session " + thread_id + " is still shutting down; retry thread/resume");
  backend_->release_shutdowns();
  // With the shutdown released the unload can finish, and it gives the same empty result as an
  // unhindered one.
  auto answered = loop_.block_on(unloading.join());
  EXPECT_EQ(kelvo_base::to_json_string(answered), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(call(R"({"id":4,"method":"thread/resume","params":{"threadId":")" + thread_id + R"("}})")
                .at("result")
                .at("thread")
                .at("id"),
            Json(thread_id));

  // A shutdown that never ends gives up after the bound; the handle is gone.
  bridge->set_shutdown_wait(std::chrono::milliseconds(20));
  backend_->hold_shutdowns();
  // With the wait cut to 20 ms the held shutdown outlasts it. The unload is then answered with an
  // error, yet the thread has been dropped, as the failing export shows.
  EXPECT_EQ(error_message(R"({"id":5,"method":"thread/unload","params":{"threadId":")" + other + R"("}})"),
            "backend session did not shut down in time");
  EXPECT_EQ(error_message(R"({"id":6,"method":"thread/export","params":{"threadId":")" + other + R"("}})"),
            "unknown backend thread " + other);
  // Lets the held shutdown go on, so that it is not left waiting when the fixture is taken down.
  backend_->release_shutdowns();
}

// A Pi command the backend never answers: the unload calls it off rather
// than waiting behind it, and the command is answered with the
// cancellation. The thread then opens again on a new session.
TEST_F(BackendBridgeTest, AnUnloadCallsOffAPiCommandTheBackendNeverAnswers) {
  attach(std::make_shared<FakeAgentBackend>("pi"));
  const std::string thread_id = start_thread();
  // Holds the next rename, and nothing in this test releases it. Only the unload can bring that
  // request to an end.
  backend_->hold_next("rename");
  auto renaming = send_until_called("thread/rename", Json{{"threadId", thread_id}, {"name", "held"}},
                                    "rename name=held thread=" + thread_id);
  // An answer here at all is part of the check: an unload queued behind the held rename would
  // never be reached.
  EXPECT_EQ(call(R"({"id":2,"method":"thread/unload","params":{"threadId":")" + thread_id + R"("}})").at("result"),
            Json::object());
  // Bounded: a rename left waiting behind the backend would never end.
  const Json answered =
      kelvo_base::to_json(loop_.block_on(kelvo_base::timeout(std::chrono::seconds(30), renaming.join())));
  ASSERT_NE(answered.find("error"), nullptr) << kelvo_base::to_json_string(answered);
  EXPECT_EQ(answered.at("error").at("message").get_string(), "backend session shut down before it answered");
  // The shutdown is the last call the backend saw, so the rename was neither repeated nor finished
  // after it.
  EXPECT_EQ(backend_->calls().back(), "shutdown thread=" + thread_id);
  EXPECT_TRUE(backend_->session(thread_id)->shut_down());
  EXPECT_EQ(call(R"({"id":3,"method":"thread/resume","params":{"threadId":")" + thread_id + R"("}})")
                .at("result")
                .at("thread")
                .at("id"),
            Json(thread_id));
}

// Queues far more events than can be handled before the next request, then checks that a command
// is served while part of them still waits.
TEST_F(BackendBridgeTest, ACommandIsNotKeptWaitingByAFloodOfEvents) {
  const std::string thread_id = start_thread();
  constexpr std::size_t kDeltas = 20000;
  FakeTurnScript script;
  script.finish_status = std::nullopt;
  // Each delta is one character, so the length of the answer's text equals the number of deltas
  // handled so far.
  for (std::size_t i = 0; i < kDeltas; ++i) script.events.push_back(ev::AgentDelta{"x"});
  backend_->script_turn(std::move(script));
  call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  // Every delta is queued by now; the command still goes in among them.
  EXPECT_EQ(call(R"({"id":2,"method":"thread/stats","params":{"threadId":")" + thread_id + R"("}})")
                .at("result")
                .at("threadId"),
            Json(thread_id));
  const auto read = call(R"({"id":3,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  // Stays 0 when the answer has no item yet, which also counts as not having handled the whole
  // flood.
  std::size_t streamed = 0;
  for (const auto& item : read.at("result").at("thread").at("turns").at(0u).at("items").get_array()) {
    if (item.at("type") == Json("agentMessage")) streamed = item.at("text").get_string().size();
  }
  // Shows that the stats and the read were both served before the flood was through. With the full
  // count here, the commands could have waited for the end of it.
  EXPECT_LT(streamed, kDeltas);
}

// The task serves for as long as any copy of its sender lives, and shuts
// its session down once the last one goes, with no command to wake it.
TEST_F(BackendBridgeTest, ASessionTaskServesUntilItsLastCommandSenderGoes) {
  namespace ab = agent_backend;
  // The session is connected and its task run by hand, without a bridge, so that the test alone
  // decides how many command senders exist.
  be::BackendStart start;
  start.workspace = dir_.string();
  auto session = loop_.block_on(backend_->connect(start));
  // Taken now because the session is moved into the task's inputs below.
  const std::string thread_id = session->thread_id();
  auto inbox = std::make_shared<ab::SessionInbox>();
  // The channel and the task's inputs share this inbox, so it has to be the same object in both
  // places.
  auto [sender, receiver] = ab::command_channel(inbox);
  ab::SessionTaskInputs inputs{backend_->id(),
                               std::move(session),
                               std::move(receiver),
                               inbox,
                               std::make_shared<ab::ThreadSnapshot>(),
                               server_->runtime(),
                               std::make_shared<ab::PendingRequests>(),
                               true};
  auto task = kelvo_base::spawn(loop_, ab::run_session(std::move(inputs)));
  // An optional, so that the test can destroy this last sender at a chosen moment. The scope below
  // moves the first sender into a local that dies at once, leaving this copy alone.
  std::optional<ab::CommandSender> copy(sender);
  { auto gone = std::move(sender); }
  // Sends one Stats command and waits for its reply, giving 0 when there is no value. The
  // coroutine reaches copy through the closure, so the lambda is a named local that outlives the
  // block_on running it.
  auto stats = [&]() -> kelvo_base::Task<std::uint64_t> {
    auto [reply_tx, reply_rx] = kelvo_base::oneshot<ab::Reply<be::BackendSessionStats>>();
    ab::Command command = ab::command::Stats{std::move(reply_tx)};
    auto sending = copy->send(std::move(command));
    co_await std::move(sending);
    auto reply = co_await reply_rx.recv();
    co_return reply.value ? reply.value->user_messages : 0;
  };
  EXPECT_EQ(loop_.block_on(stats()), 1u);
  const auto shut_down = [&] {
    auto calls = backend_->calls();
    return std::find(calls.begin(), calls.end(), "shutdown thread=" + thread_id) != calls.end();
  };
  // One sender has gone and a command has been answered through the other, and the session is
  // still open.
  EXPECT_FALSE(shut_down());
  copy.reset();
  // Nothing is sent after the reset, so the task has to notice by itself that the last sender
  // went. The timeout turns a task that keeps waiting into a failure.
  loop_.block_on(kelvo_base::timeout(std::chrono::seconds(20), task.join()));
  EXPECT_TRUE(shut_down());
}

// Sends commands while events stream in, so that the task keeps switching between its two sources,
// and then compares the full text of the answer.
TEST_F(BackendBridgeTest, CommandsAmongTheEventsLoseNoEventAndKeepTheirOrder) {
  const std::string thread_id = start_thread();
  auto notes = server_->subscribe_notifications();
  constexpr std::size_t kDeltas = 3000;
  FakeTurnScript script;
  std::string expected;
  for (std::size_t i = 0; i < kDeltas; ++i) {
    // Numbered pieces make the text tell what went wrong: "0,1,2," shows a loss, a repeat or a
    // swap, where equal pieces would at best show a loss.
    script.events.push_back(ev::AgentDelta{std::to_string(i) + ","});
    expected += std::to_string(i) + ",";
  }
  backend_->script_turn(std::move(script));
  call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  // Commands race the stream: an event the backend hands over as a command wins is kept.
  for (int i = 0; i < 200; ++i) {
    // The answers are not looked at; the calls are there to interleave with the deltas.
    call(R"({"id":2,"method":"thread/stats","params":{"threadId":")" + thread_id + R"("}})");
  }
  // Thousands of delta notifications overrun the subscription: a lag is expected here, only the end matters.
  for (;;) {
    auto got = loop_.block_on(notes.recv_for(std::chrono::seconds(60)));
    ASSERT_TRUE(got && !got->is_closed()) << "no turn/completed";
    // A lag has no value, so it falls through and the loop reads on. A closed channel or 60 s of
    // silence ends the test above.
    if (got->has_value() && got->value().method == "turn/completed") break;
  }
  const auto read = call(R"({"id":3,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  std::string streamed;
  for (const auto& item : read.at("result").at("thread").at("turns").at(0u).at("items").get_array()) {
    if (item.at("type") == Json("agentMessage")) streamed = item.at("text").get_string();
  }
  EXPECT_EQ(streamed, expected);
}

// The bus's view of one backend thread up to the first event of `until`:
// each event's kind, with the text of a message delta.
struct BusRecord {
  // Ends with the awaited kind when the read succeeded. After a failure it holds what had arrived
  // until then.
  std::vector<std::string> kinds;
  // Text of the answer's deltas alone: other inference events, such as reasoning, appear in kinds
  // but not here.
  std::vector<std::string> deltas;
  bool ascending = true;  // sequence numbers only grow
};

// Reads the bus until the awaited kind appears for the given thread. The receiver is held by
// reference and has to outlive the coroutine, while the two strings are taken by value and live in
// its frame.
kelvo_base::Task<BusRecord> read_bus(kelvo_api::events::EventReceiver& events, std::string thread_id,
                                     std::string until) {
  namespace ie = kelvo_api::inference_events;
  BusRecord out;
  // The check below is strict, so a thread's first event needs a number of 1 or more to count as
  // ascending.
  std::uint64_t last_seq = 0;
  for (;;) {
    auto got = co_await events.recv_for(std::chrono::seconds(60));
    if (!got || got->is_closed() || got->is_lagged()) {
      // ADD_FAILURE with co_return, because the ASSERT macros contain a plain return, which a
      // coroutine may not use.
      ADD_FAILURE() << "no " << until << (got && got->is_lagged() ? " (lagged)" : "");
      co_return out;
    }
    auto envelope = std::move(*got).value();
    // Filtered before the order check, so gaps left by other threads' events do not matter; the
    // numbers just have to grow.
    if (envelope.thread_id != std::optional<std::string>(thread_id)) continue;
    if (envelope.seq <= last_seq) out.ascending = false;
    last_seq = envelope.seq;
    out.kinds.emplace_back(envelope.event.kind());
    if (const auto* received =
            kelvo_api::events::get_if<kelvo_api::events::EventKind::InferenceEventReceived>(envelope.event)) {
      if (const auto* delta = std::get_if<ie::MessageDelta>(&received->event)) out.deltas.push_back(delta->text);
    }
    // Stops right at the awaited event. Whatever is behind it stays in the receiver, and a second
    // call goes on from there.
    if (out.kinds.back() == until) co_return out;
  }
}

// Blocking form of read_bus for the tests. The references stay valid because block_on returns
// after the coroutine has ended.
BusRecord record_bus(kelvo_base::Runtime& loop, kelvo_api::events::EventReceiver& events, const std::string& thread_id,
                     const std::string& until) {
  return loop.block_on(read_bus(events, thread_id, until));
}

// A backend thread's events are kept in the runtime's store as a native
// thread's are (each append found no thread before); an ephemeral one's
// are not.
TEST_F(BackendBridgeTest, ABackendThreadsTurnIsKeptInTheStoreAndAnEphemeralOneIsNot) {
  // start_thread does not ask for an ephemeral thread, so this one is to be stored; the ephemeral
  // one is started further down.
  const std::string thread_id = start_thread();
  backend_->script_turn({.events = {ev::AgentDelta{"hel"}, ev::AgentDelta{"lo"}}});
  auto events = server_->subscribe_events();
  call(R"({"id":"t","method":"turn/start","params":{"threadId":")" + thread_id +
       R"(","input":[{"type":"text","text":"say hello"}]}})");
  // The store is read as soon as the end of the turn is seen on the bus, so the checks below also
  // need the records to be in the store by then.
  record_bus(loop_, events, thread_id, "turn.completed");

  const auto& store = server_->runtime()->thread_store();
  auto saved = loop_.block_on(store->load_thread(thread_id));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->metadata.workspace, dir_.string());
  EXPECT_EQ(saved->metadata.workspace_id, std::optional<std::string>("ws"));
  std::vector<std::string> kinds;
  for (const auto& envelope : saved->events) kinds.push_back(envelope.kind);
  // The store keeps the two deltas as two events, while the transcript below holds them joined as
  // "hello".
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "inference.event_received"), 2) << ::testing::PrintToString(kinds);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "turn.completed");
  ASSERT_EQ(saved->turns.size(), 1u);
  std::vector<std::string> texts;
  for (const auto& item : saved->turns[0].items) {
    if (const auto* user = std::get_if<kelvo_api::transcript::UserMessage>(&item)) texts.push_back(user->text);
    if (const auto* answer = std::get_if<kelvo_api::transcript::AssistantMessage>(&item)) texts.push_back(answer->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"say hello", "hello"}));

  // A second session of the same thread keeps the record it finds.
  call(R"({"id":"u","method":"thread/unload","params":{"threadId":")" + thread_id + R"("}})");
  auto resumed = call(R"({"id":"r","method":"thread/resume","params":{"threadId":")" + thread_id + R"("}})");
  EXPECT_EQ(resumed.at("result").at("thread").at("id"), Json(thread_id)) << kelvo_base::to_json_string(resumed);
  // Resuming adds no event to the record and does not start it over: the count is the same as
  // before the unload.
  EXPECT_EQ(loop_.block_on(store->load_thread(thread_id))->events.size(), saved->events.size());

  auto ephemeral = call(R"({"id":"e","method":"thread/start","params":{"workspaceId":"ws","cwd":")" + dir_.string() +
                        R"(","ephemeral":true}})");
  const std::string passing = ephemeral.at("result").at("thread").at("id").get_string();
  backend_->script_turn({.events = {ev::AgentDelta{"gone"}}});
  call(R"({"id":"t2","method":"turn/start","params":{"threadId":")" + passing + R"(","input":[],"prompt":"p"}})");
  // Waiting for the end of the turn first makes the empty load below mean "not stored" rather than
  // "not stored yet".
  record_bus(loop_, events, passing, "turn.completed");
  EXPECT_FALSE(loop_.block_on(store->load_thread(passing)));
}

// Kept and ephemeral alike: an ephemeral thread's deltas go to the bus in
// runs of their own.
TEST_F(BackendBridgeTest, ABurstOfDeltasReachesTheBusWholeAndInOrderAcrossBatches) {
  // Runs the same burst twice, as the two kinds of thread send their deltas to the bus in
  // different ways but have to give the same result.
  for (const bool ephemeral : {false, true}) {
    SCOPED_TRACE(ephemeral ? "ephemeral" : "kept");
    std::string thread_id;
    if (ephemeral) {
      auto started = call(R"({"id":"s","method":"thread/start","params":{"workspaceId":"ws","cwd":")" + dir_.string() +
                          R"(","ephemeral":true}})");
      thread_id = started.at("result").at("thread").at("id").get_string();
    } else {
      thread_id = start_thread();
    }
    // More than the bus holds: a task that never gave way would leave its
    // subscribers lagging.
    constexpr std::size_t kDeltas = 20000;
    FakeTurnScript script;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kDeltas; ++i) {
      // A tool call opened and closed on either side of batch edges.
      if (i == 255) script.events.push_back(ev::ToolStarted{"c1", "Bash", std::nullopt});
      // Both tool events are added before the delta of the same index. The call therefore opens
      // after deltas 0 to 254 and closes after deltas 0 to 4096.
      if (i == 4097) script.events.push_back(ev::ToolCompleted{"c1", "Bash", std::string("done"), false});
      script.events.push_back(ev::AgentDelta{std::to_string(i) + ","});
      expected.push_back(std::to_string(i) + ",");
    }
    backend_->script_turn(std::move(script));
    auto events = server_->subscribe_events();
    call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
    const BusRecord bus = record_bus(loop_, events, thread_id, "turn.completed");
    EXPECT_TRUE(bus.ascending);
    // ASSERT, because the mismatch below walks both vectors by the length of the first and would
    // run past a shorter second one.
    ASSERT_EQ(bus.deltas.size(), expected.size());
    // Compared inside EXPECT_TRUE, so that a failure prints the first differing index and not
    // 20000 strings.
    EXPECT_TRUE(bus.deltas == expected) << "first difference at "
                                        << std::mismatch(bus.deltas.begin(), bus.deltas.end(), expected.begin()).first -
                                               bus.deltas.begin();
    // Gives the position of the first event of a kind, or the full size when there is none, which
    // then fails the comparisons below.
    const auto at = [&](const std::string& kind) {
      return std::find(bus.kinds.begin(), bus.kinds.end(), kind) - bus.kinds.begin();
    };
    // The turn's opening, the tool call among the deltas where the backend put
    // it, and the closing answer before the turn's end.
    const auto first_delta = at("inference.event_received");
    // 255 deltas come before the tool's start. Before its end come 4097 deltas and the start event
    // itself, hence the extra 1.
    EXPECT_EQ(at("tool.call_requested"), first_delta + 255);
    EXPECT_EQ(at("tool.call_completed"), first_delta + 4097 + 1);
    ASSERT_GE(bus.kinds.size(), 2u);
    // The last event is the end of the turn, so the closing answer has to be the one right before
    // it.
    EXPECT_EQ(bus.kinds[bus.kinds.size() - 2], "turn.transcript_item_appended");

    std::string joined;
    for (const auto& text : expected) joined += text;
    const auto read = call(R"({"id":2,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
    const auto& items = read.at("result").at("thread").at("turns").at(0u).at("items");
    // The user's message, the answer, and the tool. The deltas on both sides of the tool call went
    // into one answer item, which the comparison with the joined text confirms.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items.at(1).at("status"), Json("completed"));
    EXPECT_TRUE(items.at(1).at("text") == Json(joined));
    EXPECT_EQ(items.at(2).at("output"), Json("done"));
  }
}

// Interrupts a turn while its deltas are still queued. The interrupt is answered early, yet the
// turn ends only after the deltas that were ahead of its end.
TEST_F(BackendBridgeTest, AnInterruptInTheMiddleOfABurstEndsTheTurnAfterEveryDelta) {
  const std::string thread_id = start_thread();
  // Fewer than the bus keeps, so that the subscriber below never lags.
  constexpr std::size_t kDeltas = 4000;
  FakeTurnScript script;
  // Without a finish of its own, the turn can end here through the interrupt alone.
  script.finish_status = std::nullopt;
  for (std::size_t i = 0; i < kDeltas; ++i) script.events.push_back(ev::AgentDelta{"x"});
  backend_->script_turn(std::move(script));
  auto events = server_->subscribe_events();
  // Length of the stored answer, or 0 when there is none yet. The deltas are single characters, so
  // this is the number handled.
  const auto streamed = [&](const Json& read) {
    for (const auto& item : read.at("result").at("thread").at("turns").at(0u).at("items").get_array()) {
      if (item.at("type") == Json("agentMessage")) return item.at("text").get_string().size();
    }
    return std::size_t{0};
  };
  const auto turn = call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id +
                         R"(","input":[],"prompt":"p"}})");
  const std::string turn_id = turn.at("result").at("turnId").get_string();
  // Every delta is queued by now; the interrupt goes in among them.
  const auto interrupted = call(R"({"id":2,"method":"turn/interrupt","params":{"threadId":")" + thread_id +
                                R"(","turnId":")" + turn_id + R"("}})");
  EXPECT_EQ(interrupted.at("result").at("turnId"), Json(turn_id)) << kelvo_base::to_json_string(interrupted);
  // The interrupt has been answered but part of the deltas is still to come, so it did not wait
  // for the stream.
  EXPECT_LT(streamed(call(R"({"id":3,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})")), kDeltas);

  // The backend ends the turn behind the deltas it had queued: all arrive,
  // then the interruption.
  const BusRecord bus = record_bus(loop_, events, thread_id, "turn.interrupted");
  // Not one delta is dropped by the interrupt, and the bus and the snapshot agree on the count.
  EXPECT_EQ(bus.deltas.size(), kDeltas);
  EXPECT_EQ(std::count(bus.kinds.begin(), bus.kinds.end(), "turn.completed"), 0);
  const auto read = call(R"({"id":4,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  const auto& stored = read.at("result").at("thread").at("turns").at(0u);
  EXPECT_EQ(stored.at("status"), Json("interrupted"));
  EXPECT_EQ(streamed(read), kDeltas);
  EXPECT_EQ(backend_->calls().back(), "interrupt_with_queue thread=" + thread_id);
  // The thread takes its next turn.
  backend_->script_turn({.events = {ev::AgentDelta{"again"}}});
  call(R"({"id":5,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"q"}})");
  // Exactly one delta: the new turn starts with nothing left over from the interrupted one.
  EXPECT_EQ(record_bus(loop_, events, thread_id, "turn.completed").deltas, std::vector<std::string>{"again"});
}

TEST_F(BackendBridgeTest, EventsBehindAPiTurnEndInOneBatchFollowTheModelRefresh) {
  // Pi's turn end makes the task ask the session for its model before it
  // goes on with the events queued behind the end.
  attach(std::make_shared<FakeAgentBackend>("pi"));
  const std::string thread_id = start_thread();
  // The script ends the turn itself and goes on with four more events, so they are queued behind
  // the end when the model is asked for. "fake-turn-9" is a turn the backend opens without a
  // request from the client.
  backend_->script_turn({.events = {ev::AgentDelta{"a"}, ev::TurnCompleted{"fake-turn-1", "completed"},
                                    ev::UiAction{be::BackendUiAction{}}, ev::NameChanged{std::string("named")},
                                    ev::TurnStarted{"fake-turn-9"}, ev::AgentDelta{"b"}},
                         .finish_status = std::nullopt});
  auto events = server_->subscribe_events();
  call(R"({"id":1,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
  const BusRecord first = record_bus(loop_, events, thread_id, "turn.completed");
  EXPECT_EQ(first.deltas, std::vector<std::string>{"a"});
  // Reads on with the same receiver, from the event right after "turn.completed", so an event lost
  // or moved ahead during the refresh would show.
  const BusRecord rest = record_bus(loop_, events, thread_id, "inference.event_received");
  // Four events followed the end and three kinds appear: the name change puts nothing on the bus,
  // and is checked through thread/read below.
  EXPECT_EQ(rest.kinds, (std::vector<std::string>{"backend.ui_updated", "turn.started", "inference.event_received"}));
  EXPECT_EQ(rest.deltas, std::vector<std::string>{"b"});
  const auto read = call(R"({"id":2,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  EXPECT_EQ(read.at("result").at("thread").at("name"), Json("named"));
  EXPECT_EQ(read.at("result").at("thread").at("turns").size(), 2u);
}

// Two backend sessions may number their requests alike. Here both ask under the id "1", and the
// answer has to reach the thread that asked first.
TEST_F(BackendBridgeTest, RequestsOfTwoThreadsWithOneIdStayWithTheThreadThatAskedFirst) {
  const std::string first = start_thread();
  const std::string second = start_thread();
  auto notes = server_->subscribe_notifications();
  for (const auto& thread_id : {first, second}) {
    // Scripted inside the loop because a script serves a single turn.
    backend_->script_turn({.events = {ev::ApprovalRequested{"1", "run " + thread_id}}, .finish_status = std::nullopt});
    call(R"({"id":"t","method":"turn/start","params":{"threadId":")" + thread_id + R"(","input":[],"prompt":"p"}})");
    // Waiting here settles who asked first before the second thread's turn begins.
    notifications_until(loop_, notes, "thread/approvalRequested");
  }
  // The second thread's turn ends: the first thread's request stays.
  backend_->session(second)->push_event(ev::TurnCompleted{"fake-turn-2", "completed"});
  notifications_until(loop_, notes, "turn/completed");
  // The request names no thread, so the id alone picks the one that gets the approval. The second
  // thread's ended turn must not have removed this entry.
  EXPECT_EQ(call(R"({"id":1,"method":"thread/resolve_approval","params":{"approvalId":"1","approved":true}})")
                .at("result"),
            (Json{{"resolved", true}}));
  EXPECT_EQ(backend_->calls().back(), "approve id=1 approved thread=" + first);
}

// Compares the listed context window before and after the user sets one, for a model that reports
// none itself.
TEST_F(BackendBridgeTest, ProvidersListBudgetsTheConfiguredContextWindow) {
  backend_->set_models({be::BackendModel{"openai", "gpt-5.5", "GPT-5.5", std::nullopt, {}, std::nullopt, true}});
  // Lists the providers anew on each call, so the value read after the setting is not an old one.
  auto window = [&] {
    const Json listed = call(R"({"id":1,"method":"providers/list"})");
    return listed.at("result").at("providers").at(0u).at("models").at(0u).at("context_window");
  };
  const Json row = window();
  call(R"({"id":2,"method":"settings/set_model_context_window","params":{"model_context_window":64000}})");
  EXPECT_EQ(window(), Json(64000)) << kelvo_base::to_json_string(row);
  // Guards the check above: had the window been 64000 from the start, the setting would have
  // proved nothing.
  EXPECT_NE(row, Json(64000));
}

// Pages through a thread of five turns, T1 to T5, with history_page called directly. Pages are
// taken from the newest end, while the turns within a page stay in their old order.
TEST(BackendHistoryPages, NewestTurnsWithinItemAndByteLimits) {
  kelvo_protocol::Thread thread;
  thread.id = "t";
  thread.turns.emplace();
  for (int i = 1; i <= 5; ++i) {
    kelvo_protocol::Turn turn;
    turn.id = "T" + std::to_string(i);
    // One item per turn, so in the calls below a limit of 2 gives two turns.
    turn.items.push_back(kelvo_api::thread::UserMessage{"u" + std::to_string(i), "hi", {}, std::nullopt});
    thread.turns->push_back(std::move(turn));
  }
  auto ids = [](const agent_backend::HistoryPage& page) {
    std::vector<std::string> out;
    for (const auto& turn : *page.thread->turns) out.push_back(turn.id);
    return out;
  };
  using agent_backend::history_page;
  auto newest = history_page(thread, std::nullopt, 2, std::nullopt);
  EXPECT_EQ(ids(newest), (std::vector<std::string>{"T4", "T5"}));
  // The cursor is the id of the page's oldest turn and is itself left out of the next page: before
  // T4 come T2 and T3.
  EXPECT_EQ(newest.before, std::optional<std::string>("T4"));
  EXPECT_TRUE(newest.has_more);
  auto older = history_page(thread, newest.before, 2, std::nullopt);
  EXPECT_EQ(ids(older), (std::vector<std::string>{"T2", "T3"}));
  // A limit beyond what is left gives the rest, here T1. No cursor is returned then, and has_more
  // is false.
  auto last = history_page(thread, std::string("T2"), 500, std::nullopt);
  EXPECT_EQ(ids(last), (std::vector<std::string>{"T1"}));
  EXPECT_FALSE(last.before);
  EXPECT_FALSE(last.has_more);
  // A cursor at the oldest turn gives an empty page and no error; an id that is not in the thread
  // throws, as the last line checks.
  EXPECT_TRUE(history_page(thread, std::string("T1"), std::nullopt, std::nullopt).thread->turns->empty());
  // Limit 0 counts as 1; one turn always comes back, even past the byte limit.
  EXPECT_EQ(ids(history_page(thread, std::nullopt, 0, std::nullopt)), (std::vector<std::string>{"T5"}));
  // The byte limit of 1 is smaller than a turn, and the newest one is returned regardless. Without
  // that a client could never get past a large turn.
  auto tiny = history_page(thread, std::nullopt, std::nullopt, 1);
  EXPECT_EQ(ids(tiny), (std::vector<std::string>{"T5"}));
  EXPECT_TRUE(tiny.has_more);
  EXPECT_THROW(history_page(thread, std::string("nope"), std::nullopt, std::nullopt), kelvo_base::Error);
}

// Reads a thread that exists only as the backend's saved record, once by pages and once whole, and
// checks that neither read connects a session.
TEST_F(BackendBridgeTest, HistoryOfASavedThreadIsReadWithoutASession) {
  be::BackendThreadSummary saved;
  saved.thread_id = "saved-1";
  saved.model = "gpt-5";
  for (int i = 1; i <= 3; ++i) {
    be::BackendHistoryTurn turn;
    turn.id = "T" + std::to_string(i);
    turn.status = "completed";
    turn.items.push_back(be::history_item::Agent{"a" + std::to_string(i), "answer"});
    saved.turns.push_back(std::move(turn));
  }
  // Cache reads alone are usage worth showing.
  saved.turns[0].usage.emplace();
  // Set on T1 alone, with the other token counts left as they are, so the thread's usage of 5
  // below can come from nowhere else.
  saved.turns[0].usage->cached_prompt_tokens = 5;
  backend_->add_saved_thread(saved);
  // Three turns with a limit of 2 give T2 and T3, so the cursor is T2 and there is more to read.
  const auto page = call(R"({"id":1,"method":"thread/history/read","params":{"threadId":"saved-1","limit":2}})");
  const auto& result = page.at("result");
  EXPECT_EQ(result.at("before"), Json("T2")) << kelvo_base::to_json_string(page);
  EXPECT_EQ(result.at("hasMore"), Json(true));
  EXPECT_EQ(result.at("thread").at("turns").size(), 2u);
  EXPECT_EQ(result.at("thread").at("turns").at(0u).at("items").at(0u).at("type"), Json("agentMessage"));
  EXPECT_EQ(backend_->session("saved-1"), nullptr);  // no session was opened
  EXPECT_EQ(error_message(R"({"id":2,"method":"thread/history/read","params":{"threadId":"saved-1","before":"zzz"}})"),
            "unknown backend history cursor");

  // Read in the server's folder, with the model it was saved with.
  const auto read = call(R"({"id":3,"method":"thread/read","params":{"threadId":"saved-1"}})");
  // Model and provider are filled in without a session: the model from the saved record, and the
  // provider worked out, since the record sets none here.
  EXPECT_EQ(read.at("result").at("thread").at("model"), Json("gpt-5")) << kelvo_base::to_json_string(read);
  EXPECT_EQ(read.at("result").at("thread").at("modelProvider"), Json("openai"));
  ASSERT_NE(read.at("result").at("thread").find("usage"), nullptr) << kelvo_base::to_json_string(read);
  EXPECT_EQ(read.at("result").at("thread").at("usage").at("cached_prompt_tokens"), Json(5));
  EXPECT_EQ(read.at("result").at("lifecycle").at("records"), Json::array());
  // The log shows a read of the saved record in the server's working folder, and no connect.
  EXPECT_EQ(backend_->calls().back(),
            "read_saved_thread workspace=" + std::filesystem::current_path().string() + " thread=saved-1");
  EXPECT_EQ(backend_->session("saved-1"), nullptr);
}

// Lists the commands once without a thread as the base, then checks which requests add the
// session's commands to it and which do not.
TEST_F(BackendBridgeTest, CommandListOfABackendThreadEndsWithItsSessionsCommands) {
  // The server's own commands come from this test's folders only.
  std::filesystem::create_directories(dir_ / "config");
  // A named local, so the setting holds for the rest of the test and not just for this statement.
  kelvo_base::testing::ScopedEnv config_dir("KELVO_CONFIG_DIR", (dir_ / "config").string());
  backend_->set_commands({{"plan", "prompt", "Plans"}, {"review", "skill", ""}});
  // Detached for a moment so that new_thread makes a native thread, then attached again with the
  // same fake and its commands.
  server_->set_agent_backend(nullptr);
  const std::string native = new_thread();
  server_->with_agent_backend(backend_);
  const std::string thread_id = start_thread();
  auto list = [&](const std::string& params) {
    // The parameters are put in as raw JSON text, so a case can send null, an empty object or a
    // threadId of the wrong type.
    return call(R"({"id":1,"method":"commands/list","params":)" + params + "}");
  };
  const Json server_only = list("null");
  ASSERT_EQ(server_only.find("error"), nullptr) << kelvo_base::to_json_string(server_only);
  const auto& own = server_only.at("result").at("commands").get_array();
  // With no commands of the server's own, the check that they come first in the longer list would
  // hold without proving anything.
  ASSERT_FALSE(own.empty());

  // Only a string threadId naming a thread of the backend asks its session.
  for (const std::string& params : std::vector<std::string>{R"({})", R"({"threadId":"nope"})", R"({"threadId":7})",
                                                             R"({"threadId":")" + native + R"("})"}) {
    // The whole answers are equal, so a thread that does not count neither adds commands nor
    // causes an error.
    EXPECT_EQ(list(params), server_only) << params;
  }
  const auto calls = backend_->calls();
  // The session was not even asked; had it been asked and its answer thrown away, the comparison
  // above would not have shown it.
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("list_commands"); }));

  const Json listed = list(R"({"threadId":")" + thread_id + R"("})");
  const auto& all = listed.at("result").at("commands").get_array();
  ASSERT_EQ(all.size(), own.size() + 2) << kelvo_base::to_json_string(listed);
  for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(all[i], own[i]);
  // Compared as text to pin the member order and to show that absent values are written as null.
  EXPECT_EQ(kelvo_base::to_json_string(all[own.size()]),
            R"({"name":"plan","description":"Plans","argument_hint":null,"source":"codex:prompt","model":null,)"
            R"("agent":null,"has_shell_includes":false,"has_url_includes":false})");
  EXPECT_EQ(all[own.size() + 1].at("source"), Json("codex:skill"));

  // A listing that fails is the request's failure, not a shorter list.
  backend_->fail_next("list_commands", "listing broke");
  EXPECT_EQ(list(R"({"threadId":")" + thread_id + R"("})").at("error").at("message"), Json("listing broke"));
}

// Checks how a model name is read in both directions: split into provider and model, and joined
// again into the form a backend expects.
TEST(BackendModelRefs, SplitAndResolveModelNames) {
  using agent_backend::parse_backend_selection;
  using agent_backend::ProviderModel;
  using agent_backend::split_backend_model;
  using agent_backend::wire_model;
  EXPECT_EQ(split_backend_model("claude-code", "sonnet", {}), (ProviderModel{"anthropic", "sonnet"}));
  // For this backend the provider is guessed from the model's name, whatever its case:
  // "Claude-Opus" gives anthropic, "GPT_5" gives openai, and an empty name gives google.
  EXPECT_EQ(split_backend_model("antigravity", "Claude-Opus", {}).provider, "anthropic");
  EXPECT_EQ(split_backend_model("antigravity", "GPT_5", {}).provider, "openai");
  EXPECT_EQ(split_backend_model("antigravity", "", {}).provider, "google");
  // The blanks are trimmed and the name is cut at the first slash, so a model part with a slash of
  // its own stays whole.
  EXPECT_EQ(split_backend_model("pi", "  openrouter/x-ai/grok ", {}), (ProviderModel{"openrouter", "x-ai/grok"}));
  // A leading backend id is taken off before the split, which leaves "openai/gpt-5".
  EXPECT_EQ(split_backend_model("codex", "codex/openai/gpt-5", {}), (ProviderModel{"openai", "gpt-5"}));

  EXPECT_THROW(parse_backend_selection("codex", std::nullopt, std::nullopt, std::string("kelvo/openai/gpt-5")),
               kelvo_base::Error);
  // "mine" is not the name of a backend, so nothing is taken off: the whole text stays the model
  // and no provider is read from it. "kelvo" above is one, and is refused for being another than
  // codex.
  auto plain = parse_backend_selection("codex", std::nullopt, std::nullopt, std::string("mine/p/m"));
  EXPECT_EQ(plain.model, std::optional<std::string>("mine/p/m"));
  EXPECT_FALSE(plain.provider);
  // The provider is given twice in different case. The two agree once lowered, and the model is
  // left without its prefixes.
  auto both = parse_backend_selection("codex", std::nullopt, std::string("OpenAI"), std::string("codex/openai/gpt-5"));
  EXPECT_EQ(both.provider, std::optional<std::string>("openai"));
  EXPECT_EQ(both.model, std::optional<std::string>("gpt-5"));
  // A try block instead of EXPECT_THROW, as the text of the error is checked too.
  try {
    parse_backend_selection("codex", std::string("pi"), std::nullopt, std::nullopt);
    ADD_FAILURE() << "accepted another backend";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "selected backend must be codex, got pi");
  }
  EXPECT_EQ(wire_model("pi", "", " m "), "m");
  // Pi is sent provider and model as one name, with the provider in lower case. Without a provider
  // it gets the trimmed model alone, and codex gets the bare model even when a provider is given.
  EXPECT_EQ(wire_model("pi", "OpenRouter", "x/y"), "openrouter/x/y");
  EXPECT_EQ(wire_model("codex", "openai", "gpt-5"), "gpt-5");
}

}  // namespace
}  // namespace kelvo_app_server::testing
