// Prompt turns and the frame of the editor adapter against a scripted app
// client: the notifications a turn produces are chosen by each test, so stop
// reasons, permission questions, failures and cancellation can be shown one
// by one.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "acp_fakes.hpp"
#include "kelvo_app_server/acp/adapter.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/broadcast.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace kelvo_app_server::acp {
namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::to_json_string;
using kelvo_protocol::JsonRpcError;
using kelvo_protocol::JsonRpcNotification;
using kelvo_protocol::JsonRpcRequest;
using kelvo_protocol::JsonRpcResponse;

// An answer normally fills one of the two: ok() sets the result, and a failing handler sets the
// error. A Reply with both left empty is allowed and stands for a response that carries neither,
// which the adapter reports as "missing result".
struct Reply {
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};

// An app client whose methods answer from handlers the test sets, and whose
// notifications the handlers publish.
class ScriptedClient final : public kelvo_app_client::AppClient {
 public:
  // The default handlers let a session named t1 be created and a turn u1 be run without any setup
  // in the test. Several lambdas capture this and read the members when they are called, so a test
  // may still change mode, script or active_turn after construction. tools/resolve and
  // model/select have no default; a test that needs them adds its own handler.
  ScriptedClient() {
    on["workspace/create"] = [](const Json&) { return ok(parse_json(R"({"workspace":{"id":"w1","defaultRootId":"r1"}})")); };
    on["thread/start"] = [](const Json&) { return ok(parse_json(R"({"thread":{"id":"t1"}})")); };
    // Reports active_turn as it is at the time of the call; with the default empty value the
    // thread counts as free as soon as the turn has completed.
    on["thread/read"] = [this](const Json&) { return ok(thread_read(active_turn)); };
    on["model/list"] = [](const Json&) {
      return ok(parse_json(R"({"models":[{"id":"m","name":"M","backend":"kelvo","modelProvider":"p",)"
                           R"("defaultReasoningEffort":null,"reasoningEfforts":[],"isDefault":true}]})"));
    };
    on["thread/state"] = [this](const Json&) { return ok(Json{{"mode", mode}}); };
    // Stores the mode so that a later thread/state reports it, which keeps the two methods
    // consistent within a test.
    on["thread/set_mode"] = [this](const Json& params) {
      mode = params.at("mode").get_string();
      return ok(Json::object());
    };
    // The script runs before the answer with the turn id is returned, so its notifications are
    // already published when the adapter learns that the turn is called u1. Without a script the
    // turn stays open until an interrupt, a resolved approval or notify_completed() ends it.
    on["turn/start"] = [this](const Json&) {
      if (script) script();
      return ok(Json{{"turnId", "u1"}});
    };
    // Resolving an approval completes the turn whether it was approved or not. A prompt whose
    // script only asks for approval would otherwise have nothing to end it.
    on["thread/resolve_approval"] = [this](const Json& params) {
      notify("turn/completed", parse_json(R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})"));
      (void)params;
      return ok(Json{{"ok", true}});
    };
    // An interrupt ends the turn with status "interrupted" before it is answered. Tests that want
    // a turn to outlive its interrupt replace this handler.
    on["turn/interrupt"] = [this](const Json&) {
      notify("turn/completed", parse_json(R"({"threadId":"t1","turn":{"id":"u1","status":"interrupted"}})"));
      return ok(Json::object());
    };
    on["thread/unload"] = [](const Json&) { return ok(Json::object()); };
  }

  static Reply ok(Json result) { return Reply{std::move(result), std::nullopt}; }
  // Builds the answer from the protocol type instead of a JSON literal, so it follows that type's
  // own serialization. The thread is optional and must be emplaced before its fields are set.
  static Json thread_read(std::optional<std::string> active) {
    kelvo_protocol::ThreadReadResult read;
    read.thread.emplace();
    read.thread->id = "t1";
    read.thread->model_provider = "p";
    read.thread->model = "m";
    read.thread->cwd = "/";
    read.thread->status.active_turn_id = std::move(active);
    return kelvo_base::to_json(read);
  }
  void notify(std::string method, Json params) {
    JsonRpcNotification note;
    note.method = std::move(method);
    note.params = std::move(params);
    tx_.send(std::move(note));
  }

