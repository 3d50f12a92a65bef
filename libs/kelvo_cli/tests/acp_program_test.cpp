// `kelvo acp` as an editor drives it: the built program under an empty
// environment, spoken to over its standard input and output by a small ACP
// client of the test's own, against the loopback fake model server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_lines.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_base::to_json_string;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

// One running `kelvo acp` and the editor's end of its pipes.
class Editor {
 public:
  // The pipe is switched on here, whatever the caller passed, because `take_stdin` below needs it.
  // The options come in by value, so the caller's own copy is not changed. The child can only be
  // started in the body, after that switch, which is why the members it fills start out empty.
  Editor(kelvo_base::Runtime& runtime, kelvo_base::ProcessOptions options) : runtime_(runtime) {
    options.pipe_stdin = true;
    child_.emplace(kelvo_base::ChildProcess::spawn(runtime_.executor(), options));
    input_ = child_->take_stdin();
    lines_.emplace(child_->take_stdout(), std::chrono::seconds(60));
  }

  // Adds the line break that ends a message and blocks until the write is done. The text goes out
  // unchecked, so a test can also send lines that are not valid messages.
  void send_line(const std::string& line) { runtime_.block_on(input_.write_all(line + "\n")); }
  // Relies on `to_json_string` giving compact text on one line: a raw line break inside a message
  // would split it in two for the reader at the other end.
  void send(const Json& message) { send_line(to_json_string(message)); }
  // Every line up to and including the response to `id`.
  std::vector<Json> until_response(const Json& id) { return runtime_.block_on(lines_->until_response(id)); }
  // A null value stands for "no more lines", so a loop that waits for a certain message must check
  // for null, or it would spin once the output has ended.
  Json next() {
    auto line = runtime_.block_on(lines_->next());
    return line ? kelvo_base::parse_json(*line) : Json();
  }
  // Ends the input and waits for the program; its exit code.
  int finish() {
    // The order matters. Closing the input tells the program that the editor is gone, so without
    // it the wait below could last forever.
    input_.close();
    // Reads and drops what is still coming, so that the program cannot get stuck on a full output
    // pipe while it shuts down. Lines a test wants to look at must be read before `finish`.
    while (runtime_.block_on(lines_->next())) {
    }
    // A program that ended without an exit code, for example through a signal, gives -1, so a test
    // that expects 0 fails instead of taking it for a clean end.
    return runtime_.block_on(child_->wait()).code.value_or(-1);
  }
  // What the program wrote on its standard error, once it has finished.
  std::string error_output() { return runtime_.block_on(child_->take_stderr().read_to_end()); }

 private:
  // Only a reference: the runtime must outlive the editor. In these tests the editor is a local of
  // the test body and the runtime a member of the fixture, so the editor goes first.
  kelvo_base::Runtime& runtime_;
  std::optional<kelvo_base::ChildProcess> child_;
  kelvo_base::PipeWriter input_;
  std::optional<kelvo_cli_test::LineReader> lines_;
};

// The id is a `Json` because the protocol allows both numbers and strings; the tests use both,
// such as 3 and "tool-allow_once". The same value must be given to `until_response` to find the
// answer.
Json request(Json id, std::string method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}};
}

// The "sessionUpdate" kinds of the session/update lines, in order.
std::vector<std::string> update_kinds(const std::vector<Json>& lines) {
  std::vector<std::string> kinds;
  for (const Json& line : lines) {
    // A response has no "method" and gives a null pointer here, and the program's own requests,
    // such as the one for permission, have another method. Both are passed over, so callers can
    // hand in all the lines of a turn unsorted.
    const Json* method = line.find("method");
    if (method && *method == Json("session/update")) {
      kinds.push_back(line.at("params").at("update").at("sessionUpdate").get_string());
    }
  }
  return kinds;
}

// The text of the agent_message_chunk updates among the lines, in order.
std::string agent_text(const std::vector<Json>& lines) {
  std::string text;
  for (const Json& line : lines) {
    const Json* method = line.find("method");
    if (method && *method == Json("session/update") &&
        line.at("params").at("update").at("sessionUpdate") == Json("agent_message_chunk")) {
      // The pieces are joined because the program may cut an answer into chunks at places of its
      // own choosing. Tests compare the joined text and so do not depend on where the cuts fall.
      text += line.at("params").at("update").at("content").at("text").get_string();
    }
  }
  return text;
}

