// The `kelvo` program, run as a user runs it (under `env -i`), against peers
// and neighbours that make it wait or leave things behind: a provider that
// sends its headers and then nothing, one that asks to be left alone for a
// day, another writer's temporary files in the program's own folders under
// a clock that runs ahead, and a start that fails half way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
namespace fake = kelvo_fake_model_server;
using kelvo_base::Json;
using fake::FakeModelServer;
using fake::RecordedRequest;
using fake::ScriptedResponse;
using Env = std::vector<std::pair<std::string, std::string>>;

class WaitsAndLeftoversProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  fs::path config() const { return root_ / "config"; }
  fs::path threads() const { return config() / "threads"; }
  fs::path work() const { return root_ / "work"; }

  void use_provider(const std::string& protocol = "chat_completions") {
    std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url(), protocol);
  }

  kelvo_base::ProcessOptions options(std::vector<std::string> words, Env env = {}) {
    env.emplace_back("HOME", (root_ / "home").string());
    env.emplace_back("KELVO_CONFIG_DIR", config().string());
    env.emplace_back("KELVO_DATA_DIR", config().string());
    return kelvo_program_options(std::move(words), work(), std::move(env));
  }

  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words, Env env = {}) {
    auto output = runtime_.block_on(kelvo_base::run_process(options(std::move(words), std::move(env)), kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeModelServer model_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// Headers of an event stream, then not one byte more.
ScriptedResponse headers_then_nothing(const char* content_type) {
  ScriptedResponse silent;
  silent.headers.emplace_back("content-type", content_type);
  silent.then_stall();
  return silent;
}

// A provider that answers 200 with its stream's headers and then sends
// nothing holds no turn for ever, in any engine: the stream's idle bound
// runs from the headers, and the one error line names it.
TEST_F(WaitsAndLeftoversProgram, AStreamThatSentOnlyItsHeadersEndsTheTurnInEveryEngine) {
  const auto certificates = fake::make_test_certificates({"api.anthropic.com", "generativelanguage.googleapis.com"});
  fake::FakeServerOptions tunnel_options;
  tunnel_options.certificate_pem = certificates.certificate_pem;
  tunnel_options.private_key_pem = certificates.private_key_pem;
  tunnel_options.tls_inside_tunnel = true;
  FakeModelServer tunnel(tunnel_options);
  kelvo_base::write_file_atomic(root_ / "ca.pem", certificates.ca_pem);
  const Env proxied{{"HTTPS_PROXY", tunnel.base_url()}, {"SSL_CERT_FILE", (root_ / "ca.pem").string()}};

  struct Case {
    std::string name;
    std::string protocol;  // of the configured provider "fake"
    std::string model;     // empty: the configured provider's
    Env env;
    FakeModelServer* server;
    const char* content_type;
    std::string told;  // in the one line of standard error
  };
  const std::vector<Case> cases = {
      {"chat completions", "chat_completions", "", {{"KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS", "300"}}, &model_,
       "text/event-stream", "Chat Completions stream from fake sent nothing for 300 ms"},
      {"responses", "responses", "", {{"KELVO_RESPONSES_STREAM_IDLE_TIMEOUT_MS", "300"}}, &model_,
       "text/event-stream", "idle_timeout_ms=300"},
      {"anthropic", "chat_completions", "kelvo/anthropic/claude-fable-5-2",
       {{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"KELVO_ANTHROPIC_STREAM_IDLE_TIMEOUT_MS", "300"}}, &tunnel,
       "text/event-stream", "anthropic\": operation timed out: no data received within the read time-out"},
      {"gemini", "chat_completions", "kelvo/gemini/gemini-3.1-pro-preview",
       {{"GEMINI_API_KEY", "gemini-test"}, {"KELVO_GEMINI_STREAM_IDLE_TIMEOUT_MS", "300"}}, &tunnel,
       "text/event-stream",
       "streamGenerateContent stream from Gemini sent nothing for 300 ms (KELVO_GEMINI_STREAM_IDLE_TIMEOUT_MS)"},
      {"bedrock", "chat_completions", "kelvo/bedrock/global.anthropic.claude-sonnet-4-5-20250929-v1:0",
       {{"AWS_BEARER_TOKEN_BEDROCK", "bedrock-test"},
        {"AWS_REGION", "us-east-1"},
        {"BEDROCK_BASE_URL", model_.base_url()},
        {"KELVO_BEDROCK_STREAM_IDLE_TIMEOUT_MS", "300"}},
       &model_, "application/vnd.amazon.eventstream", "Bedrock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url(), c.protocol);
    const ScriptedResponse silent = headers_then_nothing(c.content_type);
    c.server->set_fallback([silent](const RecordedRequest&) { return silent; });
    Env env = c.env;
    if (c.server == &tunnel) env.insert(env.end(), proxied.begin(), proxied.end());
    std::vector<std::string> words{"exec"};
    if (!c.model.empty()) words.insert(words.end(), {"--model", c.model});
    words.push_back("say hi");
    const auto run = kelvo(words, env);
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
    EXPECT_EQ(run.stderr_bytes.rfind("Error: ", 0), 0u) << run.stderr_bytes;
    EXPECT_NE(run.stderr_bytes.find(c.told), std::string::npos) << run.stderr_bytes;
    EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
    EXPECT_GE(c.server->request_count(), 1u);
    model_.release_stalls();
    tunnel.release_stalls();
  }
}

// `kelvo words...` with its clock `offset` ahead (faketime's form, "+1h")
// of the file system's, under `env -i` as ever.
kelvo_base::ProcessOptions with_clock_ahead(kelvo_base::ProcessOptions o, const std::string& offset) {
  std::vector<std::string> args{"-f", offset, o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.program = "/usr/bin/faketime";
  o.args = std::move(args);
  // Times read from the disk stay the disk's own; the sanitizer runtime
  // need not come first when libfaketime is preloaded.
  o.env.emplace_back("NO_FAKE_STAT", "1");
  // Its timed waits stall when libfaketime moves the monotonic clock.
  o.env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  bool asan = false;
  for (auto& [name, value] : o.env) {
    if (name == "ASAN_OPTIONS") {
      value += ":verify_asan_link_order=0";
      asan = true;
    }
  }
  if (!asan) o.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
  return o;
}

pid_t a_pid_that_ended() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::set<std::string> temporaries_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (kelvo_base::is_atomic_write_temporary(name)) names.insert(name);
  }
  return names;
}

// A run whose clock is an hour ahead of the file system's (a network share
// whose server lags, a clock stepped forward) leaves another writer's
// temporaries in the threads folder alone: one marked by a process that
// runs, and an unmarked one only seconds old. What writers that are gone
// left (a marked one of an ended process, an unmarked one days old) still
// goes.
TEST_F(WaitsAndLeftoversProgram, AClockAheadOfTheDiskRemovesNoTemporaryOfAWriterThatRuns) {
  if (!fs::exists("/usr/bin/faketime")) GTEST_SKIP() << "skipped: needs faketime (Debian's faketime package)";
  model_.set_fallback([](const RecordedRequest&) { return fake::chat_completions_text("fine"); });
  use_provider();
  ASSERT_EQ(kelvo({"exec", "first"}).status.code, 0);

  // This test process stands for the writer that runs.
  const std::string running = kelvo_base::atomic_write_temporary_name("index.json", "0a1b2c3d");
  const std::size_t scope_at = running.rfind('-') + 1;
  const std::string scope = running.substr(scope_at, 8);
  const std::string ended =
      ".index.json.w" + std::to_string(a_pid_that_ended()) + "-1-" + scope + ".0a1b2c3e.tmp";
  const std::string unmarked_recent = ".index.json.0a1b2c3f.tmp";
  const std::string unmarked_ancient = ".index.json.0a1b2c40.tmp";
  for (const std::string& name : {running, ended, unmarked_recent, unmarked_ancient}) {
    std::ofstream(threads() / name) << "{";
  }
  const auto days_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(72));
  const timespec times[2] = {{days_ago, 0}, {days_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (threads() / unmarked_ancient).c_str(), times, 0), 0);

  const auto run = runtime_.block_on(
      kelvo_base::run_process(with_clock_ahead(options({"exec", "second"}), "+1h"), kRunLimit, ""));
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(temporaries_in(threads()), (std::set<std::string>{running, unmarked_recent}));

}

// Thread starts under ever fewer descriptors (ulimit -n) fail with an
// error and leave nothing behind: every folder in the threads folder is a
// thread that the list shows, and the server's warnings say each cause once.
TEST_F(WaitsAndLeftoversProgram, AThreadStartThatFailsLeavesNoFolderBehind) {
  model_.set_fallback([](const RecordedRequest&) { return fake::chat_completions_text("fine"); });
  use_provider();
  kelvo_cli_test::AppServerChild server(root_, {"app-server"}, {}, {}, root_ / "server.err");
  ASSERT_NE(server.call("initialize", "{}").find("result"), nullptr);
  const Json ws = server.call("workspace/create", R"({"roots":[{"path":")" + work().string() +
                                                      R"("}],"defaultRootPath":")" + work().string() + R"("})");
  ASSERT_NE(ws.find("result"), nullptr) << kelvo_base::to_json_string(ws);
  const std::string start = R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() + R"("})";
  ASSERT_NE(server.call("thread/start", start).find("result"), nullptr);

  struct rlimit before {};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  int failed = 0;
  for (rlim_t files = 40; files >= 8; files -= 2) {
    const struct rlimit limit {files, before.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    for (int i = 0; i < 3; ++i) {
      const Json started = server.call("thread/start", start);
      if (started.find("result") == nullptr) ++failed;
    }
  }
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);
  EXPECT_GT(failed, 0) << "no start failed: the limits were not low enough";

  const Json listed = server.call("thread/list", R"({"limit":1000})");
  ASSERT_NE(listed.find("result"), nullptr) << kelvo_base::to_json_string(listed);
  std::set<std::string> shown;
  for (const Json& thread : listed.at("result").at("data").get_array()) shown.insert(thread.at("id").get_string());
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(threads())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.size() == 36) folders.insert(name);
  }
  EXPECT_EQ(folders, shown);

  const std::string warnings = read_all(root_ / "server.err");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < warnings.size();) {
    const std::size_t end = std::min(warnings.find('\n', at), warnings.size());
    // The program's own warnings; a sanitizer's notes are not its.
    if (warnings.compare(at, 9, "warning: ") == 0) lines.push_back(warnings.substr(at, end - at));
    at = end + 1;
  }
  const std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), lines.size()) << warnings;
}

