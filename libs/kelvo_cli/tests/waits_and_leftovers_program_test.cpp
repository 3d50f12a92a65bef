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

#endif

}  // namespace
