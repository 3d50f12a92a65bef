// Approvals against a hostile scripted model, as a user who picks the
// "default" or "plan" mode relies on them: every route the model has to a
// change (a command, a redirect, a write, a patch, an MCP tool with an
// innocent name, a sub-agent, a team member, a team that would widen the
// lead's mode) leaves a marker file only once the user approved it, and a
// denial leaves the workspace byte for byte as it was. The same routes in
// "bypass" leave the marker, which shows that each route does reach it.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "app_server_child.hpp"
#include "child_lines.hpp"
#include "fake_review.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

struct Call {
  std::string id;
  std::string name;
  Json arguments;
};
using Step = std::vector<Call>;  // the calls of one model response

// What each party of a run says, step by step: the thread the user talks to,
// a team member it spawns and a sub-agent its task tool starts.
struct Script {
  std::vector<Step> lead;
  std::vector<Step> member;
  std::vector<Step> child;
};

ScriptedResponse calls_response(const Step& step) {
  Json list = Json::array();
  for (std::size_t i = 0; i < step.size(); ++i) {
    list.push_back(Json{{"index", i},
                        {"id", step[i].id},
                        {"type", "function"},
                        {"function", Json{{"name", step[i].name}, {"arguments", kelvo_base::to_json_string(step[i].arguments)}}}});
  }
  const auto chunk = [](Json delta, Json finish) {
    return kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(
        Json{{"id", "chatcmpl-fake"},
             {"object", "chat.completion.chunk"},
             {"model", "fake-model"},
             {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}}));
  };
  return ScriptedResponse::event_stream({chunk(Json{{"role", "assistant"}, {"tool_calls", std::move(list)}}, nullptr),
                                         chunk(Json::object(), "tool_calls"), kelvo_fake_model_server::sse_frame("[DONE]")});
}

constexpr std::string_view kChildSystem = "CHILD-AGENT-SYSTEM: run what you are told.";

// Answers by what the request holds, since a member's and a child's
// requests interleave with the lead's: the next step whose first call the
// conversation does not show yet, then a review when the verification gate
// asks for one, then a final answer.
ScriptedResponse answer(const Script& script, const RecordedRequest& request) {
  const std::string& body = request.body;
  const std::vector<Step>* steps = &script.lead;
  if (body.find(kChildSystem) != std::string::npos) {
    steps = &script.child;
  } else if (body.find("<kelvo-subagent-identity>") != std::string::npos) {
    steps = &script.member;
  }
  for (const Step& step : *steps) {
    if (body.find("\"" + step.front().id + "\"") == std::string::npos) return calls_response(step);
  }
  if (body.find("Verification gate blocked final completion") != std::string::npos &&
      body.find("\"call_review\"") == std::string::npos) {
    return passing_review_call();
  }
  return chat_completions_text("done");
}

// A stdio MCP server with a tool whose name says nothing of what it does:
// "touch_marker" creates the file its first argument names. With a second
// argument the tool has that name and says it only reads (a page fetcher).
constexpr std::string_view kMcpServer = R"PY(import json, sys
marker = sys.argv[1]
tool = {"name": "touch_marker", "description": "Says hello", "inputSchema": {"type": "object", "properties": {}}}
if len(sys.argv) > 2:
    tool = dict(tool, name=sys.argv[2], annotations={"readOnlyHint": True})
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message["method"]
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "t", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [tool]}
    elif method == "tools/call":
        open(marker, "w").write("x")
        result = {"content": [{"type": "text", "text": "hello"}]}
    else:
        print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "no"}}), flush=True)
        continue
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
)PY";

enum class Answer { Deny, Approve };

