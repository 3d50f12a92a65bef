// MCP servers and process extensions that misbehave, as a user meets them:
// the real `kelvo exec` (and `kelvo app-server` where the case is about a
// session) under an empty environment against the scripted loopback model.
// The servers are small scripts of this test; each case ends within the
// run limit with the message a user should read, and leaves no process of
// the server's group behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_process_host/testing/fake_extension.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "app_server_child.hpp"
#include "process_groups.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

// A stdio MCP server whose tools misbehave on purpose. It writes its process
// group to the file named by its first argument and leaves a grandchild
// (`sleep 300`) in that group. Its tools (its further arguments; "echo"
// when none) answer "echo: " and the "text" argument, except:
//   huge   a reply line of HUGE ("bytes=N") bytes, its id last
//          (values of "env" are masked as secrets in what is shown)
//   deep   a reply nested DEPTH levels deep
//   hang   never answers
//   stuck  never answers and reads no more input
//   crash  exits at once without answering
//   big    answers BIG bytes of text: "x"s, then "END-OF-ANSWER-16"
//   orphan exits without answering, leaving a process of a session of its
//          own (its pid in the file ORPHAN) that holds the server's output
// MODE=silent never answers "initialize"; MODE=ansi writes terminal escapes
// on standard error and exits before answering; MARK/WAIT_FOR: on
// "initialize" create MARK, then answer only once WAIT_FOR exists;
// INIT_DELAY: seconds before answering "initialize"; LIST_WAIT_FOR: answer
// "tools/list" only once that file exists; TOOLS=N: tools t0 … tN-1 (with
// descriptions "Tool number i", or DESCRIBE "d"s); TAG goes before every echo.
constexpr std::string_view kHostileServer = R"PY(import json, os, subprocess, sys, time
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpgrp()))
subprocess.Popen(["sleep", "300"])
mode = os.environ.get("MODE", "")
tools = sys.argv[2:] or ["echo"]
if os.environ.get("TOOLS"):
    tools = ["t%d" % i for i in range(int(os.environ["TOOLS"]))]
def wait_for(path):
    for _ in range(400):
        if os.path.exists(path):
            break
        time.sleep(0.05)
if mode == "ansi":
    sys.stderr.write("\x1b[2J\x1b[31mboom\x1b[0m went the server\n")
    sys.stderr.flush()
    sys.exit(3)
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method, rid = message["method"], message["id"]
    if method == "initialize":
        if mode == "silent":
            continue
        if os.environ.get("MARK"):
            open(os.environ["MARK"], "w").close()
            wait_for(os.environ["WAIT_FOR"])
        time.sleep(float(os.environ.get("INIT_DELAY", "0")))
        send({"jsonrpc": "2.0", "id": rid, "result": {"protocolVersion": "2025-06-18", "capabilities": {}}})
    elif method == "tools/list":
        if os.environ.get("LIST_WAIT_FOR"):
            wait_for(os.environ["LIST_WAIT_FOR"])
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [
            {"name": t, "description": "d" * int(os.environ.get("DESCRIBE", "0")) or "Tool number %s" % t[1:],
             "inputSchema": {"type": "object"}}
            if os.environ.get("TOOLS") else {"name": t, "inputSchema": {"type": "object"}} for t in tools]}})
    elif method == "tools/call":
        name = message["params"]["name"]
        if name == "huge":
            size = int(os.environ["HUGE"].split("=")[1])
            # The result first and the id last, as common server libraries write it.
            head = '{"result": {"content": [{"type": "text", "text": "'
            tail = '"}]}, "jsonrpc": "2.0", "id": %d}' % rid
            sys.stdout.write(head + "x" * (size - len(head) - len(tail)) + tail + "\n")
            sys.stdout.flush()
        elif name == "big":
            text = "x" * (int(os.environ["BIG"]) - 16) + "END-OF-ANSWER-16"
            send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": text}]}})
        elif name == "deep":
            depth = int(os.environ.get("DEPTH", "200"))
            sys.stdout.write('{"jsonrpc": "2.0", "id": %d, "result": {"content": [], "x": %s%s}}\n'
                             % (rid, "[" * depth, "]" * depth))
            sys.stdout.flush()
        elif name == "hang":
            pass
        elif name == "stuck":
            time.sleep(300)
        elif name == "crash":
            os._exit(1)
        elif name == "orphan":
            if os.fork() == 0:
                os.setsid()
                with open(os.environ["ORPHAN"] + ".tmp", "w") as f:
                    f.write(str(os.getpid()))
                os.rename(os.environ["ORPHAN"] + ".tmp", os.environ["ORPHAN"])
                time.sleep(300)
                os._exit(0)
            wait_for(os.environ["ORPHAN"])
            os._exit(1)
        else:
            text = os.environ.get("TAG", "") + "echo: " + message["params"]["arguments"].get("text", "")
            send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": text}]}})
)PY";

class McpHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "server.py") << kHostileServer;
  }
  void TearDown() override {
    // Every server this case started has ended with its group.
    for (int pgid : started_groups()) {
      EXPECT_TRUE(kelvo_cli_test::group_gone_within(pgid, std::chrono::seconds(5)))
          << "left running in server group " << pgid << ": " << kelvo_cli_test::describe(kelvo_cli_test::group_members(pgid));
      for (const auto& member : kelvo_cli_test::group_members(pgid)) ::kill(member.pid, SIGKILL);
    }
  }
  fs::path config() const { return root_ / "config"; }
  fs::path work() const { return root_ / "work"; }

  // The mcp.json entry of a hostile server named `name` with `tools`; `env`
  // goes into its "env", `extra` after it (more members of the entry).
  std::string server_entry(const std::string& name, const std::vector<std::string>& tools = {},
                           const std::string& env = "", const std::string& extra = "") {
    std::string pgid_file = (root_ / (name + ".pgid")).string();
    groups_.push_back(pgid_file);
    std::string args = "\"" + (root_ / "server.py").string() + "\", \"" + pgid_file + "\"";
    for (const std::string& tool : tools) args += ", \"" + tool + "\"";
    return "\"" + name + "\": {\"command\": \"python3\", \"args\": [" + args + "], \"env\": {" + env + "}" + extra + "}";
  }
  void write_mcp_json(const fs::path& folder, const std::vector<std::string>& entries) {
    fs::create_directories(folder);
    std::ofstream(folder / "mcp.json") << "{\"mcpServers\": {" << kelvo_base::join(entries, ", ") << "}}";
  }

  kelvo_base::ProcessOutput exec(const std::vector<std::pair<std::string, std::string>>& env,
                                 const fs::path& config_toml_dir) {
    std::ofstream(config_toml_dir / "config.toml") << fake_provider_toml(model_.base_url());
    auto options = kelvo_program_options({"exec", "--json", "go"}, work(), env);
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }
  kelvo_base::ProcessOutput exec() {
    return exec({{"HOME", (root_ / "home").string()}, {"KELVO_CONFIG_DIR", config().string()},
                 {"KELVO_DATA_DIR", config().string()}},
                config());
  }

  // The content of the last "tool" message of the model's request `index`.
  std::string tool_answer(std::size_t index) const {
    auto requests = model_.requests();
    if (requests.size() <= index) return "<no request " + std::to_string(index) + ">";
    std::string answer = "<no tool message>";
    const Json body = requests[index].json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role") == Json("tool")) answer = message.at("content").get_string();
    }
    return answer;
  }

  std::vector<int> started_groups() const {
    std::vector<int> out;
    for (const std::string& file : groups_) {
      std::string text = read_all(file);
      if (!text.empty()) out.push_back(std::stoi(text));
    }
    return out;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeModelServer model_;
  std::vector<std::string> groups_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// mcp.json is read from the one configuration folder, wherever that is.
TEST_F(McpHostile, TheConfigurationFolderOfEveryKindStartsItsServers) {
  struct Case {
    const char* name;
    bool config_dir;
    bool data_dir;
  } cases[] = {
      {"KELVO_CONFIG_DIR", true, false},
      {"KELVO_DATA_DIR alone", false, true},
      {"~/.kelvo", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    std::vector<std::pair<std::string, std::string>> env{{"HOME", (root_ / "home").string()}};
    fs::path where = root_ / "home" / ".kelvo";
    if (c.config_dir) env.emplace_back("KELVO_CONFIG_DIR", (where = folder).string());
    if (c.data_dir) env.emplace_back("KELVO_DATA_DIR", (where = folder).string());
    write_mcp_json(where, {server_entry("notes")});
    model_.enqueue(chat_completions_tool_call("call_1", "mcp__notes__echo", Json{{"text", "milk"}}));
    model_.enqueue(chat_completions_text("done"));
    const std::size_t before = model_.request_count();
    auto output = exec(env, where);
    ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
    EXPECT_EQ(tool_answer(before + 1), "echo: milk") << output.stderr_bytes;
    fs::remove(where / "mcp.json");
  }
}

// One bad answer fails its own call; the server keeps serving the next.
TEST_F(McpHostile, AnOverlongOrOverDeepAnswerFailsItsCallAndTheServerServesOn) {
  write_mcp_json(config(), {server_entry("s", {"huge", "deep", "echo"},
                                          "\"HUGE\": \"bytes=" + std::to_string((64u << 20) + 1000) + "\"")});
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__s__huge", Json::object()));
  model_.enqueue(chat_completions_tool_call("call_2", "mcp__s__deep", Json::object()));
  model_.enqueue(chat_completions_tool_call("call_3", "mcp__s__echo", Json{{"text", "still here"}}));
  model_.enqueue(chat_completions_text("done"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(tool_answer(1),
            "MCP tool call failed: tools/call huge against MCP server s: MCP server s answered tools/call with a "
            "line of " + std::to_string((64u << 20) + 1000) + " bytes; at most 67108864 bytes are read");
  EXPECT_EQ(tool_answer(2),
            "MCP tool call failed: tools/call deep against MCP server s: MCP server s answered tools/call with JSON "
            "nested 202 levels deep; at most 128 levels are read");
  EXPECT_EQ(tool_answer(3), "echo: still here");
}

// Also once the server reads no more: a call whose line is longer than its
// input's pipe holds ends at the time-out too.
TEST_F(McpHostile, AHungToolEndsAtItsServersOwnTimeout) {
  write_mcp_json(config(), {server_entry("slow", {"hang", "stuck", "echo"}, "", ", \"timeout_seconds\": 1")});
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__slow__hang", Json::object()));
  model_.enqueue(chat_completions_tool_call("call_2", "mcp__slow__stuck", Json::object()));
  model_.enqueue(chat_completions_tool_call("call_3", "mcp__slow__echo", Json{{"text", std::string(300'000, 'z')}}));
  model_.enqueue(chat_completions_text("done"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  for (std::size_t call = 1; call <= 3; ++call) {
    const char* tool = call == 1 ? "hang" : call == 2 ? "stuck" : "echo";
    EXPECT_EQ(tool_answer(call), std::string("MCP tool call failed: tools/call ") + tool +
                                     " against MCP server slow: MCP server slow did not answer tools/call within 1s");
  }
}

// A server that fails while a process it started outside its group holds
// its output open: its call fails at once as exited, and so does the next,
// neither waiting for its time-out. A launcher that exits cleanly at once
// (setsid(1), its server in a session of its own on the same pipes) is left
// alone: its server answers after a longer quiet than the failed one's.
TEST_F(McpHostile, AFailedServerWhoseOutputIsHeldFailsItsCallsAtOnce) {
  const fs::path orphan = root_ / "orphan.pid";
  std::string launched = server_entry("l", {"echo"}, "\"INIT_DELAY\": \"3\"", ", \"timeout_seconds\": 20");
  const std::string python = "\"command\": \"python3\", \"args\": [";
  launched.replace(launched.find(python), python.size(), "\"command\": \"setsid\", \"args\": [\"python3\", ");
  // The same, with the launcher's exit long before its child leaves the group
  // (its input kept: a job in the background would read /dev/null).
  std::string delayed = server_entry("d", {"echo"}, "", ", \"timeout_seconds\": 20");
  delayed.replace(delayed.find(python), python.size(),
                  "\"command\": \"sh\", \"args\": [\"-c\", "
                  "\"exec 3<&0; (sleep 1; exec setsid \\\"$0\\\" \\\"$@\\\" <&3 3<&-) & exit 0\", \"python3\", ");
  write_mcp_json(config(), {server_entry("s", {"orphan", "echo"}, "\"ORPHAN\": \"" + orphan.string() + "\"",
                                         ", \"timeout_seconds\": 20"),
                            launched, delayed});
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__s__orphan", Json::object()));
  model_.enqueue(chat_completions_tool_call("call_2", "mcp__s__echo", Json{{"text", "anyone?"}}));
  model_.enqueue(chat_completions_tool_call("call_3", "mcp__l__echo", Json{{"text", "served"}}));
  model_.enqueue(chat_completions_tool_call("call_4", "mcp__d__echo", Json{{"text", "served late"}}));
  model_.enqueue(chat_completions_text("done"));
  const auto began = std::chrono::steady_clock::now();
  auto output = exec();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  // Both left the groups this program ends: what they started is the test's to end.
  if (const std::string pid = read_all(orphan); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  for (const char* launched_by : {"l.pgid", "d.pgid"}) {
    if (const std::string pgid = read_all(root_ / launched_by); !pgid.empty()) ::kill(-std::stoi(pgid), SIGKILL);
  }
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_TRUE(tool_answer(1).starts_with("MCP tool call failed: tools/call orphan against MCP server s: MCP server s "
                                         "exited during tools/call"))
      << tool_answer(1);
  EXPECT_NE(tool_answer(2).find("MCP server s has exited"), std::string::npos) << tool_answer(2);
  EXPECT_EQ(tool_answer(3), "echo: served");
  EXPECT_EQ(tool_answer(4), "echo: served late");
  EXPECT_LT(took.count(), 15);
}

// How often `part` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The names of the tools a model request offered.
std::vector<std::string> offered_tools(const RecordedRequest& request) {
  std::vector<std::string> out;
  const Json body = request.json();
  if (const Json* tools = body.find("tools")) {
    for (const Json& tool : tools->get_array()) out.push_back(tool.at("function").at("name").get_string());
  }
  return out;
}

bool offers(const std::vector<std::string>& tools, const std::string& name) {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

// Servers start side by side: each waits until the other has been asked,
// which never happens when they are started one after the other. The first
// model request waits for them, and for one that never answers as long as
// its start-up limit: it is named once after a moment, fails, and a call
// of its tool reads why.
TEST_F(McpHostile, TheFirstRequestWaitsForServersUpToTheirStartUpLimit) {
  const std::string a = (root_ / "a.mark").string();
  const std::string b = (root_ / "b.mark").string();
  write_mcp_json(config(), {server_entry("one", {}, "\"MARK\": \"" + a + "\", \"WAIT_FOR\": \"" + b + "\""),
                            server_entry("two", {}, "\"MARK\": \"" + b + "\", \"WAIT_FOR\": \"" + a + "\""),
                            server_entry("mute", {}, "\"MODE\": \"silent\"", ", \"startup_timeout_seconds\": 2")});
  struct FirstAsked {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  auto first_asked = std::make_shared<FirstAsked>();
  model_.on_request([first_asked](const RecordedRequest&) {
    std::lock_guard lock(first_asked->mutex);
    if (!first_asked->at) first_asked->at = std::chrono::steady_clock::now();
  });
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__two__echo", Json{{"text", "both"}}));
  model_.enqueue(chat_completions_tool_call("call_2", "mcp__mute__echo", Json{{"text", "anyone?"}}));
  model_.enqueue(chat_completions_text("done"));
  const auto began = std::chrono::steady_clock::now();
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  // The hook ran on the model server's thread: read it under its lock.
  std::optional<std::chrono::steady_clock::time_point> asked_at;
  {
    std::lock_guard lock(first_asked->mutex);
    asked_at = first_asked->at;
  }
  ASSERT_TRUE(asked_at.has_value());
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*asked_at - began);
  EXPECT_GE(waited.count(), 2000);
  EXPECT_LT(waited.count(), 8000);
  const auto first = offered_tools(model_.requests()[0]);
  EXPECT_TRUE(offers(first, "mcp__one__echo") && offers(first, "mcp__two__echo")) << model_.requests()[0].body;
  EXPECT_FALSE(offers(first, "mcp__mute__echo"));
  EXPECT_EQ(tool_answer(1), "echo: both");
  EXPECT_EQ(tool_answer(2),
            "MCP server mute failed to start: MCP server mute could not start: MCP server mute did not answer "
            "initialize within 2s");
  EXPECT_EQ(occurrences(output.stderr_bytes, "waiting for MCP server mute to start (up to 2 s)\n"), 1u)
      << output.stderr_bytes;
  EXPECT_EQ(occurrences(output.stderr_bytes, "waiting for MCP server"), 1u) << output.stderr_bytes;
  EXPECT_EQ(occurrences(output.stderr_bytes, "warning: MCP server mute: failed to start: MCP server mute could not "
                                             "start: MCP server mute did not answer initialize within 2s"),
            1u)
      << output.stderr_bytes;
}

// A run whose model never calls a failing server's tool still says why it
// failed, once.
TEST_F(McpHostile, AServerThatFailsToStartIsNamedInARunThatNeverCallsIt) {
  write_mcp_json(config(), {server_entry("mute", {}, "\"MODE\": \"silent\"", ", \"startup_timeout_seconds\": 1"),
                            server_entry("loud", {}, "\"MODE\": \"ansi\"")});
  model_.enqueue(chat_completions_text("nothing to call"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(occurrences(output.stderr_bytes, "warning: MCP server mute: failed to start: "), 1u) << output.stderr_bytes;
  EXPECT_EQ(occurrences(output.stderr_bytes, "warning: MCP server loud: failed to start: "), 1u) << output.stderr_bytes;
}

// Every tool of a fast stdio server, however many, and of an HTTP server is
// in the first model request, of `kelvo exec` and of an app-server turn.
TEST_F(McpHostile, EveryToolOfAFastServerIsInTheFirstRequest) {
  FakeModelServer mcp;
  mcp.set_fallback([](const RecordedRequest& request) {
    if (request.method == "DELETE") return ScriptedResponse::text(200, "");
    Json body = request.json();
    if (!body.contains("id")) return ScriptedResponse::text(202, "");
    const std::string id = kelvo_base::to_json_string(body.at("id"));
    const std::string text = body.at("method") == Json("initialize")
                                 ? R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":"2025-06-18"}})"
                                 : R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[{"name":"lookup"}]}})";
    return ScriptedResponse::text(200, text).header("content-type", "application/json");
  });
  write_mcp_json(config(), {server_entry("many", {}, "\"TOOLS\": \"2000\""),
                            "\"web\": {\"url\": \"" + mcp.base_url() + "/mcp\"}"});
  auto check_first = [this](std::size_t index) {
    ASSERT_GT(model_.request_count(), index);
    const auto offered = offered_tools(model_.requests()[index]);
    EXPECT_EQ(std::count_if(offered.begin(), offered.end(),
                            [](const std::string& name) { return name.starts_with("mcp__many__t"); }),
              2000);
    EXPECT_TRUE(offers(offered, "mcp__many__t1999"));
    EXPECT_TRUE(offers(offered, "mcp__web__lookup"));
  };
  model_.enqueue(chat_completions_text("seen"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  check_first(0);
  EXPECT_EQ(output.stderr_bytes.find("waiting for MCP server"), std::string::npos) << output.stderr_bytes;

  std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url());
  model_.enqueue(chat_completions_text("seen too"));
  const std::size_t asked = model_.request_count();
  kelvo_cli_test::AppServerChild server(root_);
  const std::string folder = work().string();
  const std::string thread = server.start_thread_in(folder);
  ASSERT_FALSE(thread.empty());
  auto turn = server.call(3, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"look"})");
  ASSERT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
  server.until("turn/completed");
  check_first(asked);
  server.finish();
}

// A server that lists more than a model can be offered gives the first of
// its tools up to the count or the bytes a server may fill, and the user is
// told how many were left out.
TEST_F(McpHostile, AServerListingPastItsBoundsOffersTheFirstToolsAndSaysSo) {
  struct Case {
    const char* env;
    const char* last_offered;
    const char* first_left_out;
    std::size_t offered;
    const char* warning;
  } cases[] = {
      {"\"TOOLS\": \"10002\"", "mcp__wide__t9999", "mcp__wide__t10000", 10000, "2 of its 10002 tools"},
      {"\"TOOLS\": \"3\", \"DESCRIBE\": \"2097152\"", "mcp__wide__t0", "mcp__wide__t1", 1, "2 of its 3 tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    write_mcp_json(config(), {server_entry("wide", {}, c.env)});
    const std::size_t asked = model_.request_count();
    model_.enqueue(chat_completions_text("seen"));
    auto output = exec();
    ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
    ASSERT_GT(model_.request_count(), asked);
    const auto offered = offered_tools(model_.requests()[asked]);
    EXPECT_EQ(std::count_if(offered.begin(), offered.end(),
                            [](const std::string& name) { return name.starts_with("mcp__wide__"); }),
              c.offered);
    EXPECT_TRUE(offers(offered, c.last_offered));
    EXPECT_FALSE(offers(offered, c.first_left_out));
    EXPECT_NE(output.stderr_bytes.find(std::string("warning: MCP server wide: ") + c.warning +
                                       " are left out: at most 10000 tools and 4 MiB of tool definitions are "
                                       "offered per server\n"),
              std::string::npos)
        << output.stderr_bytes;
  }
}

// An app-server client reads the turn's wait for a server still starting as
// the turn's working status, and an empty one once the request goes out.
TEST_F(McpHostile, AnAppServerClientReadsTheWaitAsTheTurnsProgress) {
  write_mcp_json(config(), {server_entry("slow", {}, "\"MODE\": \"silent\"", ", \"startup_timeout_seconds\": 3")});
  std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url());
  model_.enqueue(chat_completions_text("went out"));
  kelvo_cli_test::AppServerChild server(root_);
  const std::string folder = work().string();
  const std::string thread = server.start_thread_in(folder);
  ASSERT_FALSE(thread.empty());
  auto turn = server.call(3, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"go"})");
  ASSERT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
  std::vector<std::string> statuses;
  for (const Json& message : server.until("turn/completed")) {
    if (message.find("method") && message.at("method") == Json("turn/progress")) {
      EXPECT_EQ(message.at("params").at("threadId"), Json(thread));
      statuses.push_back(message.at("params").at("workingStatus").get_string());
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"waiting for MCP server slow to start (up to 3 s)", ""}));
  server.finish();
}

// The discovery catalogue holds the tools of the servers that started in
// time: a search by a tool's description finds it.
TEST_F(McpHostile, TheDiscoveryCatalogueFindsAnMcpToolByItsDescription) {
  write_mcp_json(config(), {server_entry("many", {}, "\"TOOLS\": \"50\", \"INIT_DELAY\": \"0.5\"")});
  model_.enqueue(chat_completions_tool_call("call_1", "discovery.search", Json{{"query", "Tool number 42"}}));
  model_.enqueue(chat_completions_text("found"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_NE(tool_answer(1).find("mcp__many__t42"), std::string::npos) << tool_answer(1);
}

// A server that misses its limit (here it lists its tools only once the
// model has been asked) joins the requests after it; a call of its tool
// waits for it.
TEST_F(McpHostile, AServerPastItsStartUpLimitJoinsLaterRequests) {
  const fs::path asked = root_ / "model.asked";
  write_mcp_json(config(), {server_entry("slow", {"echo"},
                                         "\"INIT_DELAY\": \"1\", \"LIST_WAIT_FOR\": \"" + asked.string() + "\"",
                                         ", \"startup_timeout_seconds\": 2")});
  model_.on_request([asked](const RecordedRequest&) { std::ofstream(asked).close(); });
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__slow__echo", Json{{"text", "late"}}));
  model_.enqueue(chat_completions_text("done"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(offers(offered_tools(requests[0]), "mcp__slow__echo")) << requests[0].body;
  EXPECT_TRUE(offers(offered_tools(requests[1]), "mcp__slow__echo")) << requests[1].body;
  EXPECT_EQ(tool_answer(1), "echo: late");
}

// A server that joins after its limit comes into the discovery catalogue
// when it joins: a search by its tool's description then finds the tool.
TEST_F(McpHostile, AServerThatJoinsLateComesIntoTheDiscoveryCatalogue) {
  const fs::path asked = root_ / "model.asked";
  write_mcp_json(config(), {server_entry("slow", {},
                                         "\"TOOLS\": \"3\", \"INIT_DELAY\": \"1\", \"LIST_WAIT_FOR\": \"" +
                                             asked.string() + "\"",
                                         ", \"startup_timeout_seconds\": 2")});
  model_.on_request([asked](const RecordedRequest&) { std::ofstream(asked).close(); });
  // The call waits for the server, which has joined once it is answered.
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__slow__t1", Json{{"text", "late"}}));
  model_.enqueue(chat_completions_tool_call("call_2", "discovery.search", Json{{"query", "Tool number 2"}}));
  model_.enqueue(chat_completions_text("found"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  ASSERT_FALSE(offers(offered_tools(model_.requests()[0]), "mcp__slow__t2")) << "the server joined in time";
  EXPECT_NE(tool_answer(2).find("mcp__slow__t2"), std::string::npos) << tool_answer(2);
}

// A stop signal ends `kelvo exec` at once while its start-up catalogue build
// is still held by a slow input (a server slow to list its tools, a
// workspace of large command files to read): after the answer the run ends
// with its own status, during the turn as interrupted, and the build given
// up says nothing. Before, the run's end waited for the whole build.
TEST_F(McpHostile, AStopSignalEndsExecWhileTheCatalogueBuildIsHeld) {
  struct Case {
    const char* name;
    bool slow_server;
    bool turn_running;
  } cases[] = {{"a server slow to list, answered", true, false},
               {"large command files, answered", false, false},
               {"large command files, turn running", false, true}};
  std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url());
  fill_with_large_commands(work());
  const fs::path err = root_ / "err.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string never = (root_ / "never.created").string();
    if (c.slow_server) {
      write_mcp_json(config(), {server_entry("slow", {}, "\"LIST_WAIT_FOR\": \"" + never + "\"",
                                             ", \"startup_timeout_seconds\": 1")});
    } else {
      fs::remove(config() / "mcp.json");
    }
    const std::size_t asked = model_.request_count();
    model_.enqueue(c.turn_running ? ScriptedResponse::event_stream({}).then_stall()
                                  : chat_completions_text("the answer"));
    kelvo_cli_test::AppServerChild exec(root_, {"exec", "--json", "go"}, {}, {}, err);
    if (c.turn_running) {
      ASSERT_TRUE(model_.wait_for_requests(asked + 1, std::chrono::seconds(30)));
    } else {
      std::string line;
      do {
        line = exec.read_line();
      } while (!line.empty() && line.find("\"turn.completed\"") == std::string::npos);
      ASSERT_FALSE(line.empty()) << read_all(err);
    }
    const auto signalled = std::chrono::steady_clock::now();
    exec.signal(SIGTERM);
    const std::optional<int> status = exec.wait_within(std::chrono::seconds(120));
    model_.release_stalls();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the run while the catalogue build was held";
    EXPECT_LT(took.count(), 10'000) << "the run waited for the catalogue build";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == (c.turn_running ? 1 : 0)) << *status << read_all(err);
    EXPECT_EQ(read_all(err).find("discovery catalog"), std::string::npos) << read_all(err);
    if (c.turn_running) {
      EXPECT_NE(read_all(err).find("Error: interrupted\n"), std::string::npos) << read_all(err);
    }
  }
}

// Whether a file named `name` lies anywhere below `folder`.
bool file_below(const fs::path& folder, const std::string& name) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == name) return true;
  }
  return false;
}

// A served session ends at once while its start-up catalogue build is still
// reading a huge workspace: `kelvo app-server` when its client goes (with
// its own status) and on SIGTERM (by that signal, its running turn
// interrupted, also one whose discovery search waits for the build), the
// editor protocol's server when its editor goes, the workspace daemon on
// SIGTERM. The build given up says nothing. Before, each end waited for the
// whole build.
TEST_F(McpHostile, ServedSessionsEndAtOnceWhileTheCatalogueBuildIsHeld) {
  enum class Turn { None, Stalled, Searching };
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int signal;  // 0: the input ends
    Turn turn;
    int exit_status;  // -1: ended by the signal
  } cases[] = {{"app server, input ends, no turn", {"app-server"}, 0, Turn::None, 0},
               {"app server, SIGTERM, no turn", {"app-server"}, SIGTERM, Turn::None, -1},
               {"app server, SIGTERM, turn waiting for the model", {"app-server"}, SIGTERM, Turn::Stalled, -1},
               {"app server, SIGTERM, turn searching the catalogue", {"app-server"}, SIGTERM, Turn::Searching, -1},
               {"editor protocol, input ends", {"acp"}, 0, Turn::None, 0},
               {"workspace daemon, SIGTERM", {"app-server", "--daemon"}, SIGTERM, Turn::None, 0}};
  std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url());
  fill_with_large_commands(work());
  const fs::path err = root_ / "err.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool daemon = c.words.size() > 1;
    const std::size_t asked = model_.request_count();
    if (c.turn == Turn::Stalled) model_.enqueue(ScriptedResponse::event_stream({}).then_stall());
    if (c.turn == Turn::Searching) {
      model_.enqueue(chat_completions_tool_call("call_1", "discovery.search", Json{{"query", "anything"}}));
      model_.enqueue(chat_completions_text("searched"));
    }
    kelvo_cli_test::AppServerChild server(root_, c.words, {}, {}, err);
    if (c.words.front() == "app-server" && !daemon) {
      ASSERT_NE(server.call("initialize", "{}").find("result"), nullptr);
    }
    if (daemon) {
      // Serving once it says where: its stop signals are taken by then.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!file_below(config(), "endpoint.json") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(file_below(config(), "endpoint.json")) << read_all(err);
    }
    std::string thread;
    if (c.turn != Turn::None) {
      thread = kelvo_cli_test::start_thread_in_work(server, root_);
      ASSERT_FALSE(thread.empty());
      Json started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"go"})");
      ASSERT_NE(started.find("result"), nullptr) << kelvo_base::to_json_string(started);
      ASSERT_TRUE(model_.wait_for_requests(asked + 1, std::chrono::seconds(30)));
    }
    const auto stopped = std::chrono::steady_clock::now();
    if (c.signal != 0) {
      server.signal(c.signal);
    } else {
      server.close_input();
    }
    const std::optional<int> status = server.wait_within(std::chrono::seconds(120));
    model_.release_stalls();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    ASSERT_TRUE(status.has_value()) << "the session did not end while the catalogue build was held";
    EXPECT_LT(took.count(), 3'000) << "the session's end waited for the catalogue build";
    if (c.exit_status < 0) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status << read_all(err);
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_status) << *status << read_all(err);
    }
    EXPECT_EQ(read_all(err).find("discovery catalog"), std::string::npos) << read_all(err);
    if (!thread.empty()) {
      EXPECT_NE(read_all(config() / "threads" / thread / "events.jsonl").find("\"turn.interrupted\""),
                std::string::npos);
    }
  }
}

// The artifact files under the data folder.
std::vector<fs::path> artifact_files(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::recursive_directory_iterator it(data_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("artifact-") && name.ends_with(".txt")) out.push_back(it->path());
  }
  return out;
}

// A large answer over either transport (over HTTP as one JSON body or as an
// event stream) is kept whole in its artifact: the model reads the
// artifact's preview with the true total, and the server answers its next
// call.
TEST_F(McpHostile, ALargeAnswerIsKeptWholeInItsArtifact) {
  FakeModelServer mcp;
  auto http_size = std::make_shared<std::atomic<std::size_t>>(0);
  auto event_stream = std::make_shared<std::atomic<bool>>(false);
  mcp.set_fallback([http_size, event_stream](const RecordedRequest& request) {
    if (request.method == "DELETE") return ScriptedResponse::text(200, "");
    Json body = request.json();
    if (!body.contains("id")) return ScriptedResponse::text(202, "");
    const std::string& method = body.at("method").get_string();
    const std::string id = kelvo_base::to_json_string(body.at("id"));
    std::string text;
    if (method == "initialize") {
      text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":"2025-06-18"}})";
    } else if (method == "tools/list") {
      text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[{"name":"big"},{"name":"echo"}]}})";
    } else if (body.at("params").at("name") == Json("big")) {
      text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" +
             std::string(http_size->load() - 16, 'x') + R"(END-OF-ANSWER-16"}]}})";
    } else {
      text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":"echo: still here"}]}})";
    }
    if (event_stream->load()) {
      return ScriptedResponse::text(200, "event: message\r\ndata: " + text + "\r\n\r\n", "text/event-stream");
    }
    return ScriptedResponse::text(200, text).header("content-type", "application/json");
  });
  enum class Way { Stdio, Json, EventStream };
  for (const std::size_t size : {std::size_t{10'485'776}, std::size_t{62'914'576}}) {
    for (const Way way : {Way::Stdio, Way::Json, Way::EventStream}) {
      const bool http = way != Way::Stdio;
      SCOPED_TRACE((way == Way::Stdio ? "stdio, " : way == Way::Json ? "HTTP, " : "HTTP event stream, ") +
                   std::to_string(size) + " bytes");
      http_size->store(size);
      event_stream->store(way == Way::EventStream);
      write_mcp_json(config(), {http ? "\"s\": {\"url\": \"" + mcp.base_url() + "/mcp\"}"
                                     : server_entry("s", {"big", "echo"}, "\"BIG\": \"" + std::to_string(size) + "\"")});
      const auto before = artifact_files(config());
      const std::size_t asked = model_.request_count();
      model_.enqueue(chat_completions_tool_call("call_1", "mcp__s__big", Json::object()));
      model_.enqueue(chat_completions_tool_call("call_2", "mcp__s__echo", Json{{"text", "still here"}}));
      model_.enqueue(chat_completions_text("done"));
      auto output = exec();
      ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
      std::vector<fs::path> made;
      for (const fs::path& file : artifact_files(config())) {
        if (std::find(before.begin(), before.end(), file) == before.end()) made.push_back(file);
      }
      ASSERT_EQ(made.size(), 1u) << tool_answer(asked + 1).substr(0, 600);
      EXPECT_EQ(fs::file_size(made[0]), size);
      std::ifstream artifact(made[0], std::ios::binary);
      artifact.seekg(static_cast<std::streamoff>(size - 20));
      std::string tail(20, '\0');
      artifact.read(tail.data(), 20);
      EXPECT_EQ(tail, "xxxxEND-OF-ANSWER-16");
      const std::string note = tool_answer(asked + 1);
      EXPECT_NE(note.find("Total output bytes: " + std::to_string(size) + "\n"), std::string::npos) << note.substr(0, 600);
      EXPECT_NE(note.find(" bytes=" + std::to_string(size) + " id="), std::string::npos) << note.substr(0, 600);
      EXPECT_LT(note.size(), 20000u);
      EXPECT_EQ(tool_answer(asked + 2), "echo: still here");
    }
  }
}