  // Records the request, then answers it from the handler registered for its method. The id of the
  // request is copied into the response in both the error and the handler case.
  kelvo_base::Task<JsonRpcResponse> send_request(JsonRpcRequest request) override {
    std::function<Reply(const Json&)> handler;
    {
      // The lock covers the record and the handler lookup, and ends before the handler runs. The
      // mutex is not recursive, so a handler that calls requests() would deadlock if the lock were
      // still held.
      std::lock_guard lock(mutex);
      sent.push_back(request.method + " " + (request.params ? to_json_string(*request.params) : "-"));
      ids.push_back(request.id ? to_json_string(*request.id) : "-");
      // The handler is copied, so the call below does not depend on the map entry staying in place
      // once the lock is released.
      if (auto it = on.find(request.method); it != on.end()) handler = it->second;
    }
    JsonRpcResponse response;
    response.id = request.id;
    // A method without a handler gets the standard JSON-RPC code for an unknown method, so a
    // request the test did not expect shows up as an error and not as a hang.
    if (!handler) {
      response.error = JsonRpcError{-32601, "Method not found", std::nullopt};
    } else {
      // A request without params reaches its handler as a null value, while the record above shows
      // it as "-".
      Reply reply = handler(request.params ? *request.params : Json());
      response.result = std::move(reply.result);
      response.error = std::move(reply.error);
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override {
    return std::make_unique<kelvo_app_client::BroadcastNotificationReceiver>(tx_.subscribe());
  }
  void notify_completed() {
    notify("turn/completed", parse_json(R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})"));
  }
  // Returns the params text of each recorded request for one method, in the order sent. The result
  // is a copy made under the lock, so a test can poll it while the adapter runs on the loop.
  std::vector<std::string> requests(std::string_view method) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& line : sent) {
      // The trailing space is part of the comparison, so a method does not match a longer one that
      // starts the same way. For example, "turn/start {}" asked for "turn/start" yields "{}".
      if (line.compare(0, method.size() + 1, std::string(method) + " ") == 0) out.push_back(line.substr(method.size() + 1));
    }
    return out;
  }

  std::mutex mutex;
  // Handlers by exact method name. Assigning an entry replaces the default one for the rest of the
  // test.
  std::map<std::string, std::function<Reply(const Json&)>> on;
  std::function<void()> script;  // run when a turn starts
  // While this is set, thread/read reports the turn as still active, even after its completion has
  // been published.
  std::optional<std::string> active_turn;
  std::string mode = "default";
  // One line per request: method, a space, then the params as JSON text, or "-" when there were
  // none.
  std::vector<std::string> sent;
  // The ids as JSON text, in step with sent. A string id therefore starts with a quote and a
  // number does not.
  std::vector<std::string> ids;

 private:
  kelvo_base::BroadcastSender<JsonRpcNotification> tx_{256};
};

// Each test starts with one open session, t1, created without MCP servers. The client and the
// editor are shared with the adapter, so a test can change the script between prompts and read
// what was recorded afterwards.
class AcpPromptTest : public ::testing::Test {
 protected:
  // The session id t1 comes from the scripted thread/start. The fatal assertion keeps a test body
  // from running without a session, where its failures would be misleading.
  void SetUp() override {
    adapter_ = AcpAdapter::create(client_);
    ASSERT_EQ(ask(R"({"id":1,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})").find("error"), nullptr);
  }
  // Stops the loop while the adapter, the editor and the client still exist; the members are
  // destroyed only after this.
  void TearDown() override { loop_.stop(); }

  // The response as JSON; null for a request without answer.
  Json ask(const std::string& line) {
    // Goes through the same parsing step as a line from an editor, so a missing id and an id of
    // null remain different cases.
    AcpRequest request = read_acp_request(parse_json(line));
    auto response = loop_.block_on(adapter_->handle_request(editor_, std::move(request)));
    return response ? kelvo_base::to_json(*response) : Json();
  }
  // Blocks until the turn has ended, so the script must publish something that ends it, directly
  // or through a handler. The prompt is empty because the tests look at the outcome and not at the
  // input.
  Json prompt() { return ask(R"({"id":"p","method":"session/prompt","params":{"sessionId":"t1","prompt":[]}})"); }

  // Declared first and so destroyed last, after the adapter and the fakes.
  kelvo_base::Runtime loop_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<testing::FakeEditor> editor_ = std::make_shared<testing::FakeEditor>();
  std::shared_ptr<AcpAdapter> adapter_;
};

