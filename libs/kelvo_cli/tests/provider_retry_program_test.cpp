// How the `kelvo` program, run as a user runs it (a child process under an
// empty environment), treats a provider that asks it to come back much later.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

// Far below the day the server asks for; a run that needs it has waited.
constexpr auto kRetryRunLimit = std::chrono::seconds(60);

class ProviderRetryProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words) {
    auto o = kelvo_program_options(std::move(words), root_ / "work",
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                    {"KELVO_DATA_DIR", (root_ / "config").string()}});
    return runtime_.block_on(kelvo_base::run_process(o, kRetryRunLimit, ""));
  }

  void use_provider(const FakeModelServer& server, const std::string& protocol) {
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(server.base_url(), protocol) << "api_key = \"sk-retry-secret\"\n";
    // Owner-only, as a file holding a key should be (others get a warning).
    fs::permissions(root_ / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
    // A file holding a key is kept private, or kelvo warns about it.
    fs::permissions(root_ / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// A 429 whose Retry-After asks for a day is not waited for, neither by the
// provider's own retries nor by the turn's: one request, then the error.
TEST_F(ProviderRetryProgram, ADayLongRetryAfterEndsTheRunAtOnceWithTheError) {
  for (const char* protocol : {"chat_completions", "responses"}) {
    FakeModelServer server;
    server.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
      return ScriptedResponse::text(429, R"({"error":{"message":"slow down, come back tomorrow"}})")
          .header("retry-after", "86400");
    });
    use_provider(server, protocol);
    auto run = kelvo({"exec", "say hi"});
    EXPECT_FALSE(run.timed_out) << protocol;
    EXPECT_EQ(run.status.code, 1) << protocol << ": " << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "") << protocol;
    EXPECT_EQ(run.stderr_bytes.rfind("Error: ", 0), 0u) << protocol << ": " << run.stderr_bytes;
    // The message a person reads, on one line: not the error record's JSON.
    EXPECT_EQ(run.stderr_bytes.rfind("Error: {", 0), std::string::npos) << protocol << ": " << run.stderr_bytes;
    EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
    EXPECT_NE(run.stderr_bytes.find("429"), std::string::npos) << protocol << ": " << run.stderr_bytes;
    // How long the provider asked for, so the reader knows when to try again.
    EXPECT_NE(run.stderr_bytes.find("the provider asked to wait 24 hours (Retry-After: 86400 s)"), std::string::npos)
        << protocol << ": " << run.stderr_bytes;
    EXPECT_EQ(run.stderr_bytes.find("sk-retry-secret"), std::string::npos) << protocol << ": " << run.stderr_bytes;
    EXPECT_EQ(server.request_count(), 1u) << protocol;
    // --json keeps the record in the turn.failed event.
    auto json = kelvo({"exec", "--json", "say hi"});
    EXPECT_NE(json.stdout_bytes.find(R"("type":"turn.failed","error":"{\"message\":)"), std::string::npos)
        << json.stdout_bytes;
  }
}

// "resume" is the subcommand only right after "exec": elsewhere it starts a
// prompt, and the run says how to resume instead.
TEST_F(ProviderRetryProgram, APromptThatLooksLikeResumeSaysHowToResume) {
  FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text("fresh"));
  use_provider(server, "chat_completions");
  auto run = kelvo({"exec", "--json", "resume", "--last", "x"});
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("kelvo exec resume --last --json x"), std::string::npos) << run.stderr_bytes;
}

#endif

}  // namespace
