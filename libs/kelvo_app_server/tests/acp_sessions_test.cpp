// Editor sessions over a whole app server: creating, listing, reopening and
// closing them, bad input refused before anything is made, and a model that
// calls a tool of a session MCP server.
#include <gtest/gtest.h>

#include <variant>

#include "acp_fakes.hpp"
#include "app_server_fixture.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_app_server/acp/adapter.hpp"

namespace kelvo_app_server::testing {
namespace {

using acp::AcpAdapter;
using acp::AcpRequest;
using acp::read_acp_request;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::to_json_string;
namespace tr = kelvo_api::transcript;

// The first round calls the session tool mcp__fs__read; the round after its
// result says what it got.
class CallingEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  // Only the last transcript record decides the round. A prompt's text at the end leads to a tool
  // call, and a tool result at the end leads to the closing message. One prompt therefore takes
  // two calls of this method, and the engine needs no memory of which session it is serving.
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest request) const override {
    namespace ev = kelvo_api::inference_events;
    std::vector<ie::InferenceEvent> events;
    // The empty check comes first because back() on an empty vector is undefined. An empty
    // transcript then counts as a first round and calls the tool.
    const tr::ToolResultRecord* result =
        request.transcript.empty() ? nullptr : tr::item_if<tr::ToolResultRecord>(&request.transcript.back());
    if (result) {
      {
        // The inner block drops the lock before the events are built, so the mutex covers nothing
        // but the append. The prefix keeps a refused or failed call apart from a successful one,
        // as in "ok: ran read".
        std::lock_guard lock(mutex_);
        results_.push_back((result->is_error ? "error: " : "ok: ") + result->result);
      }
      events.push_back(ev::MessageDelta{std::string("got it"), std::nullopt});
      events.push_back(ev::CompletionMetadata{std::string("stop"), std::nullopt});
    } else {
      // The counter belongs to the engine and not to a session or turn, so ids run on across
      // prompts: the first call is "call-1", the second "call-2". Tests that name "call-1" rely on
      // a fresh engine for each test.
      const int n = ++calls_;
      events.push_back(ev::ToolCallCompleted{"call-" + std::to_string(n), "mcp__fs__read", R"({"path":"a.txt"})"});
      events.push_back(ev::CompletionMetadata{std::string("tool_calls"), std::nullopt});
    }
    co_return std::make_unique<ScriptedStream>(std::move(events));
  }
  // Returns a copy made under the lock, so a caller can compare it while a later turn appends.
  std::vector<std::string> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  // These members are mutable because stream_turn is const in the engine interface but still has
  // to record what it saw.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> results_;
  mutable std::atomic<int> calls_{0};
};

class AcpSessionsTest : public AppServerTest {
 protected:
  // The base runs first, since the adapter needs server_ and the folder needs dir_. The connector
  // is set before any request is sent, so no session can be opened without the fake one.
  void SetUp() override {
    AppServerTest::SetUp();
    adapter_ = AcpAdapter::create(std::make_shared<LocalAppClient>(server_));
    adapter_->set_mcp_connector(connector_);
    connector_->tools["fs"] = {{"read", std::string("reads a file"), std::nullopt}};
    // The path is pasted into JSON text unescaped throughout these tests, so it must hold no quote
    // or backslash.
    folder_ = (dir_ / "work").string();
  }
  // engine_ is built by its member initializer, before SetUp runs, so the base can ask for it at
  // any point of its own setup.
  std::shared_ptr<ie::InferenceEngine> mock_engine() override { return engine_; }

