// The real Codex, Claude Code and Pi programs that scripts/install-agent-backends
// puts into its cache folder, driven through `kelvo app-server --backend` (and
// Claude Code's stream-JSON mode through `kelvo exec`) under `env -i`, each
// pointed at the loopback fake model server through its own settings in a
// private HOME: one turn per backend runs to "turn/completed" with the fake's
// answer, and no program is left running once the server has gone. A test
// whose program is not installed skips and names the script.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace kelvo_agent_backend_integration_test {
namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

constexpr const char* kAnswer = "the fake model answers the integration turn";

// The launchers of the install script: KELVO_AGENT_BACKENDS_DIR, else
// ~/.cache/kelvo/agent-backends, then bin/.
fs::path installed_bin() {
  if (const char* dir = std::getenv("KELVO_AGENT_BACKENDS_DIR"); dir && *dir) return fs::path(dir) / "bin";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".cache" / "kelvo" / "agent-backends" / "bin";
}

bool installed(const std::string& program) { return ::access((installed_bin() / program).c_str(), X_OK) == 0; }

#define KELVO_REQUIRE_INSTALLED(program, label)                                                        \
  if (!installed(program)) {                                                                           \
    GTEST_SKIP() << "skipped: " label " is not installed (run scripts/install-agent-backends); "       \
                 << (installed_bin() / (program)).string() << " is missing";                         \
  }

// Every process whose environment holds this test's marker: the server's
// children and theirs, however they were started.
std::vector<int> marked_processes(const std::string& marker) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(marker + '\0') == std::string::npos) continue;  // the whole entry
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;  // exited
    found.push_back(pid);
  }
  return found;
}

std::string process_name(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

class IntegrationServer : public kelvo_cli_test::AppServerChild {
 public:
  IntegrationServer(const fs::path& root, const std::string& backend, std::vector<std::string> env)
      : AppServerChild(root, {"app-server", "--backend", backend}, installed_bin(), std::move(env)) {}
};

std::string integration_streamed(const std::vector<Json>& messages) {
  std::string text;
  for (const Json& m : messages) {
    const Json* method = m.find("method");
    if (!method || *method != Json("item/agentMessage/delta")) continue;
    // {"event": {"delta": {"type": "agentMessageText", "delta": TEXT}}}
    const Json* event = m.at("params").find("event");
    const Json* delta = event && event->is_object() ? event->find("delta") : nullptr;
    const Json* piece = delta && delta->is_object() ? delta->find("delta") : nullptr;
    if (piece && piece->is_string()) text += piece->get_string();
  }
  return text;
}

kelvo_fake_model_server::FakeServerOptions answering_options() {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = kAnswer;
  return options;
}

std::string integration_dump(const std::vector<Json>& messages) {
  std::string text;
  for (const Json& m : messages) text += kelvo_base::to_json_string(m) + "\n";
  return text;
}

class AgentBackendIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    marker_ = "KELVO_INTEGRATION_MARK=" + std::to_string(::getpid()) + "-" + root_.filename().string();
  }

  void TearDown() override {
    // Whatever the server started is gone with it; a straggler is reported
    // and then ended, so that it cannot outlive the test.
    std::vector<int> left = marked_processes(marker_);
    for (int i = 0; i < 50 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = marked_processes(marker_);
    }
    for (int pid : left) {
      ADD_FAILURE() << "left running: " << pid << " (" << process_name(pid) << ")";
      ::kill(pid, SIGKILL);
    }
  }

  fs::path home() const { return root_ / "home"; }
  std::string work() const { return (root_ / "work").string(); }

  // The server's further variables, with the marker that its children inherit.
  std::vector<std::string> env(std::vector<std::string> more) const {
    more.push_back(marker_);
    return more;
  }

  // "thread/start" in a fresh workspace on the working folder: the thread id.
  std::string start_thread(IntegrationServer& server) {
    auto init = server.call(1, "initialize", "{}");
    EXPECT_TRUE(init.find("result")) << kelvo_base::to_json_string(init);
    auto ws = server.call(2, "workspace/create",
                          R"({"roots":[{"path":")" + work() + R"("}],"defaultRootPath":")" + work() + R"("})");
    if (!ws.find("result")) {
      ADD_FAILURE() << kelvo_base::to_json_string(ws);
      return {};
    }
    const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
    auto started =
        server.call(3, "thread/start", R"({"workspaceId":")" + ws_id + R"(","cwd":")" + work() + R"("})");
    if (!started.find("result")) {
      ADD_FAILURE() << kelvo_base::to_json_string(started);
      return {};
    }
    // The program runs and carries the marker, so that TearDown's check
    // sees it.
    bool program_seen = false;
    for (int pid : marked_processes(marker_)) program_seen = program_seen || process_name(pid) != "kelvo";
    EXPECT_TRUE(program_seen) << "no backend program carries " << marker_;
    return started.at("result").at("thread").at("id").get_string();
  }

  // One turn to "turn/completed": the fake's answer streamed, the turn
  // completed; its messages.
  std::vector<Json> expect_turn(IntegrationServer& server, const std::string& thread) {
    server.send(10, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"say something"})");
    auto messages = server.until("turn/completed");
    EXPECT_NE(kelvo_cli_test::completed_params(messages).find(R"("status":"completed")"), std::string::npos)
        << kelvo_cli_test::completed_params(messages);
    EXPECT_NE(integration_streamed(messages).find(kAnswer), std::string::npos)
        << "streamed: " << integration_streamed(messages) << "\nmessages: " << integration_dump(messages);
    return messages;
  }

  // The prompt reached the fake model on `path`.
  void expect_model_asked(const std::string& path) {
    bool asked = false;
    std::string seen;
    for (const auto& request : model_.requests()) {
      seen += request.method + " " + request.target + "\n";
      asked = asked || (request.path() == path && request.body.find("say something") != std::string::npos);
    }
    EXPECT_TRUE(asked) << "requests:\n" << seen;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  std::string marker_;
  kelvo_fake_model_server::FakeModelServer model_{answering_options()};
};