// Each case is a status, a finish reason and the expected stop reason; nullptr leaves the field
// out of the turn. An interrupted status wins over the finish reason, so "interrupted" with
// "max_tokens" gives "cancelled". A turn without a status is judged by its finish reason, so
// "length" still gives "max_tokens".
TEST_F(AcpPromptTest, StopReasonsFollowTheCompletedTurn) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"completed", nullptr, "end_turn"},         {"completed", "stop", "end_turn"},
      {"completed", "length", "max_tokens"},      {"completed", "max_tokens", "max_tokens"},
      {"completed", "max_turn_requests", "max_turn_requests"}, {"completed", "refusal", "refusal"},
      {"completed", "canceled", "cancelled"},     {"interrupted", "max_tokens", "cancelled"},
      {nullptr, "length", "max_tokens"},
  };
  for (const auto& [status, finish, reason] : cases) {
    Json turn{{"id", "u1"}};
    if (status) turn["status"] = status;
    if (finish) turn["finishReason"] = finish;
    // The turn is captured by value because the script stays in the client after this loop pass
    // has ended.
    client_->script = [this, turn] {
      // Another thread's and another turn's notifications change nothing.
      client_->notify("turn/completed", Json{{"threadId", "other"}, {"turn", Json{{"id", "u1"}}}});
      // Same thread, but an earlier turn. If this or the notification before it were accepted, the
      // prompt would end without the finish reason of the case, and a case such as "length" would
      // not give "max_tokens".
      client_->notify("turn/completed", Json{{"threadId", "t1"}, {"turn", Json{{"id", "u0"}}}});
      // Published before the completion, so the text has to reach the editor before the prompt is
      // answered. Its itemId "m" comes back as the messageId checked below.
      client_->notify("item/agentMessage/delta",
                      parse_json(R"({"threadId":"t1","turnId":"u1","event":{"type":"itemDelta","itemId":"m",)"
                                 R"("delta":{"type":"agentMessageText","delta":"hi"}}})"));
      client_->notify("turn/completed", Json{{"threadId", "t1"}, {"turn", turn}});
    };
    Json answer = prompt();
    EXPECT_EQ(to_json_string(answer), std::string(R"({"jsonrpc":"2.0","id":"p","result":{"stopReason":")") + reason + "\"}}")
        << (status ? status : "-") << " " << (finish ? finish : "-");
  }
  // Looks at the last update after all cases. That it is the text chunk also shows that the
  // completion itself sends no further update.
  auto sent = editor_->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(),
            R"({"sessionId":"t1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"},)"
            R"("messageId":"m"}})");
  // The turn starts with exactly the converted input.
  EXPECT_EQ(client_->requests("turn/start").front(), R"({"threadId":"t1","input":[],"taskLedgerRequired":false})");
}

// A failed turn becomes an error response, not a stop reason. An empty error message is replaced
// by a general one, while the data keeps the original error with the thread and turn ids; a
// message with text, such as "quota", is passed on as it is.
TEST_F(AcpPromptTest, AFailedTurnIsAnErrorWithItsIds) {
  client_->script = [this] {
    client_->notify("turn/completed",
                    parse_json(R"({"threadId":"t1","turn":{"id":"u1","status":"failed","error":{"message":""}}})"));
  };
  EXPECT_EQ(to_json_string(prompt().at("error")),
            R"({"code":-32603,"message":"Kelvo turn failed","data":{"threadId":"t1","turnId":"u1","error":{"message":""}}})");
  client_->script = [this] {
    client_->notify("turn/completed",
                    parse_json(R"({"threadId":"t1","turn":{"id":"u1","status":"failed","error":{"message":"quota"}}})"));
  };
  EXPECT_EQ(prompt().at("error").at("message"), Json("quota"));
}

TEST_F(AcpPromptTest, ApprovalsAskTheEditorAndResolveWithItsAnswer) {
  client_->script = [this] {
    client_->notify("thread/approvalRequested",
                    parse_json(R"({"threadId":"t1","turnId":"u1","approvalId":"a1","toolId":"c1","toolName":"shell"})"));
  };
  // The flag says whether the editor chose an option, and the string names it. A refusal and a
  // question left without a choice both resolve as not approved; only "allow_once" approves.
  const std::pair<PermissionOutcome, bool> cases[] = {
      {{true, "reject_once"}, false}, {{false, ""}, false}, {{true, "allow_once"}, true}};
  for (const auto& [answer, approved] : cases) {
    // The answer has to be queued before the prompt, because the question is asked while prompt()
    // is blocking.
    editor_->answers.push_back(answer);
    // A rejected tool does not fail the turn. The default thread/resolve_approval handler
    // completes it normally in all three cases.
    EXPECT_EQ(prompt().at("result").at("stopReason"), Json("end_turn"));
    EXPECT_EQ(client_->requests("thread/resolve_approval").back(),
              std::string(R"({"approvalId":"a1","approved":)") + (approved ? "true" : "false") + "}");
  }
  // This request carries no command, paths or arguments, so the text is the general sentence
  // alone, and neither rawInput nor locations appears. The tool call id is the toolId of the
  // notification, not its approvalId.
  EXPECT_EQ(editor_->asked().front(),
            R"({"sessionId":"t1","toolCall":{"toolCallId":"c1","kind":"execute","status":"pending","title":"shell",)"
            R"("content":[{"type":"content","content":{"type":"text","text":"Kelvo needs permission to run this tool."}}]},)"
            R"("options":[{"optionId":"allow_once","name":"Allow once","kind":"allow_once"},)"
            R"({"optionId":"reject_once","name":"Reject once","kind":"reject_once"}]})");
}