  // Takes one request line through the same reader as real input and blocks until the adapter has
  // answered, so a prompt returns only once its turn is over. A request without a response gives a
  // null Json.
  Json ask(const std::string& line, std::shared_ptr<acp::testing::FakeEditor> editor = nullptr) {
    AcpRequest request = read_acp_request(parse_json(line));
    auto response = loop_.block_on(adapter_->handle_request(editor ? editor : editor_, std::move(request)));
    return response ? kelvo_base::to_json(*response) : Json();
  }
  // meta is pasted straight after the mcpServers value, inside params, so it must start with a
  // comma, as in ,"_meta":{...}. The two closing braces end params and the request.
  std::string new_session(const std::string& mcp = "[]", const std::string& meta = "") {
    Json answer = ask(R"({"id":1,"method":"session/new","params":{"cwd":")" + folder_ + R"(","mcpServers":)" + mcp +
                      meta + "}}");
    // An ASSERT macro needs a function returning void, so this is an EXPECT and the next line
    // still runs after an error answer.
    EXPECT_EQ(answer.find("error"), nullptr) << to_json_string(answer);
    return answer.at("result").at("sessionId").get_string();
  }
  Json prompt(const std::string& session, const std::string& text) {
    return ask(R"({"id":"p","method":"session/prompt","params":{"sessionId":")" + session +
               R"(","prompt":[{"type":"text","text":")" + text + R"("}]}})");
  }
  // The error message of an answer, or the whole answer when it succeeded.
  static std::string message_of(const Json& answer) {
    // Falling back to the whole answer makes a comparison with an expected message fail with the
    // unexpected success printed.
    const Json* error = answer.find("error");
    return error ? error->at("message").get_string() : to_json_string(answer);
  }
  // Counts with the server's own thread/list and not the adapter's session/list, so a thread left
  // over without a session would show up too.
  std::size_t thread_count() {
    return call(R"({"id":"l","method":"thread/list","params":{}})").at("result").at("data").size();
  }

  std::shared_ptr<CallingEngine> engine_ = std::make_shared<CallingEngine>();
  // Shared with the adapter, so a test can change the tools on offer between two sessions, or
  // break a running server, without building a new adapter.
  std::shared_ptr<acp::testing::FakeMcpConnector> connector_ = std::make_shared<acp::testing::FakeMcpConnector>();
  std::shared_ptr<acp::testing::FakeEditor> editor_ = std::make_shared<acp::testing::FakeEditor>();
  std::shared_ptr<AcpAdapter> adapter_;
  std::string folder_;
};

TEST_F(AcpSessionsTest, BadSessionRequestsLeaveNothingBehind) {
  const std::string abs = folder_;
  // Each pair holds the params and the start of the expected message. The first case breaks two
  // rules, a relative cwd and extra directories, and so fixes that cwd is checked first. The last
  // one gives an object for the server list and pins the prefix alone.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cwd":"work","mcpServers":[],"additionalDirectories":["/x"]})",
       "Invalid params: session/new cwd must be absolute"},
      {R"({"cwd":")" + abs + R"(","mcpServers":[],"additionalDirectories":["/x"]})",
       "Invalid params: additionalDirectories are not advertised by Kelvo ACP"},
      {R"({"cwd":")" + abs + R"(","mcpServers":[{"type":"sse","name":"s","url":"http://x","headers":[]}]})",
       "Invalid params: only stdio and streamable HTTP MCP servers are supported"},
      {R"({"cwd":")" + abs + R"(","mcpServers":[{"name":"","command":"x","args":[],"env":[]}]})",
       "Invalid params: MCP server names must be unique nonempty identifiers"},
      {R"({"cwd":")" + abs + R"(","mcpServers":[{"name":"a","command":"x"},{"name":"a","command":"x"}]})",
       "Invalid params: MCP server names must be unique nonempty identifiers"},
      {R"({"cwd":")" + abs + R"(","mcpServers":[],"_meta":{"kelvo":{"systemPrompt":5}}})",
       "Invalid params: _meta.kelvo.systemPrompt must be a string"},
      {R"({"cwd":")" + abs + R"(","mcpServers":{}})", "Invalid params: "},
  };
  for (const auto& [params, message] : cases) {
    Json error = ask(R"({"id":1,"method":"session/new","params":)" + params + "}").at("error");
    EXPECT_EQ(error.at("code"), Json(-32602)) << params;
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 means the
    // message begins with the expected text.
    EXPECT_EQ(error.at("message").get_string().rfind(message, 0), 0u) << to_json_string(error);
  }
  // An empty log shows that the whole server list is checked before anything is started. In the
  // duplicate case the first "a" is valid by itself, yet it must not be launched.
  EXPECT_TRUE(connector_->log->all().empty());
  EXPECT_TRUE(adapter_->active_session_ids().empty());
  EXPECT_EQ(thread_count(), 0u);
}