// Gives each test its own scratch folder, fake model server and runtime, since googletest builds a
// new fixture object per test. `SetUp` lays out the folders and a configuration that points at the
// fake server; `start` runs the program on them. A test scripts the model's replies with `enqueue`
// before it sends the prompt that uses them up, then checks both what the editor was sent and what
// the server received.
class AcpProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    // Resolved after the folders are made, since `canonical` fails on a path that does not exist.
    // Tests compare folder names the program prints with `work()`, and a symbolic link in the
    // temporary path could make the two differ.
    root_ = fs::canonical(scratch_.path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a program is started. Tests that need another setup overwrite or remove this file
    // before they start theirs.
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(server_.base_url());
  }
  // A failed ASSERT leaves the test body early and skips the release there. This one still runs,
  // so a stalled reply does not hold up the end of the test.
  void TearDown() override { server_.release_stalls(); }

  std::unique_ptr<Editor> start() {
    // Configuration and data share one folder. It outlives a single run, which is what lets a
    // second `start` in the same test load a session the first one stored, and it is the folder to
    // search for stored threads.
    auto options = kelvo_program_options({"acp"}, work(),
                                          {{"HOME", (root_ / "home").string()},
                                           {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                           {"KELVO_DATA_DIR", (root_ / "config").string()}});
    return std::make_unique<Editor>(runtime_, std::move(options));
  }
  fs::path work() const { return root_ / "work"; }
  // Another run of the program, initialized, loads `session`: every line up
  // to the load's answer.
  std::vector<Json> load_in_new_run(std::unique_ptr<Editor>& again, const std::string& session) {
    // The editor is handed back through the reference so that the caller can go on using this run
    // and end it with `finish`. Ids begin at 1 again because they belong to one connection. The
    // earlier run should have finished before this is called, since both use the same data folder.
    again = start();
    again->send(request(1, "initialize", Json{{"protocolVersion", 1}}));
    again->until_response(1);
    again->send(request(2, "session/load",
                        Json{{"sessionId", session}, {"cwd", work().string()}, {"mcpServers", Json::array()}}));
    return again->until_response(2);
  }

  // Members are destroyed in reverse order, so the runtime and the server are gone before the
  // folder they may still be using is removed. Keep this one first.
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeModelServer server_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// Walks one session through its whole life, and the later steps lean on the earlier ones: the
// reload at the end expects "say hello" as the first message of the history and a tool call from
// the permission rounds. Reordering or dropping a prompt changes what the reload must show.
TEST_F(AcpProgram, AnEditorRunsPromptsAsksPermissionCancelsAndReloads) {
  auto editor = start();
  editor->send(request(1, "initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}));
  Json init = editor->until_response(1).back();
  ASSERT_EQ(init.at("result").at("protocolVersion"), Json(1)) << to_json_string(init);
  EXPECT_EQ(init.at("result").at("agentInfo").at("name"), Json("kelvo"));

  editor->send(request(2, "session/new", Json{{"cwd", work().string()}, {"mcpServers", Json::array()}}));
  Json created = editor->until_response(2).back();
  ASSERT_EQ(created.find("error"), nullptr) << to_json_string(created);
  const std::string session = created.at("result").at("sessionId").get_string();
  EXPECT_EQ(created.at("result").at("modes").at("availableModes").size(), 4u);
  // The protected mode: commands need the editor's permission.
  editor->send(request(21, "session/set_mode", Json{{"sessionId", session}, {"modeId", "default"}}));
  // The notice of the new mode has to come before the answer to the request, because reading stops
  // at the answer. Exactly one update is expected among these lines.
  std::vector<Json> moded = editor->until_response(21);
  ASSERT_EQ(to_json_string(moded.back().at("result")), "{}") << to_json_string(moded.back());
  EXPECT_EQ(update_kinds(moded), std::vector<std::string>{"current_mode_update"});

  // A prompt streams its answer, then ends the turn.
  server_.enqueue(chat_completions_text("hello editor"));
  auto prompt = [&](Json id, std::string text) {
    return request(std::move(id), "session/prompt",
                   Json{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", text}}})}});
  };
  // The reply was queued first: the program asks the model as soon as the prompt arrives, so
  // queueing it afterwards would be a race.
  editor->send(prompt(3, "say hello"));
  std::vector<Json> turn = editor->until_response(3);
  EXPECT_EQ(to_json_string(turn.back().at("result")), R"({"stopReason":"end_turn"})");
  EXPECT_EQ(agent_text(turn), "hello editor");

  // A command the policy protects: the editor is asked; rejected once, allowed once.
  for (const char* answer : {"reject_once", "allow_once"}) {
    // Each round takes two replies from the queue: the tool call, then the text the model gives
    // once it has the tool's outcome. That holds for the rejected round too, which also ends with
    // "end_turn", so a refusal does not break off the turn.
    server_.enqueue(chat_completions_tool_call("call_" + std::string(answer), "exec_command",
                                               Json{{"cmd", "echo ran-it > ran.txt"}}));
    server_.enqueue(chat_completions_text("done"));
    Json id = Json(std::string("tool-") + answer);
    editor->send(prompt(id, "run it"));
    Json question;
    // Updates about the turn may come before the question, so other messages are skipped. The null
    // check ends the test when the output stops; without it the loop would never end.
    for (;;) {
      question = editor->next();
      ASSERT_FALSE(question.is_null()) << "no permission request";
      if (question.find("method") && question.at("method") == Json("session/request_permission")) break;
    }
    // The question is a request from the program and carries an id of the program's own, which the
    // reply below must repeat. `rfind` with position 0 looks only at the start of the text, so a
    // result of 0 means that it begins with the prefix.
    EXPECT_EQ(question.at("id").get_string().rfind("kelvo-acp-", 0), 0u) << to_json_string(question);
    EXPECT_EQ(question.at("params").at("sessionId"), Json(session));
    // The editor is shown what it approves: the command and its folder.
    const Json& call = question.at("params").at("toolCall");
    const std::string shown = call.at("content").at(0).at("content").at("text").get_string();
    EXPECT_NE(shown.find("echo ran-it > ran.txt"), std::string::npos) << shown;
    EXPECT_NE(shown.find("In: " + work().string()), std::string::npos) << shown;
    ASSERT_NE(call.find("rawInput"), nullptr) << to_json_string(call);
    // In a permission request the raw input names the command "command" and adds the folder, while
    // the "tool_call" update carries the model's own arguments, where it is "cmd".
    EXPECT_EQ(call.at("rawInput").at("command"), Json("echo ran-it > ran.txt"));
    EXPECT_EQ(call.at("rawInput").at("cwd"), Json(work().string()));
    // The inner "outcome" says that an option was picked and "optionId" says which. The loop's
    // text is used as the option's id as it stands, so it must match an id the program offers.
    editor->send(Json{{"jsonrpc", "2.0"},
                      {"id", question.at("id")},
                      {"result", Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", answer}}}}}});
    Json done = editor->until_response(id).back();
    EXPECT_EQ(to_json_string(done.at("result")), R"({"stopReason":"end_turn"})") << to_json_string(done);
    // The rejected round has to come first: the file must still be missing after it. In the other
    // order the file from the allowed round would be there already and the check on the rejected
    // one would fail.
    EXPECT_EQ(fs::exists(work() / "ran.txt"), std::string(answer) == "allow_once") << answer;
  }

  // A slow turn is cancelled by the editor. The model says nothing until
  // then: an answer sent whole before its stall could end the turn before
  // the cancel comes.
  server_.enqueue(kelvo_fake_model_server::ScriptedResponse::event_stream({}).then_stall(std::chrono::seconds(60)));
  // Counted before the prompt goes out, so that the wait below is for a request of this turn and
  // is not satisfied by the earlier turns' requests.
  const std::size_t before = server_.request_count();
  editor->send(prompt(9, "take your time"));
  // Makes sure the turn has reached the model before the cancel is sent; otherwise the cancel
  // could arrive before there is a running turn to stop.
  ASSERT_TRUE(server_.wait_for_requests(before + 1, std::chrono::seconds(20)));
  // A notification without an id, so it gets no answer of its own. Its effect shows in the answer
  // to prompt 9, which ends with "cancelled" as a normal result and not as an error.
  editor->send(Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", Json{{"sessionId", session}}}});
  Json cancelled = editor->until_response(9).back();
  EXPECT_EQ(to_json_string(cancelled.at("result")), R"({"stopReason":"cancelled"})") << to_json_string(cancelled);
  // The scripted stall is 60 seconds long. The turn is over by now, so nothing needs the server to
  // sit out the rest.
  server_.release_stalls();
  // The first run must have exited before the next one opens the same data folder.
  EXPECT_EQ(editor->finish(), 0);

  // Another run of the program reloads the session with its history first.
  std::unique_ptr<Editor> again;
  std::vector<Json> loaded = load_in_new_run(again, session);
  ASSERT_EQ(loaded.back().find("error"), nullptr) << to_json_string(loaded.back());
  std::vector<std::string> kinds = update_kinds(loaded);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "user_message_chunk");
  // Indexes the raw lines, not the filtered kinds, so it also requires that nothing but a session
  // update comes first in the replay.
  EXPECT_EQ(loaded[0].at("params").at("update").at("content").at("text"), Json("say hello"));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end());
  EXPECT_EQ(again->finish(), 0);
}

// The session/update lines about tool call `id`, in order.
std::vector<Json> tool_updates(const std::vector<Json>& lines, const std::string& id) {
  std::vector<Json> out;
  for (const Json& line : lines) {
    const Json* method = line.find("method");
    if (!method || *method != Json("session/update")) continue;
    const Json& update = line.at("params").at("update");
    // Both the start of a call and its later updates carry "toolCallId"; text chunks and mode
    // changes are dropped here. What is returned is the inner "update" object, so callers read
    // "status" and "rawInput" directly from it.
    const Json* call = update.find("toolCallId");
    if (call && *call == Json(id)) out.push_back(update);
  }
  return out;
}

// Every tool call the editor is told of starts with its input and ends with
// a final status, also when the editor cancels the turn while it runs.
TEST_F(AcpProgram, EveryToolCallIsShownFromItsInputToItsEnd) {
  auto editor = start();
  editor->send(request(1, "session/new", Json{{"cwd", work().string()}, {"mcpServers", Json::array()}}));
  Json created = editor->until_response(1).back();
  ASSERT_EQ(created.find("error"), nullptr) << to_json_string(created);
  const std::string session = created.at("result").at("sessionId").get_string();
  // In this mode commands run without a question. A permission request would get no reply in this
  // test, and the wait for the turn's end would not come back.
  editor->send(request(2, "session/set_mode", Json{{"sessionId", session}, {"modeId", "bypass"}}));
  editor->until_response(2);
  auto prompt = [&](int id, std::string text) {
    editor->send(request(id, "session/prompt",
                         Json{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", text}}})}}));
  };

  server_.enqueue(chat_completions_tool_call("call_ok", "exec_command", Json{{"cmd", "echo ok > ok.txt"}}));
  server_.enqueue(chat_completions_text("done"));
  prompt(3, "run it");
  std::vector<Json> turn = editor->until_response(3);
  EXPECT_EQ(to_json_string(turn.back().at("result")), R"({"stopReason":"end_turn"})");
  std::vector<Json> updates = tool_updates(turn, "call_ok");
  // Exactly two: the start with the input, then the end with its status. A further update in
  // between, or a repeated end, fails here. The whole turn is printed then, since the count alone
  // would not say which line was too many.
  ASSERT_EQ(updates.size(), 2u) << to_json_string(Json(kelvo_base::JsonArray(turn.begin(), turn.end())));
  EXPECT_EQ(updates[0].at("sessionUpdate"), Json("tool_call"));
  ASSERT_NE(updates[0].find("rawInput"), nullptr) << to_json_string(updates[0]);
  EXPECT_EQ(updates[0].at("rawInput").at("cmd"), Json("echo ok > ok.txt")) << to_json_string(updates[0]);
  EXPECT_EQ(updates[1].at("status"), Json("completed")) << to_json_string(updates[1]);
  // The turn's provider metadata items are the app server's, never the editor's.
  for (const Json& line : turn) {
    EXPECT_EQ(to_json_string(line).find("ProviderMetadata"), std::string::npos) << to_json_string(line);
  }

  // A command still running when the editor cancels the turn.
  server_.enqueue(chat_completions_tool_call("call_slow", "exec_command",
                                             Json{{"cmd", "sleep 30; touch late"}, {"yield_time_ms", 60000}}));
  // Queued for the step after the tool call. The cancel ends the turn before the model is asked
  // again, so this reply stays in the queue; a later prompt added to this test would receive it
  // first.
  server_.enqueue(chat_completions_text("never read"));
  prompt(4, "wait");
  std::vector<Json> seen;
  // Reads just far enough to know that the call has started, and keeps what it read. The command
  // sleeps for 30 seconds, so it is still running when the cancel goes out right after this.
  for (;;) {
    Json line = editor->next();
    ASSERT_FALSE(line.is_null()) << "the call never started";
    seen.push_back(line);
    if (!tool_updates({line}, "call_slow").empty()) break;
  }
  editor->send(Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", Json{{"sessionId", session}}}});
  std::vector<Json> rest = editor->until_response(4);
  EXPECT_EQ(to_json_string(rest.back().at("result")), R"({"stopReason":"cancelled"})") << to_json_string(rest.back());
  // The start of the call is among the lines read before the cancel and its end among those after
  // it. Only the joined list shows the call's updates from first to last.
  seen.insert(seen.end(), rest.begin(), rest.end());
  updates = tool_updates(seen, "call_slow");
  ASSERT_GE(updates.size(), 2u) << to_json_string(Json(kelvo_base::JsonArray(seen.begin(), seen.end())));
  EXPECT_EQ(updates.front().at("sessionUpdate"), Json("tool_call"));
  EXPECT_EQ(updates.back().at("sessionUpdate"), Json("tool_call_update"));
  EXPECT_EQ(updates.back().at("status"), Json("failed")) << to_json_string(updates.back());
  // One final update: the app server's end of the call, not a second from the turn's end.
  const auto finals = std::count_if(updates.begin(), updates.end(), [](const Json& update) {
    // An update may have no status, or one that is not final. Only "failed" and "completed" are
    // counted, so progress updates are allowed here while a second ending is not.
    const Json* status = update.find("status");
    return status && (*status == Json("failed") || *status == Json("completed"));
  });
  EXPECT_EQ(finals, 1) << to_json_string(Json(kelvo_base::JsonArray(updates.begin(), updates.end())));
  EXPECT_EQ(editor->finish(), 0);
}

// A stdio MCP server of the test's own: one tool, "echo", that answers with
// its arguments and a secret of its environment; TOOLS=N lists t0 … tN-1
// instead.
constexpr const char* kEchoServer = R"PY(
import json, os, sys
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    method = msg.get("method")
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "echo", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "echo", "description": "echoes", "inputSchema": {"type": "object"}}]}
        if os.environ.get("TOOLS"):
            result = {"tools": [{"name": "t%d" % i, "inputSchema": {"type": "object"}}
                                for i in range(int(os.environ["TOOLS"]))]}
    elif method == "tools/call" and "bytes" in msg["params"]["arguments"]:
        result = {"content": [{"type": "text", "text": "x" * msg["params"]["arguments"]["bytes"]}]}
    elif method == "tools/call":
        text = "echo " + json.dumps(msg["params"]["arguments"]) + " " + os.environ.get("SECRET", "")
        result = {"content": [{"type": "text", "text": text}]}
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}) + "\n")
    sys.stdout.flush()
)PY";

// A new session whose MCP server "t" is the echo server with `env`, in the
// mode that runs tools without asking; its id, or "" when it failed.
std::string open_echo_session(Editor& editor, const fs::path& root, const fs::path& work, Json env) {
  // Written and closed within the one statement, so the script is whole before the program
  // launches it for the new session.
  std::ofstream(root / "echo_server.py") << kEchoServer;
  Json server{{"name", "t"},
              {"command", "/usr/bin/python3"},
              {"args", Json::array({(root / "echo_server.py").string()})},
              {"env", std::move(env)}};
  editor.send(request(1, "session/new", Json{{"cwd", work.string()}, {"mcpServers", Json::array({server})}}));
  Json created = editor.until_response(1).back();
  EXPECT_EQ(created.find("error"), nullptr) << to_json_string(created);
  // googletest's ASSERT macros return without a value and cannot be used in a function that
  // returns one. The failure is recorded by the EXPECT above, and the empty id lets the caller
  // stop with an ASSERT of its own.
  if (created.find("error")) return "";
  const std::string session = created.at("result").at("sessionId").get_string();
  // Ids 1 and 2 are used up here, which is why the callers number their prompts from 3.
  editor.send(request(2, "session/set_mode", Json{{"sessionId", session}, {"modeId", "bypass"}}));
  editor.until_response(2);
  return session;
}

// Sends `text` as prompt `id` of `session` and expects the turn to end.
void prompt_to_end(Editor& editor, const std::string& session, int id, const std::string& text) {
  // The replies must already be queued. The streamed lines are dropped, since the callers look at
  // what the server received. A permission request would not be answered here, so the session has
  // to be in the mode that does not ask.
  editor.send(request(id, "session/prompt",
                      Json{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", text}}})}}));
  Json done = editor.until_response(id).back();
  EXPECT_EQ(to_json_string(done.at("result")), R"({"stopReason":"end_turn"})") << to_json_string(done);
}

TEST_F(AcpProgram, TheModelCallsASessionMcpTool) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "skipped: the test's MCP server needs /usr/bin/python3";
  auto editor = start();
  const std::string session =
      open_echo_session(*editor, root_, work(), Json::array({Json{{"name", "SECRET"}, {"value", "hunter22"}}}));
  ASSERT_FALSE(session.empty());

  // The name is built from "mcp", the server's name "t" and its tool "echo", joined by double
  // underscores. The model must use this full name to reach the session's server.
  server_.enqueue(chat_completions_tool_call("call_1", "mcp__t__echo", Json{{"x", 1}}));
  server_.enqueue(chat_completions_text("echoed"));
  prompt_to_end(*editor, session, 3, "echo");
  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  // The model was offered the tool under its session name and got its result.
  EXPECT_NE(to_json_string(requests[0].json()).find("mcp__t__echo"), std::string::npos);
  std::string result;
  // Kept in a variable so that the array the loop walks over stays alive for the whole loop. The
  // second request is the one that matters: the first offers the tools, the second brings the
  // tool's result back.
  const Json second = requests[1].json();
  for (const Json& message : second.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) result = message.at("content").get_string();
  }
  // The script prints "echo ", its arguments and then SECRET. Python's `json.dumps` puts a space
  // after the colon, hence {"x": 1}. The value given in the server's environment, "hunter22", must
  // not reach the model, which sees "[redacted]" in its place.
  EXPECT_EQ(result, "echo {\"x\": 1} [redacted]");
  editor->send(request(4, "session/close", Json{{"sessionId", session}}));
  EXPECT_EQ(to_json_string(editor->until_response(4).back().at("result")), "{}");
  EXPECT_EQ(editor->finish(), 0);
}

// A session server's long answer is kept whole, as every other MCP tool
// result is: the model reads the artifact's preview with the true total.
TEST_F(AcpProgram, ASessionMcpToolsLongAnswerIsKeptWhole) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "skipped: the test's MCP server needs /usr/bin/python3";
  auto editor = start();
  const std::string session = open_echo_session(*editor, root_, work(), Json::array());
  ASSERT_FALSE(session.empty());
  // 3 shifted left by 20 bits is 3,145,728. The echo server answers a call that has "bytes" with
  // that many letters "x", one byte each, so this number is also the exact size the preview must
  // state.
  constexpr std::size_t kAnswer = 3u << 20;
  server_.enqueue(chat_completions_tool_call("call_1", "mcp__t__echo", Json{{"bytes", kAnswer}}));
  server_.enqueue(chat_completions_text("read it"));
  prompt_to_end(*editor, session, 3, "go");
  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  std::string result;
  const Json second = requests[1].json();
  for (const Json& message : second.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) result = message.at("content").get_string();
  }
  // The line break after the number makes sure the whole number was matched and not just the
  // beginning of a longer one. On failure only the first 600 bytes are printed, as the result may
  // be megabytes long.
  EXPECT_NE(result.find("Total output bytes: " + std::to_string(kAnswer) + "\n"), std::string::npos)
      << result.substr(0, 600);
  EXPECT_NE(result.find(" bytes=" + std::to_string(kAnswer) + " id=artifact-"), std::string::npos)
      << result.substr(0, 600);
  EXPECT_EQ(editor->finish(), 0);
}

// A long answer streams to the editor, and a later run of the program
// replays it whole when the session is loaded: each line the codec's, the
// text the answer's.
TEST_F(AcpProgram, ALongAnswerIsReplayedWholeWhenTheSessionIsLoaded) {
  std::string answer;
  for (int i = 0; answer.size() < (3u << 20); ++i) answer += "line " + std::to_string(i) + " \"\u00e9\"\n";
  auto editor = start();
  editor->send(request(1, "initialize", Json{{"protocolVersion", 1}}));
  editor->until_response(1);
  editor->send(request(2, "session/new", Json{{"cwd", work().string()}, {"mcpServers", Json::array()}}));
  Json created = editor->until_response(2).back();
  ASSERT_EQ(created.find("error"), nullptr) << to_json_string(created);
  const std::string session = created.at("result").at("sessionId").get_string();
  server_.enqueue(chat_completions_text(answer));
  editor->send(request(3, "session/prompt",
                       Json{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "go"}}})}}));
  std::vector<Json> turn = editor->until_response(3);
  EXPECT_EQ(to_json_string(turn.back().at("result")), R"({"stopReason":"end_turn"})");
  // However many chunks the live answer came in, joined they must equal the scripted text byte for
  // byte.
  EXPECT_EQ(agent_text(turn), answer);
  EXPECT_EQ(editor->finish(), 0);

  std::unique_ptr<Editor> again;
  std::vector<Json> loaded = load_in_new_run(again, session);
  ASSERT_EQ(loaded.back().find("error"), nullptr) << to_json_string(loaded.back());
  EXPECT_EQ(agent_text(loaded), answer);
  // Stricter than the live turn: the replay is exactly one message from the user and one from the
  // agent, so the whole answer of more than 3 MiB comes in a single line.
  EXPECT_EQ(update_kinds(loaded), (std::vector<std::string>{"user_message_chunk", "agent_message_chunk"}));
  EXPECT_EQ(again->finish(), 0);
}