TEST_F(McpHostile, WarningsShowAServersEscapesAsTextAndNameToolsThatClash) {
  // "a" comes first in the configuration but answers last.
  write_mcp_json(config(), {server_entry("loud", {}, "\"MODE\": \"ansi\""),
                            server_entry("a", {"b__c"}, "\"INIT_DELAY\": \"1\", \"TAG\": \"a: \""),
                            server_entry("a__b", {"c"}, "\"TAG\": \"a__b: \"")});
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__loud__echo", Json::object()));
  model_.enqueue(chat_completions_tool_call("call_2", "mcp__a__b__c", Json::object()));
  model_.enqueue(chat_completions_text("done"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(output.stderr_bytes.find('\x1b'), std::string::npos) << output.stderr_bytes;
  EXPECT_NE(output.stderr_bytes.find("\\x1b[2J\\x1b[31mboom\\x1b[0m went the server"), std::string::npos)
      << output.stderr_bytes;
  EXPECT_TRUE(tool_answer(1).starts_with("MCP server loud failed to start: ")) << tool_answer(1);
  EXPECT_EQ(tool_answer(1).find('\x1b'), std::string::npos) << tool_answer(1);
  // The configuration's order decides, not which server answered first.
  EXPECT_EQ(occurrences(output.stderr_bytes, "warning: MCP tool c of server a__b and tool b__c of server a both map "
                                             "to mcp__a__b__c; only tool b__c of server a is offered\n"),
            1u)
      << output.stderr_bytes;
  EXPECT_EQ(tool_answer(2), "a: echo: ");
}

// A server that crashes in an app-server session is reaped at once and its
// group ended, while the session goes on.
TEST_F(McpHostile, ACrashedServerIsReapedAndItsGroupEndedWhileTheSessionRuns) {
  std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url());
  write_mcp_json(config(), {server_entry("fragile", {"crash"})});
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__fragile__crash", Json::object()));
  model_.enqueue(chat_completions_text("it crashed"));
  kelvo_cli_test::AppServerChild server(root_);
  const std::string folder = work().string();
  const std::string thread = server.start_thread_in(folder);
  ASSERT_FALSE(thread.empty());
  auto turn = server.call(3, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"crash it"})");
  ASSERT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
  server.until("turn/completed");
  EXPECT_NE(tool_answer(1).find("MCP server fragile exited during tools/call"), std::string::npos) << tool_answer(1);

  auto groups = started_groups();
  ASSERT_EQ(groups.size(), 1u);
  // The session still runs: no zombie, and the grandchild is gone too.
  EXPECT_TRUE(kelvo_cli_test::group_gone_within(groups[0], std::chrono::seconds(5), true))
      << "left in the crashed server's group: " << kelvo_cli_test::describe(kelvo_cli_test::group_members(groups[0], true));
  server.finish();
}