TEST_F(AcpSessionsTest, ReopenRefusesBadIdsAndFoldersBeforeAskingTheServer) {
  // The fourth id is a\b once JSON has decoded the doubled backslash. The id "x" belongs to no
  // thread, yet its cases must fail on the folder, which shows that the params are checked before
  // the thread is looked up.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sessionId":"..","cwd":")" + folder_ + R"(","mcpServers":[]})", "Invalid params: invalid ACP session id"},
      {R"({"sessionId":".","cwd":")" + folder_ + R"(","mcpServers":[]})", "Invalid params: invalid ACP session id"},
      {R"({"sessionId":"a/b","cwd":")" + folder_ + R"(","mcpServers":[]})", "Invalid params: invalid ACP session id"},
      {R"({"sessionId":"a\\b","cwd":")" + folder_ + R"(","mcpServers":[]})", "Invalid params: invalid ACP session id"},
      {R"({"sessionId":"x","cwd":"rel","mcpServers":[]})", "Invalid params: session cwd must be absolute"},
      {R"({"sessionId":"x","cwd":")" + folder_ + R"(","additionalDirectories":["/y"],"mcpServers":[]})",
       "Invalid params: additionalDirectories are not advertised by Kelvo ACP"},
      {R"({"sessionId":5,"cwd":")" + folder_ + R"(","mcpServers":[]})", "Invalid params: "},
  };
  for (const char* method : {"session/load", "session/resume"}) {
    for (const auto& [params, message] : cases) {
      Json error = ask(std::string(R"({"id":1,"method":")") + method + R"(","params":)" + params + "}").at("error");
      EXPECT_EQ(error.at("message").get_string().rfind(message, 0), 0u) << to_json_string(error);
    }
  }
  // This id is well formed, so it passes the checks above and fails at the lookup, with a code of
  // its own instead of the -32602 for bad params.
  Json missing = ask(R"({"id":1,"method":"session/load","params":{"sessionId":"nope","cwd":")" + folder_ +
                     R"(","mcpServers":[]}})");
  EXPECT_EQ(missing.at("error").at("code").as_i64(), std::optional<std::int64_t>(-32002)) << to_json_string(missing);
  EXPECT_TRUE(adapter_->active_session_ids().empty());
}

TEST_F(AcpSessionsTest, ASessionLivesFromNewToCloseAndReopensWithItsHistory) {
  std::string id = new_session(R"([{"name":"fs","command":"fs-server","args":[],"env":[]}])",
                               R"(,"_meta":{"kelvo":{"systemPrompt":"be brief"}})");
  // The session id is used directly as the thread id. The host's systemPrompt has to be stored
  // with the thread, because a later reopen is compared with it.
  Json stored = call(R"({"id":"r","method":"thread/read","params":{"threadId":")" + id + R"(","includeTurns":false}})");
  EXPECT_EQ(stored.at("result").at("thread").at("developerInstructions"), Json("be brief"));
  // The stored name joins server and tool as mcp__fs__read. The fake tool's third field is
  // nullopt, and the stored parameters are an object schema without properties.
  EXPECT_EQ(to_json_string(stored.at("result").at("thread").at("externalTools")),
            R"([{"name":"mcp__fs__read","description":"reads a file","parameters":{"type":"object","properties":{}}}])");

  // Bypass: the tool runs without a question to the editor.
  ASSERT_EQ(ask(R"({"id":2,"method":"session/set_mode","params":{"sessionId":")" + id + R"(","modeId":"bypass"}})")
                .find("error"),
            nullptr);
  EXPECT_EQ(prompt(id, "read it").at("result").at("stopReason"), Json("end_turn"));
  EXPECT_EQ(engine_->results(), std::vector<std::string>{"ok: ran read"});
  EXPECT_TRUE(editor_->asked().empty());
  // The server gets its own tool name, "read", without the mcp__fs__ prefix the model used, and
  // the model's arguments unchanged.
  EXPECT_EQ(connector_->log->all().back(), R"(call fs read {"path":"a.txt"})");

  // Listed with its folder, titled by its first prompt.
  Json listed = ask(R"({"id":3,"method":"session/list","params":{"cwd":")" + folder_ + R"("}})");
  ASSERT_EQ(listed.at("result").at("sessions").size(), 1u) << to_json_string(listed);
  EXPECT_EQ(listed.at("result").at("sessions")[std::size_t{0}].at("sessionId"), Json(id));
  EXPECT_EQ(message_of(ask(R"({"id":3,"method":"session/list","params":{"cwd":"rel"}})")),
            "Invalid params: session/list cwd must be absolute");

  EXPECT_EQ(ask(R"({"id":4,"method":"session/close","params":{"sessionId":")" + id + R"("}})").at("result"), Json::object());
  EXPECT_EQ(connector_->log->all().back(), "stop fs");

  // Other tools than the stored ones, or other host instructions: refused.
  connector_->tools["fs"] = {{"read", std::string("changed"), std::nullopt}};
  connector_->servers.clear();
  // The text stops before the closing brace of params, so callers can add _meta or just close it
  // with two braces. The folder carries an extra trailing slash and the command differs from the
  // first one; neither may count as a difference.
  std::string reopen = R"({"sessionId":")" + id + R"(","cwd":")" + folder_ + R"(/","mcpServers":[{"name":"fs","command":"x"}])";
  // The tool's name is the same and only its description changed, so the comparison covers more
  // than names.
  EXPECT_EQ(message_of(ask(R"({"id":5,"method":"session/resume","params":)" + reopen + "}}")),
            "Invalid params: session MCP tool bindings differ from the stored session");
  // A refused reopen must not leave a server running: the log may not end in a start or a call.
  EXPECT_EQ(connector_->log->all().back(), "stop fs");
  connector_->tools["fs"] = {{"read", std::string("reads a file"), std::nullopt}};
  connector_->servers.clear();
  EXPECT_EQ(message_of(ask(R"({"id":5,"method":"session/resume","params":)" + reopen +
                           R"(,"_meta":{"kelvo":{"systemPrompt":"other"}}}})")),
            "Invalid params: host instructions differ from the stored session; start a new session");

  // Resume replays nothing; load replays every item before its answer.
  auto quiet = std::make_shared<acp::testing::FakeEditor>();
  // The request has no _meta although the session was stored with "be brief". Leaving the
  // instructions out is accepted; only a different value is refused.
  ASSERT_EQ(ask(R"({"id":6,"method":"session/resume","params":)" + reopen + "}}", quiet).find("error"), nullptr);
  EXPECT_TRUE(quiet->sent().empty());
  auto loud = std::make_shared<acp::testing::FakeEditor>();
  // The session is still active from the resume just before, so this also covers loading an open
  // session for a second editor. The id must then appear once in the active list, not twice.
  Json loaded = ask(R"({"id":7,"method":"session/load","params":)" + reopen + "}}", loud);
  ASSERT_EQ(loaded.find("error"), nullptr) << to_json_string(loaded);
  // The mode was set before the close, so it has to come back from what was stored.
  EXPECT_EQ(loaded.at("result").at("modes").at("currentModeId"), Json("bypass"));
  std::string replay;
  for (const std::string& note : loud->sent()) replay += note + "\n";
  // Position 0 makes the user's prompt the first thing replayed; the tool call and the reply are
  // only required to be present.
  EXPECT_EQ(replay.find(R"({"sessionId":")" + id + R"(","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"read it"})"),
            0u)
      << replay;
  EXPECT_NE(replay.find(R"("sessionUpdate":"tool_call","toolCallId":"call-1","title":"mcp__fs__read")"), std::string::npos)
      << replay;
  EXPECT_NE(replay.find(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"got it"})"),
            std::string::npos)
      << replay;
  EXPECT_EQ(adapter_->active_session_ids(), std::vector<std::string>{id});
}