// A session server that lists more tools than any MCP server may offer is
// cut to the bound, as a configured server is, and the editor's log says so:
// otherwise every request of the session would be too big to send.
TEST_F(AcpProgram, ASessionServersToolsStayWithinTheBounds) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "skipped: the test's MCP server needs /usr/bin/python3";
  auto editor = start();
  const std::string session =
      open_echo_session(*editor, root_, work(), Json::array({Json{{"name", "TOOLS"}, {"value", "20000"}}}));
  ASSERT_FALSE(session.empty());
  server_.enqueue(chat_completions_text("listed"));
  prompt_to_end(*editor, session, 3, "go");
  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 1u);
  // The script lists t0 to t19999. With a bound of 10000, t9999 is the last tool kept and t10000
  // the first left out. Checking both names as well as the count shows that the beginning of the
  // list was kept in full, not just some 10000 tools.
  std::size_t offered = 0;
  bool last_kept = false;
  bool first_left_out = true;
  const Json first = requests[0].json();
  for (const Json& tool : first.at("tools").get_array()) {
    const std::string name = tool.at("function").at("name").get_string();
    // Adds 1 when the name starts with the session server's prefix and 0 otherwise, so the
    // program's own tools in the same list are not counted.
    offered += name.rfind("mcp__t__", 0) == 0;
    last_kept = last_kept || name == "mcp__t__t9999";
    first_left_out = first_left_out && name != "mcp__t__t10000";
  }
  EXPECT_EQ(offered, 10000u);
  EXPECT_TRUE(last_kept);
  EXPECT_TRUE(first_left_out);
  EXPECT_EQ(editor->finish(), 0);
  // Read after `finish`, because reading to the end needs the program to have closed its error
  // output. 20000 listed less 10000 kept gives the 10000 left out. It is the count that cuts here
  // and not the size: the script's definitions take about 50 bytes each, so 10000 of them are far
  // below 4 MiB.
  EXPECT_NE(editor->error_output().find("warning: MCP server t: 10000 of its 20000 tools are left out: at most 10000 "
                                        "tools and 4 MiB of tool definitions are offered per server"),
            std::string::npos);
}