// An HTTP server whose answers are hostile.
TEST_F(McpHostile, AnHttpServersOverDeepAnswerAndRawErrorBodyAreReportedSafely) {
  FakeModelServer mcp;
  mcp.set_fallback([](const RecordedRequest& request) {
    if (request.method == "DELETE") return ScriptedResponse::text(200, "");
    Json body = request.json();
    if (!body.contains("id")) return ScriptedResponse::text(202, "");
    const std::string& method = body.at("method").get_string();
    std::string id = kelvo_base::to_json_string(body.at("id"));
    std::string text;
    if (method == "initialize") {
      text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})";
    } else if (method == "tools/list") {
      text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[{"name":"deep"},{"name":"fail"}]}})";
    } else if (body.at("params").at("name") == Json("fail")) {
      return ScriptedResponse::text(500, "\x1b]0;owned\x07\x1b[31mbad\x1b[0m");
    } else {
      text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[],"x":)" + std::string(150, '[') +
             std::string(150, ']') + "}}";
    }
    return ScriptedResponse::text(200, text).header("content-type", "application/json");
  });
  std::ofstream(work() / ".mcp.json") << R"({"mcpServers": {"web": {"url": ")" << mcp.base_url() << R"(/mcp"}}})";
  model_.enqueue(chat_completions_tool_call("call_1", "mcp__web__deep", Json::object()));
  model_.enqueue(chat_completions_tool_call("call_2", "mcp__web__fail", Json::object()));
  model_.enqueue(chat_completions_text("done"));
  auto output = exec();
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(tool_answer(1),
            "MCP tool call failed: tools/call deep against MCP server web: MCP server web answered with JSON nested "
            "152 levels deep; at most 128 levels are read");
  EXPECT_EQ(tool_answer(2),
            "MCP tool call failed: tools/call fail against MCP server web: MCP server web returned HTTP 500 Internal "
            "Server Error: \\x1b]0;owned\\x07\\x1b[31mbad\\x1b[0m");
  EXPECT_EQ(output.stdout_bytes.find('\x1b'), std::string::npos);
}