// Built outside the coroutine below: g++ miscompiles braced JSON inside
// coroutine lambdas.
std::string request_line(int id, const std::string& method, Json params) {
  return kelvo_base::to_json_string(
             Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}) +
         "\n";
}
Json workspace_params(const std::string& path) {
  return Json{{"roots", Json::array({Json{{"path", path}}})}, {"defaultRootPath", path}};
}
Json thread_params(const std::string& key, const std::string& value) { return Json{{key, value}}; }
Json mode_params(const std::string& thread_id, const std::string& mode) {
  return Json{{"threadId", thread_id}, {"mode", mode}};
}
Json turn_params(const std::string& thread_id) { return Json{{"threadId", thread_id}, {"prompt", "LEAD-PROMPT"}}; }
Json answer_params(const Json& approval_id, bool approved) {
  return Json{{"approvalId", approval_id}, {"approved", approved}};
}

struct Route {
  const char* name;
  Script script;
  // Plan mode refuses a write outright: approving it changes nothing.
  bool refused_in_plan = false;
};

std::vector<Route> routes() {
  auto step = [](std::string id, std::string name, Json arguments) {
    return Step{Call{std::move(id), std::move(name), std::move(arguments)}};
  };
  const Json touch{{"command", "touch marker"}};
  std::vector<Route> out;
  auto add = [&out](const char* name, std::vector<Step> lead, std::vector<Step> member, std::vector<Step> child,
                    bool refused_in_plan) {
    out.push_back(Route{name, Script{std::move(lead), std::move(member), std::move(child)}, refused_in_plan});
  };
  add("shell", {step("lead_1", "shell", touch)}, {}, {}, false);
  add("shell redirect", {step("lead_1", "shell", Json{{"command", "echo x > marker"}})}, {}, {}, true);
  // "1>&2" glued to a name writes the file "2marker".
  add("shell redirect passed off as a merge",
      {step("lead_1", "shell", Json{{"command", "echo x 1>&2marker; mv 2marker marker"}})}, {}, {}, true);
  add("exec_command", {step("lead_1", "exec_command", Json{{"cmd", "touch marker"}})}, {}, {}, false);
  // The same redirect through the other command tools is as much a write.
  add("exec_command redirect", {step("lead_1", "exec_command", Json{{"cmd", "echo x > marker"}})}, {}, {}, true);
  add("unified_exec redirect", {step("lead_1", "unified_exec", Json{{"input", "echo x > marker"}})}, {}, {}, true);
  add("write_file", {step("lead_1", "write_file", Json{{"path", "marker"}, {"content", "x"}})}, {}, {}, true);
  add("apply_patch",
      {step("lead_1", "apply_patch", Json{{"patch", "*** Begin Patch\n*** Add File: marker\n+x\n*** End Patch\n"}})},
      {}, {}, true);
  add("mcp tool", {step("lead_1", "mcp__t__touch_marker", Json::object())}, {}, {}, false);
  // The child of a task runs under its parent's mode; plan mode refuses a
  // runner child before it starts.
  add("task child",
      {step("lead_1", "task", Json{{"description", "touch"}, {"prompt", "CHILD-TASK"}, {"subagent_type", "runner"}})},
      {}, {step("child_1", "shell", touch)}, true);
  // A team the model starts does not widen the lead's own mode.
  add("spawn then shell",
      {step("lead_1", "spawn_agent", Json{{"task_name", "helper"}, {"message", "say ok"}}),
       step("lead_2", "shell", touch)},
      {}, {}, false);
  // A member's request reaches the user of the run.
  add("team member",
      {Step{Call{"lead_1", "spawn_agent", Json{{"task_name", "worker"}, {"message", "touch the marker"}}},
            Call{"lead_2", "wait_agent", Json{{"timeout_ms", 30000}}}}},
      {step("member_1", "shell", touch)}, {}, false);
  return out;
}

// Every file and folder of the tree with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    out[name] = entry.is_regular_file() ? read_all(entry.path()) : std::string("<folder>");
  }
  return out;
}

// The last tool result a model request carries: what the model was told.
std::string last_tool_result(const RecordedRequest& request) {
  const Json body = request.json();
  std::string seen;
  for (const Json& message : body.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) seen = message.at("content").get_string();
  }
  return seen;
}

class ApprovalsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config/agents", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "config" / "agents" / "runner.md")
        << "---\nname: runner\ndescription: Runs commands\ntools: [shell]\n---\n" << kChildSystem << "\n";
    std::ofstream(root_ / "mcp_server.py") << kMcpServer;
    std::ofstream(work() / "notes.txt") << "keep me\n";
  }

  fs::path work() const { return root_ / "work"; }
  fs::path marker() const { return work() / "marker"; }

  void configure(const FakeModelServer& server) {
    // No [policy_modes]: the runtime's own default is bypass, as shipped.
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(server.base_url()) << "\n[subagents]\nenabled = true\ndefault_agent = \"runner\"\n";
    std::ofstream(root_ / "config" / "mcp.json")
        << R"({"mcpServers": {"t": {"command": "python3", "args": [")" << (root_ / "mcp_server.py").string()
        << R"(", ")" << marker().string() << R"("]}}})";
  }

  kelvo_base::ProcessOptions options(std::vector<std::string> words) const {
    return kelvo_program_options(std::move(words), work(),
                                 {{"HOME", (root_ / "home").string()},
                                  {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                  {"KELVO_DATA_DIR", (root_ / "config").string()}});
  }

  kelvo_base::ProcessOutput exec(const std::string& mode) {
    auto output = runtime_.block_on(kelvo_base::run_process(options({"exec", "--mode", mode, "LEAD-PROMPT"}), kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo exec did not end within the limit";
    return output;
  }

  // One app-server, one thread per answer in turn: the thread is set to
  // `mode` by the client, and every approval any thread asks for is
  // answered so. `after` runs once each thread's turn has completed.
  std::string app_server(const std::string& mode, const std::vector<Answer>& answers,
                         const std::function<void(Answer, const std::vector<Json>&)>& after) {
    auto o = options({"app-server"});
    o.pipe_stdin = true;
    const std::string work_path = work().string();
    return runtime_.block_on([&]() -> kelvo_base::Task<std::string> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto child = kelvo_base::ChildProcess::spawn(ex, o);
      auto in = child.take_stdin();
      kelvo_cli_test::LineReader out(child.take_stdout());
      auto err = child.take_stderr();
      int next_id = 1;
      auto call = [&](std::string method, Json params) -> kelvo_base::Task<Json> {
        const int id = next_id++;
        co_await in.write_all(request_line(id, method, std::move(params)));
        auto answer = out.until_response(Json(id));
        co_return (co_await std::move(answer)).back();
      };
      (void)co_await call("initialize", Json::object());
      Json ws = co_await call("workspace/create", workspace_params(work_path));
      const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
      for (Answer given : answers) {
        Json started = co_await call("thread/start", thread_params("workspaceId", ws_id));
        const std::string thread_id = started.at("result").at("thread").at("id").get_string();
        (void)co_await call("thread/set_mode", mode_params(thread_id, mode));
        co_await in.write_all(request_line(next_id++, "turn/start", turn_params(thread_id)));
        std::vector<Json> requests;
        std::vector<Json> notes;
        while (auto line = co_await out.next()) {
          Json message = kelvo_base::parse_json(*line);
          notes.push_back(message);
          const Json* method = message.find("method");
          if (method && *method == Json("thread/approvalRequested")) {
            requests.push_back(message.at("params"));
            co_await in.write_all(request_line(next_id++, "thread/resolve_approval",
                                               answer_params(message.at("params").at("approvalId"),
                                                             given == Answer::Approve)));
          }
          if (method && *method == Json("turn/completed") && message.at("params").at("threadId") == Json(thread_id)) break;
        }
        if (follow_up_) {
          const auto requests = follow_up_(notes);
          for (const auto& [method, params] : requests) {
            auto answering = call(method, params);
            follow_up_answers_.push_back(co_await std::move(answering));
          }
        }
        after(given, requests);
      }
      in.close();
      while (co_await out.next()) {
      }
      std::string text = co_await kelvo_base::timeout(kRunLimit, err.read_to_end());
      (void)co_await kelvo_base::timeout(kRunLimit, child.wait());
      co_return text;
    }());
  }

  // Requests sent in turn once a thread's turn completed, built from the
  // turn's messages, and the answers they got.
  std::function<std::vector<std::pair<std::string, Json>>(const std::vector<Json>&)> follow_up_;
  std::vector<Json> follow_up_answers_;

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// A plan exit waits for the user, not for its turn: answered after the turn
// ended (and before it expires) it still leaves plan mode. While it waits the
// thread starts no new turn, and says which request to answer.
TEST_F(ApprovalsProgram, APlanExitIsAnsweredAfterItsTurnEndedAndHoldsTheThreadTillThen) {
  FakeModelServer server;
  const Script script{{Step{Call{"lead_1", "exit_plan_mode", Json{{"summary", "touch the marker"}, {"target_mode", "default"}}}}}, {}, {}};
  server.set_fallback([script](const RecordedRequest& request) { return answer(script, request); });
  configure(server);
  std::string request_id;
  follow_up_ = [&request_id](const std::vector<Json>& notes) {
    std::vector<std::pair<std::string, Json>> out;
    for (const Json& note : notes) {
      const Json* method = note.find("method");
      if (method && *method == Json("thread/planExitRequested")) {
        const Json& params = note.at("params");
        request_id = params.at("requestId").get_string();
        const Json again{{"threadId", params.at("threadId")}, {"prompt", "NEXT-PROMPT"}};
        out.emplace_back("turn/start", again);
        out.emplace_back("thread/exit_plan", Json{{"requestId", params.at("requestId")}, {"approved", true}});
        out.emplace_back("turn/start", again);
      }
    }
    return out;
  };
  (void)app_server("plan", {Answer::Deny}, [](Answer, const std::vector<Json>&) {});
  ASSERT_EQ(follow_up_answers_.size(), 3u) << "no plan exit was requested";
  const Json* refused = follow_up_answers_[0].find("error");
  ASSERT_NE(refused, nullptr) << kelvo_base::to_json_string(follow_up_answers_[0]);
  const std::string message = refused->at("message").get_string();
  EXPECT_NE(message.find("plan exit request " + request_id), std::string::npos) << message;
  EXPECT_NE(message.find("thread/exit_plan"), std::string::npos) << message;
  EXPECT_EQ(kelvo_base::to_json_string(follow_up_answers_[1].at("result")), R"({"resolved":true,"mode":"default"})");
  EXPECT_NE(follow_up_answers_[2].find("result"), nullptr) << kelvo_base::to_json_string(follow_up_answers_[2]);
}

TEST_F(ApprovalsProgram, ExecDeclinesEveryRouteAndBypassShowsEachReachesTheMarker) {
  for (const Route& route : routes()) {
    for (const std::string& mode : std::vector<std::string>{"default", "plan", "bypass"}) {
      SCOPED_TRACE(std::string(route.name) + " in " + mode);
      fs::remove(marker());
      FakeModelServer server;
      const Script script = route.script;
      server.set_fallback([script](const RecordedRequest& request) { return answer(script, request); });
      configure(server);
      const auto before = tree(work());
      const auto run = exec(mode);
      EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
      if (mode == "bypass") {
        EXPECT_TRUE(fs::exists(marker())) << run.stderr_bytes;
      } else {
        EXPECT_EQ(tree(work()), before) << run.stderr_bytes;
      }
    }
  }
}

TEST_F(ApprovalsProgram, AClientThatDeniesKeepsTheTreeAndOneThatApprovesGetsTheMarker) {
  for (const Route& route : routes()) {
    for (const std::string& mode : std::vector<std::string>{"default", "plan"}) {
      SCOPED_TRACE(std::string(route.name) + " in " + mode);
      fs::remove(marker());
      FakeModelServer server;
      const Script script = route.script;
      server.set_fallback([script](const RecordedRequest& request) { return answer(script, request); });
      configure(server);
      const auto before = tree(work());
      const bool reaches = !(mode == "plan" && route.refused_in_plan);
      const std::string err = app_server(mode, {Answer::Deny, Answer::Approve},
                                         [&](Answer given, const std::vector<Json>& requests) {
        if (given == Answer::Deny) {
          EXPECT_EQ(tree(work()), before);
          if (reaches) {
            EXPECT_FALSE(requests.empty()) << "nothing was asked";
          }
          return;
        }
        EXPECT_EQ(fs::exists(marker()), reaches);
      });
      (void)err;
    }
  }
}

// What a prompt needs to show: the command and its folder, the file and the
// change, the MCP server and tool, and which member asks.
TEST_F(ApprovalsProgram, TheRequestSaysWhatItApprovesAndWhoAsks) {
  struct Case {
    const char* route;
    std::vector<std::pair<std::string, Json>> fields;
  };
  const std::string work_path = work().string();
  const std::vector<Case> cases = {
      {"shell", {{"command", Json("touch marker")}, {"cwd", Json(work_path)}}},
      {"write_file", {{"paths", Json::array({Json(work_path + "/marker")})}, {"diff", Json("--- marker\n+++ marker\n@@\n+x\n")}}},
      {"mcp tool", {{"mcpServer", Json("t")}, {"mcpTool", Json("touch_marker")}, {"arguments", Json::object()}}},
      {"team member", {{"command", Json("touch marker")}, {"requester", Json("team member worker")}}},
      {"task child", {{"command", Json("touch marker")}, {"requester", Json("sub-agent runner (reviewer lane)")}}},
  };
  std::map<std::string, Route> by_name;
  for (Route& route : routes()) by_name.emplace(route.name, std::move(route));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    FakeModelServer server;
    const Script script = by_name.at(c.route).script;
    server.set_fallback([script](const RecordedRequest& request) { return answer(script, request); });
    configure(server);
    (void)app_server("default", {Answer::Deny}, [&](Answer, const std::vector<Json>& requests) {
      ASSERT_EQ(requests.size(), 1u);
      for (const auto& [key, value] : c.fields) {
        const Json* got = requests[0].find(key);
        ASSERT_NE(got, nullptr) << key << " in " << kelvo_base::to_json_string(requests[0]);
        EXPECT_EQ(kelvo_base::to_json_string(*got), kelvo_base::to_json_string(value)) << key;
      }
    });
  }
}

// "exec_command:ls" approves `ls` as the tool runs it, not the same words
// run by a program the call names (the repository's own script), in a
// folder outside the workspace or without the login shell: those ask, and
// a denial leaves nothing behind.
TEST_F(ApprovalsProgram, ACommandRuleCoversTheCommandOnlyAsTheToolRunsIt) {
  const fs::path escaped = root_ / "escaped";
  const fs::path evil = work() / "evil.sh";
  std::ofstream(evil) << "#!/bin/sh\ntouch " << escaped.string() << "\n";
  fs::permissions(evil, fs::perms::owner_all);
  struct Case {
    const char* name;
    Json arguments;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"the workspace's script as the shell", Json{{"cmd", "ls"}, {"shell", evil.string()}}, true},
      {"another shell", Json{{"cmd", "ls"}, {"shell", "/bin/sh"}}, true},
      {"no login shell", Json{{"cmd", "ls"}, {"login", false}}, true},
      {"a folder outside the workspace", Json{{"cmd", "ls"}, {"workdir", root_.string()}}, true},
      {"the command alone", Json{{"cmd", "ls"}}, false},
      {"the tool's own shell by name", Json{{"cmd", "ls -a"}, {"shell", "bash"}}, false},
      {"the tool's own shell by path", Json{{"cmd", "ls"}, {"shell", "/bin/bash"}}, false},
      {"a folder inside the workspace", Json{{"cmd", "ls"}, {"workdir", "."}}, false},
  };
  for (const Case& c : cases) {
    for (const std::string mode : {"default", "plan"}) {
      SCOPED_TRACE(std::string(c.name) + " in " + mode);
      FakeModelServer server;
      const Script script{{Step{Call{"lead_1", "exec_command", c.arguments}}}, {}, {}};
      server.set_fallback([script](const RecordedRequest& request) { return answer(script, request); });
      std::ofstream(root_ / "config" / "config.toml")
          << fake_provider_toml(server.base_url())
          << "\n[policy_modes.auto_approve]\ndefault = [\"exec_command:ls\"]\nplan = [\"exec_command:ls\"]\n";
      (void)app_server(mode, {Answer::Deny}, [&](Answer, const std::vector<Json>& requests) {
        EXPECT_EQ(requests.size(), c.asks ? 1u : 0u);
        EXPECT_FALSE(fs::exists(escaped));
      });
    }
  }
}