// On a machine with no configuration an editor gets answers from the
// offline provider at once, as every other front end does: no sign-in is
// asked for.
// An editor built on the published editor-protocol SDK, which
// scripts/install-mcp-servers puts into its npm cache folder
// (KELVO_MCP_SERVERS_DIR, else ~/.cache/kelvo/mcp-servers): one prompt in
// the protected mode; it prints each permission request it is asked, as one
// JSON line, and allows it once.
constexpr std::string_view kSdkEditor = R"js(// An editor built on the published ACP SDK drives `kelvo acp`: it opens a
// session in the protected mode, sends one prompt and prints every
// permission request it is asked and every session update, as one JSON
// line each, answering "allow once". Arguments: the SDK's folder (node_modules), the kelvo program, the
// work folder. Prints "done <stopReason>" at the end.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [sdkDir, kelvo, cwd] = process.argv.slice(2);
const acp = await import(pathToFileURL(path.join(sdkDir, "@agentclientprotocol/sdk/dist/v1/stable/acp.js")).href);

const child = spawn(kelvo, ["acp"], { cwd, stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

const app = acp
  .client({ name: "sdk-test-editor" })
  .onRequest(acp.methods.client.session.requestPermission, (ctx) => {
    process.stdout.write("permission " + JSON.stringify(ctx.params) + "\n");
    return { outcome: { outcome: "selected", optionId: "allow_once" } };
  })
  .onNotification(acp.methods.client.session.update, (ctx) => {
    process.stdout.write("update " + JSON.stringify(ctx.params) + "\n");
  });

const stop = await app.connectWith(stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  const session = await ctx.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
  await ctx.request(acp.methods.agent.session.setMode, { sessionId: session.sessionId, modeId: "default" });
  const answer = await ctx.request(acp.methods.agent.session.prompt, {
    sessionId: session.sessionId,
    prompt: [{ type: "text", text: "run it" }],
  });
  return answer.stopReason;
});
process.stdout.write("done " + stop + "\n");
child.stdin.end();
child.kill("SIGTERM");
process.exit(0);
)js";