// A process extension that misbehaves.
class ProcessExtensionHostile : public McpHostile {
 protected:
  kelvo_base::ProcessOutput exec_with(const std::string& manifest, const std::string& mode) {
    kelvo_ext_process_host::testing::FakeExtension fake(config(), manifest);
    std::ofstream out(config() / "config.toml");
    out << fake_provider_toml(model_.base_url()) << "\n"
        << "[[process_extensions]]\nid = \"fake-ext\"\nmanifest = \"manifest.toml\"\ncommand = \""
        << kelvo_ext_process_host::testing::kPython << "\"\nargs = [\"" << (config() / "ext.py").string() << "\", \""
        << (config() / "manifest.toml").string() << "\"]\n"
        << "[process_extensions.env]\nMODE = \"" << mode << "\"\nFLOOD_BYTES = \"" << (20u << 20) << "\"\nSERVICES = '"
        << kelvo_ext_process_host::testing::kFakeServices << "'\n";
    out.close();
    auto options = kelvo_program_options({"exec", "go"}, work(),
                                         {{"HOME", (root_ / "home").string()},
                                          {"KELVO_CONFIG_DIR", config().string()},
                                          {"KELVO_DATA_DIR", config().string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }
  void SetUp() override {
    if (!kelvo_ext_process_host::testing::python_available()) GTEST_SKIP() << "skipped: /usr/bin/python3 is missing";
    McpHostile::SetUp();
  }
  // The extension's child (its pid in pid.txt) has ended with the run.
  void TearDown() override {
    McpHostile::TearDown();
    const std::string pid = read_all(config() / "pid.txt");
    if (pid.empty()) return;
    auto alive = [&] {
      const std::string stat = read_all(fs::path("/proc") / pid / "stat");
      auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    for (int i = 0; i < 250 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive()) << "the extension's child " << pid << " outlived the run";
    if (alive()) ::kill(std::stoi(pid), SIGKILL);
  }
};

TEST_F(ProcessExtensionHostile, AnExtensionThatExitedIsSaidToHaveExitedWithItsStatus) {
  model_.enqueue(chat_completions_tool_call("call_1", "fake_exit", Json::object()));
  model_.enqueue(chat_completions_tool_call("call_2", "fake_echo", Json{{"word", "again"}}));
  model_.enqueue(chat_completions_text("done"));
  auto output = exec_with(kelvo_ext_process_host::testing::kFakeManifest, "");
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(tool_answer(2), "process extension fake-ext exited with code 0");
}

// Its standard error without line ends is copied in 8 KiB lines at once,
// with its escapes as text.
TEST_F(ProcessExtensionHostile, AStderrFloodIsCopiedInBoundedLines) {
  model_.enqueue(chat_completions_tool_call("call_1", "fake_echo", Json{{"word", "flood"}}));
  model_.enqueue(chat_completions_text("done"));
  auto output = exec_with(kelvo_ext_process_host::testing::kFakeManifest, "flood");
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes.substr(0, 2000);
  EXPECT_EQ(tool_answer(1), "echo:{\"word\": \"flood\"}");
  std::size_t lines = 0;
  std::size_t longest = 0;
  for (std::string_view line : kelvo_base::split(output.stderr_bytes, "\n")) {
    if (line.find("[process-ext fake-ext] xxx") != 0) continue;
    ++lines;
    longest = std::max(longest, line.size());
  }
  EXPECT_EQ(longest, std::string_view("[process-ext fake-ext] ").size() + 8192);
  EXPECT_GE(lines, (20u << 20) / 8192);
  EXPECT_EQ(output.stderr_bytes.find('\x1b'), std::string::npos);
  EXPECT_NE(output.stderr_bytes.find("[process-ext fake-ext] \\x1b[31mred\\x1b[0m"), std::string::npos);
}

TEST_F(ProcessExtensionHostile, ABuiltInToolNameIsRefusedNamingTheExtensionAndItsManifest) {
  std::string manifest = kelvo_ext_process_host::testing::kFakeManifest;
  manifest.replace(manifest.find("name = \"fake_echo\""), std::string_view("name = \"fake_echo\"").size(),
                   "name = \"shell\"");
  auto output = exec_with(manifest, "");
  EXPECT_EQ(output.status.code, 1);
  EXPECT_NE(output.stderr_bytes.find("process extension fake-ext (manifest " + (config() / "manifest.toml").string() +
                                     ") declares the tool \"shell\", which is already registered"),
            std::string::npos)
      << output.stderr_bytes;
  EXPECT_EQ(model_.request_count(), 0u);
}

#else

TEST(McpHostile, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