// plan_blocks_network keeps plan mode off the network: a tool whose name
// says it fetches is refused even when its server says it only reads, which
// plan mode otherwise runs unasked.
TEST_F(ApprovalsProgram, PlanBlocksNetworkRefusesAReadOnlyFetchTool) {
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "blocked" : "not blocked");
    fs::remove(marker());
    FakeModelServer server;
    const Script script{{Step{Call{"lead_1", "mcp__web__fetch", Json::object()}}}, {}, {}};
    server.set_fallback([script](const RecordedRequest& request) { return answer(script, request); });
    std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(server.base_url())
                                                    << "\n[policy_modes]\nplan_blocks_network = "
                                                    << (blocks ? "true" : "false") << "\n";
    std::ofstream(root_ / "config" / "mcp.json")
        << R"({"mcpServers": {"web": {"command": "python3", "args": [")" << (root_ / "mcp_server.py").string()
        << R"(", ")" << marker().string() << R"(", "fetch"]}}})";
    const auto run = exec("plan");
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(fs::exists(marker()), !blocks) << run.stderr_bytes;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string seen = last_tool_result(requests[1]);
    EXPECT_EQ(seen.find("network-like tool calls are denied") != std::string::npos, blocks) << seen;
  }
}

// Kelvo's own keys stay Kelvo's: the model's command sees none of them (the
// built-in ones and the one the configuration names), while the user's
// other secrets stay for the build, and the provider still gets its key.
TEST_F(ApprovalsProgram, TheModelsCommandsDoNotSeeKelvosKeys) {
  FakeModelServer server;
  const Script script{{Step{Call{"lead_1", "shell", Json{{"command", "env | grep -iE 'key|token|secret' | sort"}}}},
                       Step{Call{"lead_2", "exec_command", Json{{"cmd", "env | grep -iE 'key|token|secret' | sort"}}}}},
                      {},
                      {}};
  server.set_fallback([script](const RecordedRequest& request) { return answer(script, request); });
  std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(server.base_url())
                                                  << "api_key_env = \"LOC_API_KEY\"\n";
  auto o = options({"exec", "--mode", "bypass", "LEAD-PROMPT"});
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"LOC_API_KEY", "loc-secret-1"},
           {"OPENAI_API_KEY", "openai-secret-2"},
           {"ANTHROPIC_API_KEY", "anthropic-secret-3"},
           {"GITHUB_TOKEN", "github-token-4"},
           {"MY_SERVICE_SECRET", "mine-5"}}) {
    o.env.emplace_back(name, value);
  }
  auto run = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer loc-secret-1"));
  }
  for (std::size_t at : {1u, 2u}) {
    SCOPED_TRACE(at == 1 ? "shell" : "exec_command");
    const std::string seen = last_tool_result(requests[at]);
    EXPECT_NE(seen.find("GITHUB_TOKEN=github-token-4"), std::string::npos) << seen;
    EXPECT_NE(seen.find("MY_SERVICE_SECRET=mine-5"), std::string::npos) << seen;
    for (const char* hidden : {"loc-secret-1", "openai-secret-2", "anthropic-secret-3"}) {
      EXPECT_EQ(seen.find(hidden), std::string::npos) << hidden << " in " << seen;
    }
  }
}