// The editor sees what it approves: the command with its lines and folder,
// the files of a change, an MCP tool with its server and arguments.
TEST_F(AcpPromptTest, APermissionRequestShowsWhatItApproves) {
  // The subject is a piece of JSON spliced into the approval params, so the \n in its raw string
  // is a JSON escape, while the \n in text is a real line break. A null locations means that the
  // key must be missing, not empty.
  struct Case {
    const char* subject;
    const char* text;
    const char* locations;
  } cases[] = {
      {R"("reason":"side-effecting tool call","command":"true\ntouch /x","cwd":"/w")",
       "side-effecting tool call\nCommand:\ntrue\ntouch /x\nIn: /w", nullptr},
      {R"("paths":["/w/a.txt"],"diff":"+x\n")", "Kelvo needs permission to run this tool.\nFile: /w/a.txt\nChange:\n+x\n",
       R"([{"path":"/w/a.txt"}])"},
      {R"("mcpServer":"t","mcpTool":"touch","arguments":{"p":1},"requester":"sub-agent runner")",
       "Kelvo needs permission to run this tool.\nAsked by: sub-agent runner\nMCP server: t\nMCP tool: touch\n"
       "Arguments: {\"p\":1}",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const Json params = parse_json(std::string(R"({"threadId":"t1","turnId":"u1","approvalId":"a1","toolId":"c1",)"
                                               R"("toolName":"shell",)") + c.subject + "}");
    // The params are copied into the script, which is replaced on the next pass but must stay
    // valid until then.
    client_->script = [this, params] { client_->notify("thread/approvalRequested", params); };
    // Any answer would do here, since the check is on the question. One is queued so that the turn
    // can go on to its end.
    editor_->answers.push_back({true, "reject_once"});
    EXPECT_EQ(prompt().at("result").at("stopReason"), Json("end_turn"));
    const Json asked = parse_json(editor_->asked().back());
    const Json& call = asked.at("toolCall");
    EXPECT_EQ(call.at("content").at(0).at("content").at("text"), Json(c.text));
    // The raw input holds the request's own fields as they came.
    Json expected_raw = params;
    // These are the fields that address the request or are shown elsewhere; "reason" is the first
    // line of the text. What is left, such as command and cwd, must equal rawInput. Both sides are
    // compared as text, so the order of the keys counts too.
    for (const char* key : {"threadId", "turnId", "approvalId", "toolId", "toolName", "reason"}) {
      expected_raw.get_object().shift_remove(key);
    }
    ASSERT_NE(call.find("rawInput"), nullptr);
    EXPECT_EQ(to_json_string(call.at("rawInput")), to_json_string(expected_raw));
    // Only the case with paths has locations: its "/w/a.txt" becomes one entry with a path.
    if (c.locations) {
      EXPECT_EQ(to_json_string(call.at("locations")), c.locations);
    } else {
      EXPECT_EQ(call.find("locations"), nullptr);
    }
  }
}

// A tool call that cannot run must still be answered towards the app server, with isError and the
// reason as output, and the turn then goes on. The prompt itself reports no error for it.
TEST_F(AcpPromptTest, SessionToolCallsThatCannotRunAreResolvedAsErrors) {
  // thread/state now reports the bypass mode. No editor answer is queued in this test, so the
  // calls have to be resolved without one.
  client_->mode = "bypass";
  // Completing the turn from here ties the end of the prompt to the resolution: if the adapter did
  // not resolve the call, the prompt would not end.
  client_->on["tools/resolve"] = [this](const Json&) {
    client_->notify_completed();
    return ScriptedClient::ok(Json{{"ok", true}});
  };
  // The first call fails on the shape of its arguments, an array instead of an object. The second
  // has a valid shape, but the session was opened with an empty server list, so no such tool is
  // bound.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"c","name":"mcp__fs__read","arguments":[1]})", "Invalid params: MCP arguments must be an object"},
      {R"({"id":"c","name":"mcp__fs__read","arguments":{}})", "Invalid params: MCP tool is not bound to this session"},
  };
  for (const auto& [call, output] : cases) {
    // The executor is given with leaseId first and expected back with threadId first, so the
    // comparison below covers the adapter's own field order and not an echo of the input.
    Json params = parse_json(R"({"threadId":"t1","turnId":"u1","requestId":"r1","call":)" + std::string(call) +
                             R"(,"executor":{"leaseId":"l","threadId":"t1","generation":2,"contractVersion":1}})");
    client_->script = [this, params] { client_->notify("thread/toolExecutionRequested", params); };
    EXPECT_EQ(prompt().at("result").at("stopReason"), Json("end_turn"));
    EXPECT_EQ(client_->requests("tools/resolve").back(),
              std::string(R"({"requestId":"r1","turnId":"u1","isError":true,"executor":{"threadId":"t1","leaseId":"l",)"
                          R"("generation":2,"contractVersion":1},"output":")") + output + "\"}");
  }
  // Unreadable params end the turn without resolving anything.
  client_->script = [this] { client_->notify("thread/toolExecutionRequested", parse_json(R"({"threadId":"t1","turnId":"u1"})")); };
  // Without a requestId there is nothing a resolution could refer to, so the prompt fails instead.
  // The count stays at two, one for each case above.
  Json failed = prompt();
  EXPECT_EQ(failed.at("error").at("code"), Json(-32603)) << to_json_string(failed);
  EXPECT_EQ(client_->requests("tools/resolve").size(), 2u);
}

