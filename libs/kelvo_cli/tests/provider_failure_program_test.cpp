// What `kelvo exec`, run as a user runs it, says when a model provider cannot
// be reached or streams something that is not an event: one line on standard
// error that names the provider and the cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/refused_port.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using Env = std::vector<std::pair<std::string, std::string>>;

class ProviderFailureProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  // `kelvo exec` under an empty environment with `env` added; `offline` runs
  // it in a network namespace of its own, where no host resolves.
  kelvo_base::ProcessOutput exec(const std::string& model, Env env, bool offline = false) {
    env.insert(env.end(), {{"HOME", (root_ / "home").string()},
                           {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                           {"KELVO_DATA_DIR", (root_ / "config").string()}});
    std::vector<std::string> words{"exec"};
    if (!model.empty()) words.insert(words.end(), {"--model", model});
    words.push_back("say hi");
    auto options = kelvo_program_options(std::move(words), root_ / "work", std::move(env));
    if (offline) {
      options.args.insert(options.args.begin(), {"-rn", options.program});
      options.program = "/usr/bin/unshare";
    }
    return runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  }

  void write_config(const std::string& text) {
    std::ofstream(root_ / "config" / "config.toml") << text;
    fs::permissions(root_ / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }

  // A custom provider "fake" of `protocol` at `base_url` (with "/v1").
  void use_custom(const std::string& base_url, const std::string& protocol) {
    write_config(fake_provider_toml(base_url, protocol) + "api_key = \"sk-fake-0123456789\"\n");
  }

  static bool can_go_offline() {
    return fs::exists("/usr/bin/unshare") && std::system("/usr/bin/unshare -rn true >/dev/null 2>&1") == 0;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

void expect_one_line(const kelvo_base::ProcessOutput& run, const std::string& start, const std::string& cause,
                     const std::string& label) {
  EXPECT_FALSE(run.timed_out) << label;
  EXPECT_EQ(run.status.code, 1) << label << ": " << run.stderr_bytes;
  EXPECT_EQ(run.stderr_bytes.rfind("Error: " + start, 0), 0u) << label << ": " << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find(cause), std::string::npos) << label << ": " << run.stderr_bytes;
  EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << label << ": "
                                                                                    << run.stderr_bytes;
}

// A host that does not resolve: the line names the provider over the
// engine's own context and the resolver's answer, for every engine family.
TEST_F(ProviderFailureProgram, AnUnreachableProviderIsNamedWithTheCause) {
  struct Case {
    const char* label;
    std::string model;       // empty: the configured custom provider
    Env env;                 // what selects the provider and where it is
    const char* protocol;    // of the custom provider, when there is one
    bool offline;            // the host is fixed: no network at all instead
    std::string start;
    std::string cause;
    std::string config = "";  // config.toml, without a custom provider
  };
  const std::string nowhere = "http://nowhere.invalid";
  const std::vector<Case> cases = {
      {"chat completions", "", {}, "chat_completions", false, "provider \"fake\": ", "nowhere.invalid"},
      {"responses", "", {}, "responses", false, "provider \"fake\": ", "nowhere.invalid"},
      {"xai",
       "kelvo/xai/grok-4.7",
       {{"XAI_API_KEY", "xai-fake-0123456789"}, {"XAI_BASE_URL", nowhere + "/v1"}},
       nullptr,
       false,
       "provider \"xai\": xAI Responses error: ",
       "failed to resolve nowhere.invalid"},
      {"openrouter",
       "kelvo/openrouter/anthropic/claude-fable-5.2",
       {{"OPENROUTER_API_KEY", "sk-or-fake-0123456789"}},
       nullptr,
       false,
       "provider \"openrouter\": OpenRouter Responses error: ",
       "failed to resolve nowhere.invalid",
       "[providers.openrouter]\nbase_url = \"" + nowhere + "/api/v1\"\n"},
      {"openai", "kelvo/openai/gpt-6.2-astra", {{"OPENAI_API_KEY", "sk-fake-0123456789"}}, nullptr, true,
       "provider \"openai\": ", "failed to resolve api.openai.com"},
      {"anthropic", "kelvo/anthropic/claude-fable-5-2", {{"ANTHROPIC_API_KEY", "sk-ant-fake-0123456789"}}, nullptr,
       true, "provider \"anthropic\": ", "failed to resolve api.anthropic.com"},
      {"gemini", "kelvo/gemini/gemini-3.1-pro-preview", {{"GEMINI_API_KEY", "gm-fake-0123456789"}}, nullptr, true,
       "provider \"gemini\": ", "failed to resolve generativelanguage.googleapis.com"},
  };
  const bool offline_ok = can_go_offline();
  for (const Case& c : cases) {
    if (c.offline && !offline_ok) {
      ADD_FAILURE() << c.label << ": this machine cannot run a program without network (unshare -rn)";
      continue;
    }
    if (c.protocol != nullptr) {
      use_custom(nowhere, c.protocol);
    } else {
      write_config(c.config);
    }
    auto run = exec(c.model, c.env, c.offline);
    expect_one_line(run, c.start, c.cause, c.label);
    // A context built from its cause does not say the cause twice.
    const auto first = run.stderr_bytes.find(c.cause);
    EXPECT_EQ(run.stderr_bytes.find(c.cause, first + 1), std::string::npos) << c.label << ": " << run.stderr_bytes;
  }
}

// A model server whose event stream holds text that is not JSON, or half an
// event: the line names the provider and the stream, not the parser's
// message alone.
TEST_F(ProviderFailureProgram, AStreamOfNonJsonNamesTheProviderAndTheStream) {
  struct Case {
    const char* label;
    std::string model;
    const char* protocol;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"chat completions", "", "chat_completions", "provider \"fake\": invalid event in the response stream: "},
      {"responses", "", "responses",
       "provider \"fake\": invalid Responses SSE data: failed to parse Responses SSE data as JSON: "},
      {"xai", "kelvo/xai/grok-4.7", nullptr,
       "provider \"xai\": invalid Responses SSE data: failed to parse Responses SSE data as JSON: "},
  };
  for (const Case& c : cases) {
    for (const std::string data : {"this is not json", R"({"choices":[{"delta":{"content":"hi")"}) {
      FakeModelServer server;
      server.set_fallback([data](const kelvo_fake_model_server::RecordedRequest&) {
        return ScriptedResponse::event_stream({kelvo_fake_model_server::sse_frame(data)});
      });
      Env env;
      if (c.protocol != nullptr) {
        use_custom(server.base_url(), c.protocol);
      } else {
        write_config("");
        env = {{"XAI_API_KEY", "xai-fake-0123456789"}, {"XAI_BASE_URL", server.base_url() + "/v1"}};
      }
      expect_one_line(exec(c.model, env), c.start, " at line 1", std::string(c.label) + " given " + data);
    }
  }
}

// A peer that takes the connection and then says nothing: a model server
// whose TLS handshake never comes, or a proxy that never answers CONNECT.
// Engines without a response-header deadline (Chat Completions, Gemini)
// waited for it for good; the handshake time-out ends the turn with one
// line naming the provider.
TEST_F(ProviderFailureProgram, AHandshakeThatNeverComesEndsTheTurn) {
  const kelvo_base::testing::SilentPort silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    const char* label;
    std::string model;  // empty: the configured custom provider
    Env env;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"chat completions over TLS", "", {}, "timed out during the TLS handshake with 127.0.0.1"},
      {"gemini through a proxy",
       "kelvo/gemini/gemini-3.1-pro-preview",
       {{"GEMINI_API_KEY", "gm-fake-0123456789"}, {"HTTPS_PROXY", "http://" + at}},
       "timed out connecting through the proxy"},
  };
  for (const Case& c : cases) {
    if (c.model.empty()) {
      use_custom("https://" + at, "chat_completions");
    } else {
      write_config("");
    }
    Env env = c.env;
    env.emplace_back("KELVO_HTTP_HANDSHAKE_TIMEOUT_MS", "200");
    auto run = exec(c.model, env);
    const std::string provider = c.model.empty() ? "fake" : "gemini";
    expect_one_line(run, "provider \"" + provider + "\": ", c.cause, c.label);
  }
}

#endif

}  // namespace