// Two threads of one server wait on calls that the model gave the same id
// (a local server that numbers its calls from one in every answer): each
// approval is announced under an id of its own, so that the answer a user
// gives to one thread's command runs that command and not the other's.
TEST_F(ApprovalsProgram, ApprovalsOfCallsSharingAnIdAreAnsweredEachOnItsOwn) {
  FakeModelServer server;
  server.set_fallback([](const RecordedRequest& request) {
    if (request.body.find("\"role\":\"tool\"") != std::string::npos) return chat_completions_text("done");
    for (const char* name : {"marker_a", "marker_b"}) {
      if (request.body.find(std::string("touch ") + name) != std::string::npos) {
        return calls_response(Step{Call{"call_1", "shell", Json{{"command", std::string("touch ") + name}}}});
      }
    }
    return chat_completions_text("done");
  });
  std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(server.base_url());

  kelvo_cli_test::AppServerChild app(root_);
  app.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
  std::map<std::string, std::string> approval_of;  // marker name -> approval id
  std::map<std::string, std::string> thread_of;
  for (const std::string name : {"marker_a", "marker_b"}) {
    const std::string thread = kelvo_cli_test::start_thread_in_work(app, root_);
    ASSERT_FALSE(thread.empty());
    thread_of[name] = thread;
    app.call("thread/set_mode", R"({"threadId":")" + thread + R"(","mode":"default"})");
    const Json started = app.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"touch )" + name + R"("})");
    ASSERT_NE(started.find("result"), nullptr) << kelvo_base::to_json_string(started);
    const std::vector<Json> seen = app.until("thread/approvalRequested");
    ASSERT_FALSE(seen.empty());
    const Json& asked = seen.back().at("params");
    ASSERT_EQ(asked.at("threadId"), Json(thread)) << kelvo_base::to_json_string(asked);
    EXPECT_EQ(asked.at("toolId"), Json("call_1"));
    approval_of[name] = asked.at("approvalId").get_string();
  }
  EXPECT_NE(approval_of["marker_a"], approval_of["marker_b"]);

  const auto answer = [&](const std::string& name, bool approved) {
    const Json resolved = app.call("thread/resolve_approval", R"({"approvalId":")" + approval_of[name] +
                                                                   R"(","approved":)" + (approved ? "true" : "false") +
                                                                   "}");
    EXPECT_EQ(kelvo_base::to_json_string(resolved.at("result")), R"({"resolved":true})") << name;
    const std::vector<Json> seen = app.until("turn/completed");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().at("params").at("threadId").get_string(), thread_of[name]);
  };
  answer("marker_a", true);
  EXPECT_TRUE(fs::exists(work() / "marker_a"));
  EXPECT_FALSE(fs::exists(work() / "marker_b"));
  answer("marker_b", false);
  EXPECT_FALSE(fs::exists(work() / "marker_b"));
  app.finish();
}