// Whether the last message of a Chat Completions request is a tool's result.
bool is_a_tool_answer(const RecordedRequest& request) {
  const Json body = request.json();
  const Json* messages = body.find("messages");
  if (messages == nullptr || !messages->is_array() || messages->get_array().empty()) return false;
  const Json* role = messages->get_array().back().find("role");
  return role != nullptr && *role == Json("tool");
}

// Runs `copies` of `kelvo words...` at once from a shell (each one's
// standard error to err.N under the root): what they printed on standard
// error, all of it, once every one has ended within `limit`.
kelvo_base::ProcessOutput run_copies(kelvo_base::ProcessOptions o, int copies, const fs::path& root,
                                     std::chrono::seconds limit, kelvo_base::Runtime& runtime) {
  std::string script = "i=0; while [ $i -lt " + std::to_string(copies) +
                       " ]; do \"$0\" \"$@\" >/dev/null 2>\"" + root.string() +
                       "/err.$i\" || echo \"copy $i failed\" >&2 & i=$((i+1)); done; wait; cat \"" + root.string() +
                       "\"/err.*";
  std::vector<std::string> args{"-c", script, o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.program = "/bin/sh";
  o.args = std::move(args);
  return runtime.block_on(kelvo_base::run_process(o, limit, ""));
}

// A dozen runs at once on a loaded machine, each calling a tool of an HTTP
// MCP server that takes 2 s and answers over an event stream: every call
// gets its answer and every run ends, long before the call's 120 s bound.
TEST_F(WaitsAndLeftoversProgram, SlowHttpMcpCallsUnderLoadAllGetTheirAnswers) {
  FakeModelServer mcp;
  mcp.set_fallback([](const RecordedRequest& request) {
    if (request.method == "DELETE") return ScriptedResponse::text(200, "");
    const Json body = request.json();
    if (!body.contains("id")) return ScriptedResponse::text(202, "");
    const std::string& method = body.at("method").get_string();
    Json result;
    if (method == "initialize") {
      result = Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}};
    } else if (method == "tools/list") {
      result = Json{{"tools", Json::array({Json{{"name", "wait"},
                                                {"description", "Waits two seconds"},
                                                {"inputSchema", Json{{"type", "object"}}}}})}};
    } else {
      result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", "waited"}}})}};
      const Json message{{"jsonrpc", "2.0"}, {"id", body.at("id")}, {"result", result}};
      ScriptedResponse slow = ScriptedResponse::event_stream(
          {fake::sse_frame(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}})")});
      slow.header("content-type", "text/event-stream").header("mcp-session-id", "s-1");
      slow.then_stall(std::chrono::milliseconds(2000));
      slow.body.push_back(fake::BodyStep{fake::BodyStep::Kind::Bytes, fake::sse_frame(kelvo_base::to_json_string(message)), {}});
      return slow;
    }
    const Json message{{"jsonrpc", "2.0"}, {"id", body.at("id")}, {"result", result}};
    return ScriptedResponse::text(200, kelvo_base::to_json_string(message)).header("mcp-session-id", "s-1");
  });
  std::ofstream(work() / ".mcp.json") << R"({"mcpServers": {"slow": {"url": ")" << mcp.base_url() << R"(/mcp"}}})";
  model_.set_fallback([](const RecordedRequest& request) {
    if (is_a_tool_answer(request)) return fake::chat_completions_text("done");
    return fake::chat_completions_tool_call("call_wait", "mcp__slow__wait", Json::object());
  });
  use_provider();

  constexpr int kCopies = 12;
  const auto started = std::chrono::steady_clock::now();
  const auto together = run_copies(options({"exec", "--mode", "bypass", "wait for it"}), kCopies, root_,
                                   std::chrono::seconds(110), runtime_);
  ASSERT_FALSE(together.timed_out) << "a run waited past its MCP call's answer";
  EXPECT_EQ(together.stdout_bytes.find("failed"), std::string::npos) << together.stdout_bytes;
  int answered = 0;
  for (const RecordedRequest& request : model_.requests()) {
    if (!is_a_tool_answer(request)) continue;
    const Json body = request.json();
    if (body.at("messages").get_array().back().at("content") == Json("waited")) ++answered;
  }
  EXPECT_EQ(answered, kCopies);
  std::cerr << "copies ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
}

#endif

}  // namespace