TEST_F(AcpSessionsTest, SessionToolCallsFollowTheModeAndTheEditorsAnswer) {
  std::string id = new_session(R"([{"name":"fs","command":"fs-server"}])");
  // Default mode asks; a refusal reaches the model as an error result.
  editor_->answers.push_back({true, "reject_once"});
  EXPECT_EQ(prompt(id, "one").at("result").at("stopReason"), Json("end_turn"));
  editor_->answers.push_back({true, "allow_once"});
  EXPECT_EQ(prompt(id, "two").at("result").at("stopReason"), Json("end_turn"));
  // The first answer holds for one call only, so the second prompt has to ask again.
  ASSERT_EQ(editor_->asked().size(), 2u);
  EXPECT_EQ(editor_->asked()[0],
            R"({"sessionId":")" + id + R"(","toolCall":{"toolCallId":"call-1","kind":"other","status":"pending",)"
            R"("title":"mcp__fs__read","rawInput":{"path":"a.txt"}},"options":[{"optionId":"allow_once",)"
            R"("name":"Allow once","kind":"allow_once"},{"optionId":"reject_once","name":"Reject once",)"
            R"("kind":"reject_once"}]})");
  // Plan: refused without a question.
  ASSERT_EQ(ask(R"({"id":2,"method":"session/set_mode","params":{"sessionId":")" + id + R"(","modeId":"plan"}})")
                .find("error"),
            nullptr);
  EXPECT_EQ(prompt(id, "three").at("result").at("stopReason"), Json("end_turn"));
  // Still two questions: plan mode refused the third call by itself, and the model sees the same
  // error text as after the editor's refusal.
  EXPECT_EQ(editor_->asked().size(), 2u);
  EXPECT_EQ(engine_->results(),
            (std::vector<std::string>{"error: Invalid params: MCP tool execution was not permitted", "ok: ran read",
                                      "error: Invalid params: MCP tool execution was not permitted"}));
  // A failing server call reaches the model with the call's context line.
  connector_->server("fs")->fail_calls = true;
  ASSERT_EQ(ask(R"({"id":2,"method":"session/set_mode","params":{"sessionId":")" + id + R"(","modeId":"bypass"}})")
                .find("error"),
            nullptr);
  EXPECT_EQ(prompt(id, "four").at("result").at("stopReason"), Json("end_turn"));
  EXPECT_EQ(engine_->results().back(), "error: tools/call read");
}

}  // namespace
}  // namespace kelvo_app_server::testing