// The mode lookup fails before the tool is reached. Three things must follow: the call is resolved
// with the failure text, the turn is interrupted once, and the prompt returns the error. The
// request has no executor, so the resolution has none either.
TEST_F(AcpPromptTest, ASessionToolCallThatFailsBeforeTheServerStillResolves) {
  // Unlike in the test above, this handler does not complete the turn. Its end comes from the
  // interrupt.
  client_->on["tools/resolve"] = [](const Json&) { return ScriptedClient::ok(Json{{"ok", true}}); };
  client_->on["thread/state"] = [](const Json&) {
    return Reply{std::nullopt, JsonRpcError{-32000, "state store down", std::nullopt}};
  };
  client_->script = [this] {
    client_->notify("thread/toolExecutionRequested",
                    parse_json(R"({"threadId":"t1","turnId":"u1","requestId":"r1","call":{"id":"c","name":"n","arguments":{}}})"));
  };
  EXPECT_EQ(to_json_string(prompt().at("error")), R"({"code":-32603,"message":"state store down"})");
  EXPECT_EQ(client_->requests("tools/resolve"),
            std::vector<std::string>{R"({"requestId":"r1","turnId":"u1","isError":true,"output":"state store down"})"});
  EXPECT_EQ(client_->requests("turn/interrupt").size(), 1u);
}