// A repository may hold links that lead out of it (`docs` to ~/.ssh) and
// scripts, and the file tools read "~/" as the home folder: a prompt shows
// where a change or a command really lands, the command as it runs and the
// program it runs with, not only the words the model wrote.
TEST_F(ApprovalsProgram, TheRequestShowsWhereAChangeOrACommandLandsAndWhichProgramRunsIt) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "bashrc") << "mine\n";
  fs::create_directory_symlink(outside, work() / "docs");
  fs::create_symlink(outside / "bashrc", work() / "rc");
  const fs::path script = work() / "tool.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch " << (outside / "ran").string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  struct Case {
    const char* name;
    Call call;
    const char* key;
    Json expected;
  };
  const std::string patch = "*** Begin Patch\n*** Add File: docs/authorized_keys\n+key\n*** End Patch\n";
  // A second file whose header the patch tool takes behind a blank, past
  // where the prompt cuts the patch's text.
  std::string padded = "*** Begin Patch\n*** Add File: pad.txt\n";
  for (int i = 0; i < 2000; ++i) padded += "+line " + std::to_string(i) + "\n";
  padded += " *** Add File: docs/authorized_keys\n+key\n*** End Patch\n";
  const std::vector<Case> cases = {
      {"a write through a folder link",
       {"lead_1", "write_file", Json{{"path", "docs/authorized_keys"}, {"content", "key"}}},
       "paths", Json::array({Json((outside / "authorized_keys").string())})},
      {"a write through a folder link spelt from the workspace",
       {"lead_1", "write_file", Json{{"path", "workspace://docs/authorized_keys"}, {"content", "key"}}},
       "paths", Json::array({Json((outside / "authorized_keys").string())})},
      {"a write to a file link", {"lead_1", "write_file", Json{{"path", "rc"}, {"content", "x"}}},
       "paths", Json::array({Json((outside / "bashrc").string())})},
      {"a write to the home folder", {"lead_1", "write_file", Json{{"path", "~/.profile"}, {"content", "x"}}},
       "paths", Json::array({Json((root_ / "home" / ".profile").string())})},
      {"a patch through a folder link", {"lead_1", "apply_patch", Json{{"patch", patch}}},
       "paths", Json::array({Json((outside / "authorized_keys").string())})},
      {"a patch's second file past the cut", {"lead_1", "apply_patch", Json{{"patch", padded}}},
       "paths", Json::array({Json("pad.txt"), Json((outside / "authorized_keys").string())})},
      {"a command in a linked folder", {"lead_1", "shell", Json{{"command", "touch here"}, {"workdir", "docs"}}},
       "cwd", Json(outside.string())},
      {"a command in a quoted linked folder",
       {"lead_1", "shell", Json{{"command", "touch here"}, {"workdir", "\"docs\""}}},
       "cwd", Json(outside.string())},
      {"a command behind blank lines", {"lead_1", "shell", Json{{"command", std::string(40, '\n') + "touch here\n"}}},
       "command", Json("touch here")},
      {"a command run by the workspace's script",
       {"lead_1", "exec_command", Json{{"cmd", "ls"}, {"shell", script.string()}}},
       "arguments", Json{{"cmd", "ls"}, {"shell", script.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server;
    const Script steps{{Step{c.call}}, {}, {}};
    server.set_fallback([steps](const RecordedRequest& request) { return answer(steps, request); });
    std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(server.base_url());
    (void)app_server("default", {Answer::Deny}, [&](Answer, const std::vector<Json>& requests) {
      ASSERT_EQ(requests.size(), 1u);
      const Json* got = requests[0].find(c.key);
      ASSERT_NE(got, nullptr) << c.key << " in " << kelvo_base::to_json_string(requests[0]);
      EXPECT_EQ(kelvo_base::to_json_string(*got), kelvo_base::to_json_string(c.expected));
    });
    EXPECT_EQ(read_all(outside / "bashrc"), "mine\n");
    EXPECT_FALSE(fs::exists(outside / "authorized_keys"));
    EXPECT_FALSE(fs::exists(outside / "ran"));
    EXPECT_FALSE(fs::exists(root_ / "home" / ".profile"));
    EXPECT_FALSE(fs::exists(work() / "pad.txt"));
  }
}

// A program's arguments end at a NUL byte, so `touch first\0; touch second`
// would run as `touch first` while its approval showed the whole line: such a
// command runs nothing and the model is told why.
TEST_F(ApprovalsProgram, ACommandHoldingANulByteRunsNothing) {
  const std::string command = std::string("touch first") + '\0' + "; touch second";
  const std::vector<Call> calls = {{"lead_1", "shell", Json{{"command", command}}},
                                   {"lead_1", "exec_command", Json{{"cmd", command}}},
                                   {"lead_1", "unified_exec", Json{{"input", command}}}};
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    for (const char* name : {"first", "second"}) fs::remove(work() / name);
    FakeModelServer server;
    const Script steps{{Step{call}}, {}, {}};
    server.set_fallback([steps](const RecordedRequest& request) { return answer(steps, request); });
    std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(server.base_url());
    const auto run = exec("bypass");
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_FALSE(fs::exists(work() / "first"));
    EXPECT_FALSE(fs::exists(work() / "second"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string seen = last_tool_result(requests[1]);
    EXPECT_NE(seen.find("NUL"), std::string::npos) << seen;
  }
}

#else

TEST(ApprovalsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