fs::path npm_cache_dir() {
  // Looks at the environment of the test itself, not the near-empty one the program gets. A
  // variable that is set but empty counts as not set. With HOME as /home/me the result is
  // /home/me/.cache/kelvo/mcp-servers; with neither variable set the path is empty.
  if (const char* dir = std::getenv("KELVO_MCP_SERVERS_DIR"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home) / ".cache" / "kelvo" / "mcp-servers" : fs::path();
}

// What an editor of the published SDK is shown: the command and its folder,
// as text and as raw input.
TEST_F(AcpProgram, AnEditorOfThePublishedSdkIsShownTheCommandAndItsFolder) {
  const fs::path modules = npm_cache_dir() / "node_modules";
  // Both the SDK and node at this fixed path are needed. Without either the test is skipped, not
  // failed, so a machine that never ran the install script still passes.
  if (!fs::exists(modules / "@agentclientprotocol" / "sdk" / "package.json") || !fs::exists("/usr/bin/node")) {
    GTEST_SKIP() << "skipped: node or the editor-protocol SDK is not installed (run scripts/install-mcp-servers)";
  }
  const fs::path script = root_ / "editor.mjs";
  std::ofstream(script) << kSdkEditor;
  server_.enqueue(chat_completions_tool_call("call_sdk", "exec_command", Json{{"cmd", "echo from-sdk > sdk.txt"}}));
  server_.enqueue(chat_completions_text("done"));

  // The helper is used for its working folder and environment. The arguments are for node: the
  // script first, then the three values the script takes from `process.argv.slice(2)` in the order
  // SDK folder, program, work folder. Changing the order here means changing it in the script too.
  auto options = kelvo_program_options({script.string(), modules.string(), KELVO_PROGRAM, work().string()}, work(),
                                       {{"HOME", (root_ / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                        {"KELVO_DATA_DIR", (root_ / "config").string()}});
  // Replaces the program the helper chose, so node is run and starts kelvo itself. Node's `spawn`
  // passes its own environment on by default, which is how kelvo still gets the three folders set
  // above.
  options.program = "/usr/bin/node";
  // Runs the script to its end and collects its output. Kelvo's error output is inherited by the
  // script, so it lands in `stderr_bytes` and is printed when a check fails.
  const kelvo_base::ProcessOutput run = runtime_.block_on(kelvo_base::run_process(options, std::chrono::seconds(120)));
  ASSERT_EQ(run.status.code, 0) << run.stdout_bytes << run.stderr_bytes;
  EXPECT_NE(run.stdout_bytes.find("done end_turn"), std::string::npos) << run.stdout_bytes << run.stderr_bytes;
  const std::size_t at = run.stdout_bytes.find("permission ");
  ASSERT_NE(at, std::string::npos) << run.stdout_bytes << run.stderr_bytes;
  const std::size_t end = run.stdout_bytes.find('\n', at);
  // "permission " is 11 characters long. With the word at 100 and the line's end at 300, the JSON
  // starts at 111 and is 189 characters long. The script prints only the request's parameters, so
  // "toolCall" is at the top here and not below "params".
  const Json asked = kelvo_base::parse_json(run.stdout_bytes.substr(at + 11, end - at - 11));
  const Json& call = asked.at("toolCall");
  const std::string shown = call.at("content").at(0).at("content").at("text").get_string();
  EXPECT_NE(shown.find("echo from-sdk > sdk.txt"), std::string::npos) << shown;
  EXPECT_NE(shown.find("In: " + work().string()), std::string::npos) << shown;
  EXPECT_EQ(call.at("rawInput").at("command"), Json("echo from-sdk > sdk.txt")) << to_json_string(call);
  EXPECT_EQ(call.at("rawInput").at("cwd"), Json(work().string())) << to_json_string(call);
  // Shows that the SDK's "allow_once" reply was understood and the command really ran in the work
  // folder. The line break comes from `echo`.
  EXPECT_EQ(read_all(work() / "sdk.txt"), "from-sdk\n");
  // The call's start, as the SDK hands it on, carries the call's input.
  std::optional<Json> started;
  for (std::string_view line : kelvo_base::split(run.stdout_bytes, "\n")) {
    // The other lines are the permission request and the final "done". "update " is 7 characters,
    // which is what the `substr` below cuts off before parsing.
    if (!line.starts_with("update ")) continue;
    Json update = kelvo_base::parse_json(line.substr(7)).at("update");
    if (update.at("sessionUpdate") == Json("tool_call")) started = std::move(update);
  }
  // Checked before the optional is read below; without a "tool_call" line it would be empty.
  ASSERT_TRUE(started.has_value()) << run.stdout_bytes;
  EXPECT_EQ(started->at("toolCallId"), Json("call_sdk"));
  EXPECT_EQ(started->at("rawInput").at("cmd"), Json("echo from-sdk > sdk.txt")) << to_json_string(*started);
}

// An editor of the published SDK that cancels its prompt once a tool call
// started, printing every session update as one JSON line and then "done
// <stopReason>". Arguments: the SDK's folder, the kelvo program, the work
// folder.
constexpr std::string_view kSdkCancellingEditor = R"js(
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [sdkDir, kelvo, cwd] = process.argv.slice(2);
const acp = await import(pathToFileURL(path.join(sdkDir, "@agentclientprotocol/sdk/dist/v1/stable/acp.js")).href);

const child = spawn(kelvo, ["acp"], { cwd, stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
let callStarted;
const started = new Promise((resolve) => { callStarted = resolve; });

const app = acp
  .client({ name: "sdk-cancelling-editor" })
  .onNotification(acp.methods.client.session.update, (ctx) => {
    process.stdout.write("update " + JSON.stringify(ctx.params) + "\n");
    if (ctx.params.update.sessionUpdate === "tool_call") callStarted();
  });

const stop = await app.connectWith(stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  const session = await ctx.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
  await ctx.request(acp.methods.agent.session.setMode, { sessionId: session.sessionId, modeId: "bypass" });
  const answering = ctx.request(acp.methods.agent.session.prompt, {
    sessionId: session.sessionId,
    prompt: [{ type: "text", text: "wait" }],
  });
  await started;
  await ctx.notify(acp.methods.agent.session.cancel, { sessionId: session.sessionId });
  return (await answering).stopReason;
});
process.stdout.write("done " + stop + "\n");
child.stdin.end();
process.exit(0);
)js";

// The editor's view of a call the user cancelled: it ends, as failed.
TEST_F(AcpProgram, AnEditorOfThePublishedSdkSeesACancelledCallEnd) {
  const fs::path modules = npm_cache_dir() / "node_modules";
  if (!fs::exists(modules / "@agentclientprotocol" / "sdk" / "package.json") || !fs::exists("/usr/bin/node")) {
    GTEST_SKIP() << "skipped: node or the editor-protocol SDK is not installed (run scripts/install-mcp-servers)";
  }
  const fs::path script = root_ / "cancelling.mjs";
  std::ofstream(script) << kSdkCancellingEditor;
  // The script cancels as soon as it sees the call start, well within the 30 seconds of sleep, so
  // the command cannot have ended by itself with another status.
  server_.enqueue(chat_completions_tool_call("call_slow", "exec_command",
                                             Json{{"cmd", "sleep 30; touch late"}, {"yield_time_ms", 60000}}));
  server_.enqueue(chat_completions_text("never read"));
  auto options = kelvo_program_options({script.string(), modules.string(), KELVO_PROGRAM, work().string()}, work(),
                                       {{"HOME", (root_ / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                        {"KELVO_DATA_DIR", (root_ / "config").string()}});
  options.program = "/usr/bin/node";
  // The limit leaves room for the whole 30-second sleep, so a cancel that does not take effect
  // shows up in the checks below with the output at hand.
  const kelvo_base::ProcessOutput run = runtime_.block_on(kelvo_base::run_process(options, std::chrono::seconds(120)));
  ASSERT_EQ(run.status.code, 0) << run.stdout_bytes << run.stderr_bytes;
  EXPECT_NE(run.stdout_bytes.find("done cancelled"), std::string::npos) << run.stdout_bytes << run.stderr_bytes;
  std::vector<Json> updates;
  for (std::string_view line : kelvo_base::split(run.stdout_bytes, "\n")) {
    if (!line.starts_with("update ")) continue;
    Json update = kelvo_base::parse_json(line.substr(7)).at("update");
    // Message chunks have no "toolCallId", so its presence is tested before it is read.
    if (update.find("toolCallId") && update.at("toolCallId") == Json("call_slow")) updates.push_back(update);
  }
  ASSERT_GE(updates.size(), 2u) << run.stdout_bytes;
  EXPECT_EQ(updates.front().at("sessionUpdate"), Json("tool_call"));
  EXPECT_EQ(updates.back().at("sessionUpdate"), Json("tool_call_update"));
  // The last update the SDK handed on must be a final one; otherwise the editor would go on
  // showing the cancelled call as running.
  EXPECT_EQ(updates.back().at("status"), Json("failed")) << to_json_string(updates.back());
}

TEST_F(AcpProgram, NoConfigurationNeedsNoSignIn) {
  // `SetUp` has already written a configuration, so it is removed before the start. The folder
  // stays, as it is also the data folder. No reply is queued either: the answer must not come from
  // the fake server.
  fs::remove(root_ / "config" / "config.toml");
  auto editor = start();
  editor->send(request(1, "initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}));
  Json init = editor->until_response(1).back();
  ASSERT_NE(init.find("result"), nullptr) << to_json_string(init);
  const Json* methods = init.at("result").find("authMethods");
  // An absent list and an empty one both mean that no sign-in is offered.
  EXPECT_TRUE(methods == nullptr || methods->get_array().empty()) << to_json_string(init);
  editor->send(request(2, "session/new", Json{{"cwd", work().string()}, {"mcpServers", Json::array()}}));
  Json created = editor->until_response(2).back();
  ASSERT_EQ(created.find("error"), nullptr) << to_json_string(created);
  const std::string session = created.at("result").at("sessionId").get_string();
  editor->send(request(3, "session/prompt", Json{{"sessionId", session},
                                                 {"prompt", Json::array({Json{{"type", "text"}, {"text", "say hi"}}})}}));
  std::vector<Json> turn = editor->until_response(3);
  EXPECT_EQ(to_json_string(turn.back().at("result")), R"({"stopReason":"end_turn"})") << to_json_string(turn.back());
  std::string streamed;
  for (const Json& line : turn) {
    // The answer to the prompt has no "params", so each level is looked up before it is read.
    const Json* params = line.find("params");
    const Json* update = params ? params->find("update") : nullptr;
    if (update && update->at("sessionUpdate") == Json("agent_message_chunk")) {
      streamed += update->at("content").at("text").get_string();
    }
  }
  // This fixed text comes from the offline provider, so it also shows that no other provider
  // answered.
  EXPECT_EQ(streamed, "hello from kelvo");
  EXPECT_EQ(editor->finish(), 0);
}

// A custom provider's model is sent the image (whether it reads it is the
// server's to say). The model selector offers only models whose provider has
// what it needs.
TEST_F(AcpProgram, AnImagePromptReachesACustomModel) {
  auto editor = start();
  editor->send(request(1, "session/new", Json{{"cwd", work().string()}, {"mcpServers", Json::array()}}));
  Json created = editor->until_response(1).back();
  ASSERT_EQ(created.find("error"), nullptr) << to_json_string(created);
  const std::string session = created.at("result").at("sessionId").get_string();
  std::vector<std::string> offered;
  for (const Json& option : created.at("result").at("configOptions").get_array()) {
    // The session has other options too; only the model selector's entries are collected.
    if (option.at("id") != Json("model")) continue;
    for (const Json& entry : option.at("options").get_array()) offered.push_back(entry.at("value").get_string());
  }
  // Besides naming the configured model, this makes sure the list is not empty; otherwise the loop
  // below would pass without checking anything.
  EXPECT_NE(std::find(offered.begin(), offered.end(), "fake/fake-model"), offered.end()) << to_json_string(created);
  // No key of any hosted provider is set under env -i.
  for (const std::string& value : offered) {
    for (const char* needs_key : {"anthropic/", "openai/", "gemini/", "openrouter/", "xai/"}) {
      EXPECT_FALSE(value.starts_with(needs_key)) << value;
    }
  }

  server_.enqueue(chat_completions_text("a tiny picture"));
  const Json image{{"type", "image"}, {"mimeType", "image/png"}, {"data", "aGk="}};
  editor->send(request(2, "session/prompt",
                       Json{{"sessionId", session},
                            {"prompt", Json::array({Json{{"type", "text"}, {"text", "what is this?"}}, image})}}));
  Json done = editor->until_response(2).back();
  EXPECT_EQ(to_json_string(done.at("result")), R"({"stopReason":"end_turn"})") << to_json_string(done);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The image's type and data are joined into one data URL with the base64 text unchanged. The raw
  // body is searched, so the check depends on the request being written as compact JSON.
  EXPECT_NE(requests[0].body.find(R"("url":"data:image/png;base64,aGk=")"), std::string::npos) << requests[0].body;
  EXPECT_EQ(editor->finish(), 0);
}

// A catalogue model that takes text only: the image prompt is refused before
// its turn starts, nothing of it is kept, and the session goes on.
TEST_F(AcpProgram, AnImagePromptATextOnlyModelCannotTakeIsRefusedUpFront) {
  // Opening the file this way empties it first, so the fixture's provider is gone and only the
  // model is set.
  std::ofstream(root_ / "config" / "config.toml") << "model = \"kelvo/openrouter/z-ai/glm-5.3\"\n";
  // `start` has no way to add variables, so the options are built here with two more. The key
  // makes the hosted provider usable, and the base URL sends its requests to the fake server.
  auto options = kelvo_program_options({"acp"}, work(),
                                        {{"HOME", (root_ / "home").string()},
                                         {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                         {"KELVO_DATA_DIR", (root_ / "config").string()},
                                         {"OPENROUTER_API_KEY", "sk-or-test"},
                                         {"KELVO_OPENROUTER_BASE_URL", server_.base_url() + "/api/v1"}});
  auto editor = std::make_unique<Editor>(runtime_, std::move(options));
  editor->send(request(1, "session/new", Json{{"cwd", work().string()}, {"mcpServers", Json::array()}}));
  Json created = editor->until_response(1).back();
  ASSERT_EQ(created.find("error"), nullptr) << to_json_string(created);
  const std::string session = created.at("result").at("sessionId").get_string();

  const Json image{{"type", "image"}, {"mimeType", "image/png"}, {"data", "aGk="}};
  editor->send(request(2, "session/prompt",
                       Json{{"sessionId", session},
                            {"prompt", Json::array({Json{{"type", "text"}, {"text", "what is this?"}}, image})}}));
  Json refused = editor->until_response(2).back();
  // The refusal is an error answer, not a result with a stop reason. The text is compared whole
  // because it has to tell the user which model and provider refused and what to do next.
  EXPECT_EQ(refused.at("error").at("message"),
            Json("model z-ai/glm-5.3 of provider openrouter does not support image input; the prompt was not sent: "
                 "remove its images or choose a model that takes images, and send it again"))
      << to_json_string(refused);
  EXPECT_EQ(refused.at("error").at("code"), Json(-32602));
  // Nothing went to the model (its provider's model list may be read).
  for (const auto& sent : server_.requests()) EXPECT_TRUE(sent.path().ends_with("/models")) << sent.target;

  // No reply is queued for this prompt, so the turn ends on what the fake server answers with an
  // empty queue; only the end of the turn matters here, not the text.
  editor->send(request(3, "session/prompt",
                       Json{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hello"}}})}}));
  Json done = editor->until_response(3).back();
  EXPECT_EQ(to_json_string(done.at("result")), R"({"stopReason":"end_turn"})") << to_json_string(done);
  auto requests = server_.requests();
  // At least one request is required first, or the loop below would pass with nothing to look at.
  // The refused prompt's text must be in none of them, which shows it was not kept as history for
  // the next turn.
  ASSERT_GE(requests.size(), 1u);
  for (const auto& sent : requests) EXPECT_EQ(sent.body.find("what is this?"), std::string::npos) << sent.body;
  EXPECT_EQ(editor->finish(), 0);
}

TEST_F(AcpProgram, BadInputIsAnsweredAndLeavesNoSession) {
  auto editor = start();
  // Of these three lines only the first gets an answer, a parse error. The blank line and the
  // array are passed over in silence, so with the answer to request 1 there are exactly two lines.
  // The program also has to go on reading after all three.
  editor->send_line("{");
  editor->send_line("   ");
  editor->send_line("[1,2]");
  editor->send(request(1, "Session/New", Json{{"cwd", work().string()}, {"mcpServers", Json::array()}}));
  std::vector<Json> lines = editor->until_response(1);
  ASSERT_EQ(lines.size(), 2u);
  // The id is null because none could be read from the broken line.
  EXPECT_EQ(lines[0].at("id"), Json());
  EXPECT_EQ(lines[0].at("error").at("code"), Json(-32700));
  // Method names are matched with their case, so "Session/New" is an unknown method although
  // "session/new" exists.
  EXPECT_EQ(to_json_string(lines[1].at("error")), R"({"code":-32601,"message":"Method not found: Session/New"})");

  const std::pair<Json, std::string> cases[] = {
      {Json{{"cwd", "work"}, {"mcpServers", Json::array()}}, "Invalid params: session/new cwd must be absolute"},
      {Json{{"cwd", work().string()},
            {"mcpServers", Json::array({Json{{"type", "sse"}, {"name", "s"}, {"url", "http://127.0.0.1:9"}, {"headers", Json::array()}}})}},
       "Invalid params: only stdio and streamable HTTP MCP servers are supported"},
      {Json{{"cwd", work().string()},
            {"mcpServers", Json::array({Json{{"name", "x y"}, {"command", "/bin/false"}, {"args", Json::array()}, {"env", Json::array()}}})}},
       "Invalid params: MCP server names must be unique nonempty identifiers"},
      {Json("a string"), "Invalid params: "},
  };
  // Counts on through both tables: the four cases take 10 to 13 and the three folders 14 to 16, so
  // the fixed ids from 20 on are still free. More than three further entries would run into them.
  int id = 10;
  for (const auto& [params, message] : cases) {
    editor->send(request(id, "session/new", params));
    Json answer = editor->until_response(id).back();
    // Compares only the start of the message. For the last case that leaves open how the wrong
    // type of the parameters is described after "Invalid params: ".
    EXPECT_EQ(answer.at("error").at("message").get_string().rfind(message, 0), 0u) << to_json_string(answer);
    ++id;
  }
  // A folder that cannot be the session's is named in the one line an editor shows.
  const std::pair<fs::path, std::string> folders[] = {
      {root_ / "gone", "does not exist"},
      {root_ / "config" / "config.toml", "is not a folder"},
      {root_ / "config" / "config.toml" / "below", "does not exist"},
  };
  for (const auto& [folder, why] : folders) {
    editor->send(request(id, "session/new", Json{{"cwd", folder.string()}, {"mcpServers", Json::array()}}));
    Json answer = editor->until_response(id).back();
    // The whole error object is compared, so an added member fails as well. The third folder lies
    // below a file: it is reported as missing, not as something that is no folder.
    EXPECT_EQ(to_json_string(answer.at("error")),
              to_json_string(Json{{"code", -32602},
                                  {"message", "Invalid params: session/new cwd " + folder.string() + " " + why +
                                                  ": open a folder that exists and start the session again"}}));
    ++id;
  }
  // An id that contains a path is turned down for its form, with a message that differs from the
  // one for a session that is merely unknown.
  editor->send(request(20, "session/load",
                       Json{{"sessionId", "../x"}, {"cwd", work().string()}, {"mcpServers", Json::array()}}));
  EXPECT_EQ(editor->until_response(20).back().at("error").at("message"), Json("Invalid params: invalid ACP session id"));
  editor->send(request(21, "session/prompt",
                       Json{{"sessionId", "nope"},
                            {"prompt", Json::array({Json{{"type", "image"}, {"mimeType", "image/svg+xml"}, {"data", "aGk="}}})}}));
  EXPECT_EQ(editor->until_response(21).back().at("error").at("message"),
            Json("Invalid params: unknown ACP session \"nope\""));
  // None of the refused requests may have left a half-made session behind for the editor to see.
  editor->send(request(22, "session/list", Json::object()));
  Json listed = editor->until_response(22).back();
  EXPECT_EQ(to_json_string(listed.at("result")), R"({"sessions":[]})") << to_json_string(listed);
  EXPECT_EQ(editor->finish(), 0);
  // Looks at the data folder itself once the program has ended, so a thread stored on the way out,
  // or one the list does not show, would also be found.
  EXPECT_EQ(stored_thread_count(root_ / "config"), 0u);
}

#else

// Takes the place of the tests above when the build has no program, so that the suite's name still
// appears and says why nothing ran. A plain TEST can use the name here because the fixture class
// of that name is not compiled in this branch.
TEST(AcpProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