// The first wait limit bounds how long a close waits for the running turn. When it passes, the
// close reports an error but the session is removed all the same, so the editor is not left with a
// session it cannot close.
TEST_F(AcpPromptTest, ACloseThatTimesOutStillEndsTheSession) {
  adapter_->set_wait_limits(std::chrono::milliseconds(50), std::chrono::seconds(30));
  // Accepts the interrupt without publishing a completion, so the turn keeps running and the close
  // has to reach its limit of 50 ms.
  client_->on["turn/interrupt"] = [](const Json&) { return ScriptedClient::ok(Json::object()); };
  // Spawned on the loop, because prompt() would block this thread and the close could not be sent
  // while the turn runs.
  auto running = kelvo_base::spawn(
      loop_, adapter_->handle_request(editor_, read_acp_request(parse_json(
                                                   R"({"id":"p","method":"session/prompt","params":{"sessionId":"t1","prompt":[]}})"))));
  while (client_->requests("turn/start").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(to_json_string(ask(R"({"id":1,"method":"session/close","params":{"sessionId":"t1"}})").at("error")),
            R"({"code":-32603,"message":"deadline has elapsed","data":{"details":"deadline has elapsed"}})");
  EXPECT_TRUE(adapter_->active_session_ids().empty());
  // The prompt is still waiting for its turn. Publishing the completion lets it finish, so that
  // the join returns before the fixture stops the loop.
  client_->notify_completed();
  running.join_blocking();
}

// A question that cannot be read cannot be answered, so the turn must not be left waiting for it.
// The prompt names the missing field, and one interrupt is sent for the thread.
TEST_F(AcpPromptTest, AnApprovalWithoutItsFieldsEndsTheTurnAndInterruptsIt) {
  client_->script = [this] {
    client_->notify("thread/approvalRequested", parse_json(R"({"threadId":"t1","turnId":"u1","toolId":"c1"})"));
  };
  EXPECT_EQ(to_json_string(prompt().at("error")),
            R"({"code":-32603,"message":"missing notification field approvalId",)"
            R"("data":{"details":"missing notification field approvalId"}})");
  EXPECT_EQ(client_->requests("turn/interrupt"), std::vector<std::string>{R"({"threadId":"t1"})"});
}

// A completed notification is not enough to answer the prompt: the thread must also stop reporting
// the turn as active. The second wait limit bounds this and is cut to 50 ms here.
TEST_F(AcpPromptTest, TheAnswerWaitsUntilTheThreadReleasesTheTurn) {
  adapter_->set_wait_limits(std::chrono::seconds(30), std::chrono::milliseconds(50));
  // Stays set for the whole test, so thread/read keeps naming u1 after the completion and the wait
  // must run into its limit.
  client_->active_turn = "u1";
  client_->script = [this] {
    client_->notify("turn/completed", parse_json(R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})"));
  };
  // The message text says 30 seconds although the limit in this test is 50 ms; the wording does
  // not follow the configured value.
  EXPECT_EQ(prompt().at("error").at("message"), Json("native turn cleanup did not finish within 30 seconds"));
  // Several reads show that the state is polled until the limit, not looked at once.
  EXPECT_GT(client_->requests("thread/read").size(), 2u);
}

// No script is set, so the turn stays open until the cancel. In between, a second prompt and a
// mode change are refused, each with its own message, and neither disturbs the running turn.
TEST_F(AcpPromptTest, ARunningTurnRefusesOtherOperationsAndCancelEndsIt) {
  auto running = kelvo_base::spawn(loop_, adapter_->handle_request(
                                              editor_, read_acp_request(parse_json(
                                                           R"({"id":"p","method":"session/prompt","params":{"sessionId":"t1","prompt":[{"type":"text","text":"go"}]}})"))));
  while (client_->requests("turn/start").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ask(R"({"id":2,"method":"session/prompt","params":{"sessionId":"t1","prompt":[]}})").at("error").at("message"),
            Json("Invalid params: ACP session already has an active operation"));
  EXPECT_EQ(ask(R"({"id":3,"method":"session/set_mode","params":{"sessionId":"t1","modeId":"plan"}})").at("error").at("message"),
            Json("Invalid params: session has active work"));
  // Sent without an id, so there is no answer to check. Its effect is seen in the first prompt:
  // the interrupt publishes an interrupted turn, which gives the stop reason "cancelled".
  EXPECT_EQ(ask(R"({"method":"session/cancel","params":{"sessionId":"t1"}})"), Json());
  auto response = running.join_blocking();
  ASSERT_TRUE(response);
  EXPECT_EQ(to_json_string(*response->result), R"({"stopReason":"cancelled"})");
  // After the turn, the mode change goes through and is announced.
  EXPECT_EQ(ask(R"({"id":4,"method":"session/set_mode","params":{"sessionId":"t1","modeId":"plan"}})").at("result"),
            Json::object());
  EXPECT_EQ(editor_->sent().back(),
            R"({"sessionId":"t1","update":{"sessionUpdate":"current_mode_update","currentModeId":"plan"}})");
}

// Shows how an error from the app server is translated. Code -32000 becomes -32603 with message
// and data kept, while -32004 keeps its code. Data is left out when the app server sent none.
TEST_F(AcpPromptTest, AppServerErrorsReachTheEditor) {
  client_->on["turn/start"] = [](const Json&) {
    return Reply{std::nullopt, JsonRpcError{-32000, "thread busy", Json{{"why", 1}}}};
  };
  EXPECT_EQ(to_json_string(prompt().at("error")), R"({"code":-32603,"message":"thread busy","data":{"why":1}})");
  client_->on["turn/start"] = [](const Json&) { return Reply{std::nullopt, JsonRpcError{-32004, "later", std::nullopt}}; };
  EXPECT_EQ(to_json_string(prompt().at("error")), R"({"code":-32004,"message":"later"})");
  // Neither result nor error: the adapter must report this itself instead of treating it as an
  // empty success.
  client_->on["turn/start"] = [](const Json&) { return Reply{}; };
  EXPECT_EQ(to_json_string(prompt().at("error")),
            R"({"code":-32603,"message":"missing result","data":{"details":"missing result"}})");
  // A result of the wrong type, a string where an object with turnId is expected, is an internal
  // error and not an invalid request.
  client_->on["turn/start"] = [](const Json&) { return ScriptedClient::ok(Json("text")); };
  EXPECT_EQ(prompt().at("error").at("code"), Json(-32603));
  // Every app-server request carries its method name as id.
  for (const std::string& id : client_->ids) EXPECT_EQ(id.front(), '"') << id;
}

TEST_F(AcpPromptTest, DispatchMatchesMethodNamesExactly) {
  for (const char* method : {"Session/New", "session/new ", "initialize\u0020", "session/delete", "INITIALIZE"}) {
    Json request{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}};
    Json answer = ask(to_json_string(request));
    EXPECT_EQ(to_json_string(answer.at("error")), to_json_string(Json{{"code", -32601}, {"message", std::string("Method not found: ") + method}}));
  }
  // No id: nothing is answered, whatever happens.
  EXPECT_EQ(ask(R"({"method":"nope"})"), Json());
  // Even a cancel for an unknown session stays silent without an id.
  EXPECT_EQ(ask(R"({"method":"session/cancel","params":{"sessionId":"none"}})"), Json());
  // An id of null counts as present, so the same cancel is answered, with null as its id.
  // Cancelling an unknown session is no error.
  EXPECT_EQ(ask(R"({"id":null,"method":"session/cancel","params":{"sessionId":"none"}})"),
            parse_json(R"({"jsonrpc":"2.0","id":null,"result":{}})"));
  // No authentication service is installed in this test, so the method itself is unknown. With a
  // service, an unknown methodId gives an invalid-params error instead.
  EXPECT_EQ(ask(R"({"id":"x","method":"authenticate","params":{"methodId":"a"}})").at("error"),
            parse_json(R"({"code":-32601,"message":"Method not found: authenticate"})"));
  // Initializing again is allowed and gives the same answer, so it does not depend on earlier
  // calls.
  Json first = ask(R"({"id":1,"method":"initialize","params":{"protocolVersion":1}})");
  EXPECT_EQ(first, ask(R"({"id":1,"method":"initialize","params":{"protocolVersion":1}})"));
  // A record also reads from an array of its fields.
  EXPECT_EQ(first, ask(R"({"id":1,"method":"initialize","params":[1,null,null]})"));
  // Compared as text, so field order and empty objects are part of the check. A change to the
  // announced capabilities or to the agent version has to be made here as well.
  EXPECT_EQ(to_json_string(first.at("result")),
            R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true,)"
            R"("audio":false,"embeddedContext":false},"mcpCapabilities":{"http":true,"sse":false},)"
            R"("sessionCapabilities":{"list":{},"resume":{},"close":{}},"auth":{}},"authMethods":[],)"
            R"("agentInfo":{"name":"kelvo","title":"Kelvo","version":"0.9.0"}})");
}