TEST_F(AgentBackendIntegration, CodexRunsATurnOnTheFakeModel) {
  KELVO_REQUIRE_INSTALLED("codex", "Codex");
  // A model provider of Codex's own configuration, on the Responses API.
  fs::create_directories(home() / ".codex");
  std::ofstream(home() / ".codex" / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\n\n[model_providers.fake]\nname = \"Fake\"\n"
      << "base_url = \"" << model_.base_url() << "/v1\"\nenv_key = \"KELVO_FAKE_API_KEY\"\nwire_api = \"responses\"\n";
  {
    IntegrationServer server(root_, "codex", env({"KELVO_FAKE_API_KEY=fake-key"}));
    const std::string thread = start_thread(server);
    ASSERT_FALSE(thread.empty());
    // Codex warns that it knows nothing of "fake-model": a notice, never
    // part of the answer.
    const auto messages = expect_turn(server, thread);
    EXPECT_EQ(integration_streamed(messages).find("fake-model"), std::string::npos) << integration_streamed(messages);
    EXPECT_EQ(server.finish(), 0);
  }
  expect_model_asked("/v1/responses");
}

TEST_F(AgentBackendIntegration, PiRunsATurnOnTheFakeModel) {
  KELVO_REQUIRE_INSTALLED("pi", "Pi");
  // A custom provider of Pi's models file, on Chat Completions, as the
  // default model.
  const fs::path agent = home() / ".pi" / "agent";
  fs::create_directories(agent);
  std::ofstream(agent / "models.json") << R"({"providers":{"fake":{"baseUrl":")" << model_.base_url()
                                       << R"(/v1","api":"openai-completions","apiKey":"fake-key",)"
                                       << R"("models":[{"id":"fake-model"}]}}})";
  std::ofstream(agent / "settings.json") << R"({"defaultProvider":"fake","defaultModel":"fake-model"})";
  {
    IntegrationServer server(root_, "pi", env({"PI_OFFLINE=1"}));
    const std::string thread = start_thread(server);
    ASSERT_FALSE(thread.empty());
    expect_turn(server, thread);
    EXPECT_EQ(server.finish(), 0);
  }
  expect_model_asked("/v1/chat/completions");
}

// Claude Code on the Messages API of the fake: a bearer token (an API key
// would ask whether to use it) and a home whose onboarding is done and
// whose working folder is trusted.
std::vector<std::string> claude_env(const std::string& base_url) {
  return {"ANTHROPIC_BASE_URL=" + base_url, "ANTHROPIC_AUTH_TOKEN=fake-token",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1"};
}

void write_claude_home(const fs::path& home, const std::string& work) {
  Json projects = Json::object();
  Json trusted = Json::object();
  trusted["hasTrustDialogAccepted"] = Json(true);
  projects[work] = std::move(trusted);
  Json state = Json::object();
  state["hasCompletedOnboarding"] = Json(true);
  state["theme"] = Json("dark");
  state["projects"] = std::move(projects);
  std::ofstream(home / ".claude.json") << kelvo_base::to_json_string(state);
}

TEST_F(AgentBackendIntegration, ClaudeCodeRunsATurnInItsTerminal) {
  KELVO_REQUIRE_INSTALLED("claude", "Claude Code");
  write_claude_home(home(), work());
  // Under the default policy Claude Code would start with its permission
  // checks off, which it refuses to do for root (CI runs as root).
  std::ofstream(root_ / "config" / "config.toml") << "[policy_modes]\ndefault = \"default\"\n";
  {
    IntegrationServer server(root_, "claude-code", env(claude_env(model_.base_url())));
    const std::string thread = start_thread(server);
    ASSERT_FALSE(thread.empty());
    // The composer is up before the prompt is typed.
    Json frame;
    for (int i = 0; i < 400; ++i) {
      auto read = server.call(100 + i, "thread/terminal/read", R"({"threadId":")" + thread + R"("})");
      ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read);
      frame = read.at("result");
      if (frame.at("readyForTurn") == Json(true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(frame.at("readyForTurn"), Json(true)) << kelvo_base::to_json_string(frame);
    expect_turn(server, thread);
    EXPECT_EQ(server.finish(), 0);
  }
  expect_model_asked("/v1/messages");
}

TEST_F(AgentBackendIntegration, ClaudeCodeAsRootRefusesBypassAndTheThreadStartSaysSo) {
  KELVO_REQUIRE_INSTALLED("claude", "Claude Code");
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: Claude Code refuses bypass permissions only for root";
  write_claude_home(home(), work());
  {
    // The default policy is bypass, which Claude Code will not take from root.
    IntegrationServer server(root_, "claude-code", env(claude_env(model_.base_url())));
    ASSERT_TRUE(server.call(1, "initialize", "{}").find("result"));
    auto ws = server.call(2, "workspace/create",
                          R"({"roots":[{"path":")" + work() + R"("}],"defaultRootPath":")" + work() + R"("})");
    ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
    const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
    auto started =
        server.call(3, "thread/start", R"({"workspaceId":")" + ws_id + R"(","cwd":")" + work() + R"("})");
    ASSERT_TRUE(started.find("error")) << kelvo_base::to_json_string(started);
    const std::string message = started.at("error").at("message").get_string();
    EXPECT_NE(message.find("Claude Code exited while starting"), std::string::npos) << message;
    EXPECT_NE(message.find("root"), std::string::npos) << message;
    EXPECT_EQ(server.finish(), 0);
  }
}

TEST_F(AgentBackendIntegration, ClaudeCodeStreamJsonRunsAnEngineRound) {
  KELVO_REQUIRE_INSTALLED("claude", "Claude Code");
  write_claude_home(home(), work());
  std::ofstream(root_ / "config" / "config.toml")
      << "model = \"kelvo/claude-code/sonnet\"\n\n[providers.claude-code]\ncli_path = \""
      << (installed_bin() / "claude").string() << "\"\n";
  std::vector<std::pair<std::string, std::string>> vars{{"HOME", home().string()},
                                                        {"KELVO_DATA_DIR", (root_ / "config").string()}};
  for (const std::string& entry : env(claude_env(model_.base_url()))) {
    vars.emplace_back(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
  }
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto options = kelvo_program_options({"exec", "say something"}, root_ / "work", std::move(vars));
  auto output = runtime.block_on(kelvo_base::run_process(options, std::chrono::seconds(120), ""));
  ASSERT_FALSE(output.timed_out) << "kelvo exec did not end";
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_NE(output.stdout_bytes.find(kAnswer), std::string::npos) << output.stdout_bytes;
  expect_model_asked("/v1/messages");
}

#undef KELVO_REQUIRE_INSTALLED

#else

TEST(AgentBackendIntegration, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
}  // namespace kelvo_agent_backend_integration_test