// Bad input must be reported as the caller's mistake, -32602, and not as an internal error. The
// cases cover params that are not a record, params left out, a field of the wrong type, a mode
// that does not exist and a required field that is missing.
TEST_F(AcpPromptTest, ParamsOfTheWrongShapeAreInvalidParams) {
  const char* cases[] = {
      R"({"id":1,"method":"session/new","params":"x"})",
      R"({"id":1,"method":"session/new","params":5})",
      R"({"id":1,"method":"session/new","params":true})",
      R"({"id":1,"method":"session/new","params":{"cwd":5,"mcpServers":[]}})",
      R"({"id":1,"method":"session/new"})",
      R"({"id":1,"method":"session/prompt","params":{"sessionId":"t1","prompt":"hi"}})",
      R"({"id":1,"method":"session/set_mode","params":{"sessionId":"t1","modeId":"turbo"}})",
      R"({"id":1,"method":"initialize","params":{}})",
  };
  for (const char* line : cases) {
    Json error = ask(line).at("error");
    EXPECT_EQ(error.at("code"), Json(-32602)) << line;
    // rfind with position 0 tests for a prefix; the rest of the message differs between the cases.
    EXPECT_EQ(error.at("message").get_string().rfind("Invalid params: ", 0), 0u) << to_json_string(error);
    EXPECT_EQ(error.find("data"), nullptr) << line;
  }
  // None of the failed session/new requests left a session behind; t1 is the one from SetUp.
  EXPECT_EQ(adapter_->active_session_ids(), std::vector<std::string>{"t1"});
}

// The current value "p/m" is the provider and the model that thread/read reports, joined by a
// slash, and the label "M (p)" comes from model/list.
TEST_F(AcpPromptTest, ConfigurationOffersTheModesAndTheModels) {
  Json config = loop_.block_on(adapter_->session_configuration("t1"));
  // The last piece uses the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string too early.
  EXPECT_EQ(to_json_string(config),
            R"({"modes":{"currentModeId":"default","availableModes":[)"
            R"({"id":"default","name":"Default","description":"Ask before protected tools"},)"
            R"({"id":"accept_all","name":"Accept edits","description":"Approve coding tools automatically"},)"
            R"({"id":"plan","name":"Plan","description":"Read-only planning"},)"
            R"({"id":"bypass","name":"Full access","description":"Bypass built-in tool approvals"}]},)"
            R"("configOptions":[{"id":"model","name":"Model","category":"model","type":"select","currentValue":"p/m",)"
            R"x("options":[{"value":"p/m","name":"M (p)"}]}]})x");
  // With an empty model list the current model is still offered, under its value because no name
  // is known. This handler stays in place, so the later selection of "p/m" works only because of
  // that added entry.
  client_->on["model/list"] = [](const Json&) { return ScriptedClient::ok(parse_json(R"({"models":[]})")); };
  config = loop_.block_on(adapter_->session_configuration("t1"));
  EXPECT_EQ(to_json_string(config.at("configOptions")[std::size_t{0}].at("options")), R"([{"value":"p/m","name":"p/m"}])");

  // The mode is not a config option here, although it is part of the configuration; it is changed
  // through session/set_mode.
  EXPECT_EQ(ask(R"({"id":1,"method":"session/set_config_option","params":{"sessionId":"t1","configId":"mode","value":"p/m"}})")
                .at("error").at("message"),
            Json("Invalid params: unknown session config option"));
  // A value that is not among the offered options is refused before model/select is sent, which
  // has no handler yet at this point.
  EXPECT_EQ(ask(R"({"id":1,"method":"session/set_config_option","params":{"sessionId":"t1","configId":"model","value":"q/z"}})")
                .at("error").at("message"),
            Json("Invalid params: unknown model selection"));
  client_->on["model/select"] = [](const Json&) { return ScriptedClient::ok(Json::object()); };
  Json changed = ask(R"({"id":1,"method":"session/set_config_option","params":{"sessionId":"t1","configId":"model","value":"p/m"}})");
  EXPECT_EQ(changed.at("result").at("configOptions")[std::size_t{0}].at("id"), Json("model"));
  // The value is split again for the app server: "p/m" becomes provider "p" and model "m".
  EXPECT_EQ(client_->requests("model/select").back(),
            R"({"selection":{"type":"manual","provider":"p","model":"m"},"threadId":"t1"})");
  // The change is announced to the editor in addition to being returned in the answer.
  EXPECT_NE(editor_->sent().back().find(R"("sessionUpdate":"config_option_update")"), std::string::npos);
  EXPECT_EQ(ask(R"({"id":1,"method":"session/set_mode","params":{"sessionId":"zz","modeId":"plan"}})").at("error").at("message"),
            Json("Invalid params: session is not active"));
}

// After a close the session is unknown to the adapter, and the two later requests fail in
// different ways: a second close has its own code, -32002, while a prompt gets an invalid-params
// message.
TEST_F(AcpPromptTest, CloseUnloadsOnceAndForgetsTheSession) {
  EXPECT_EQ(ask(R"({"id":1,"method":"session/close","params":{"sessionId":"t1"}})").at("result"), Json::object());
  EXPECT_EQ(client_->requests("thread/unload"), std::vector<std::string>{R"({"threadId":"t1"})"});
  EXPECT_EQ(to_json_string(ask(R"({"id":1,"method":"session/close","params":{"sessionId":"t1"}})").at("error")),
            R"({"code":-32002,"message":"ACP session is not active: t1"})");
  EXPECT_EQ(ask(R"({"id":1,"method":"session/prompt","params":{"sessionId":"t1","prompt":[]}})").at("error").at("message"),
            Json("Invalid params: unknown ACP session \"t1\""));
  EXPECT_TRUE(adapter_->active_session_ids().empty());
}

TEST_F(AcpPromptTest, AuthenticationGuardsSessionRequests) {
  // The answer has three states: true, false, and empty for a check that fails itself. The throw
  // happens inside the coroutine, so it reaches the adapter when it awaits the result.
  struct Service final : AcpAuthentication {
    std::optional<bool> answer;
    std::vector<AcpAuthMethod> methods() const override { return {{"codex-login", "Sign in", std::nullopt}}; }
    kelvo_base::Task<bool> is_authenticated() override {
      if (!answer) throw kelvo_base::Error("store unreadable");
      co_return *answer;
    }
    kelvo_base::Task<void> authenticate(std::string) override { co_return; }
  };
  auto service = std::make_shared<Service>();
  // Installed after SetUp has opened t1, so that session was created without a check.
  adapter_->set_authentication(service);
  const char* new_session = R"({"id":1,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})";
  service->answer = false;
  // "Not signed in" and "could not find out" must stay apart: the first asks the user to
  // authenticate, the second reports the cause as an internal error.
  EXPECT_EQ(to_json_string(ask(new_session).at("error")), R"({"code":-32000,"message":"Authentication required"})");
  service->answer.reset();
  EXPECT_EQ(to_json_string(ask(new_session).at("error")),
            R"({"code":-32603,"message":"Authentication failed: store unreadable"})");
  EXPECT_EQ(ask(R"({"id":1,"method":"authenticate","params":{"methodId":"other"}})").at("error").at("message"),
            Json("Invalid params: unknown authentication method \"other\""));
  // The answer is still empty, so authenticate and the initialize below must work while the state
  // of the sign-in cannot be read. Otherwise the editor could never get past the failure.
  EXPECT_EQ(ask(R"({"id":1,"method":"authenticate","params":{"methodId":"codex-login"}})").at("result"), Json::object());
  // The description of the method is empty and is therefore left out, not sent as null.
  EXPECT_EQ(to_json_string(ask(R"({"id":1,"method":"initialize","params":{"protocolVersion":1}})").at("result").at("authMethods")),
            R"([{"id":"codex-login","name":"Sign in"}])");
}

}  // namespace
}  // namespace kelvo_app_server::acp
