// `kelvo app-server` under `env -i`, driven over stdio as a client drives it:
// usage statistics after a turn against the loopback fake model server, the
// evaluation reports of a folder the test writes, and the memory methods of
// a build without a memory store, and sign-in status with no tokens stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_server_child.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

using ServerChild = kelvo_cli_test::AppServerChild;

// A reply without an error yields the whole response as text, so a call that succeeds when a
// refusal was expected fails the comparison and shows what came back.
std::string message_of(const Json& response) {
  const auto* error = response.find("error");
  return error ? error->at("message").get_string() : "(answered: " + kelvo_base::to_json_string(response) + ")";
}

// Each test starts its own server as a local variable, after SetUp has written the config, and the
// child is gone before the fake model server and the scratch folder are destroyed.
class AppServerServicesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    // Canonical needs an existing path, so this follows the directory creation; it also resolves
    // symlinks in the temporary path.
    root_ = fs::canonical(scratch_.path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its permissions change and a child reads it.
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(fake_.base_url()) << "api_key = \"sk-test\"\n";
    // Replaces the mode with 0600, since the file holds an API key.
    fs::permissions(root_ / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_fake_model_server::FakeModelServer fake_;
};

TEST_F(AppServerServicesProgram, StatsCountTheTurnThatRan) {
  ServerChild server(root_);
  const std::string thread = kelvo_cli_test::start_thread_in_work(server, root_);
  ASSERT_FALSE(thread.empty());
  // Queued before the turn starts, so the model request finds a reply waiting.
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("hello", "fake-model"));
  auto turn = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"hi"})");
  ASSERT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
  // Without this wait the statistics could be read while the turn is still running, and
  // completedTurnCount might be 0.
  server.until("turn/completed");

  // Backfill reads the stored thread; what the live recorder already took
  // in is not counted twice.
  auto backfill = server.call("stats/backfill", "{}");
  ASSERT_TRUE(backfill.find("result")) << kelvo_base::to_json_string(backfill);
  auto summary = server.call("stats/summary", "{}");
  ASSERT_TRUE(summary.find("result")) << kelvo_base::to_json_string(summary);
  EXPECT_EQ(summary.at("result").at("summary").at("turnCount"), Json(std::uint64_t{1}));
  EXPECT_EQ(summary.at("result").at("summary").at("completedTurnCount"), Json(std::uint64_t{1}));
  auto sessions = server.call("stats/sessions", R"({"filter":{"threadId":")" + thread + R"("}})");
  ASSERT_EQ(sessions.at("result").at("sessions").get_array().size(), 1u) << kelvo_base::to_json_string(sessions);
  // One past the maximum is refused with an error, not lowered to 1000.
  EXPECT_EQ(message_of(server.call("stats/tools", R"({"filter":{"limit":1001}})")),
            "limit 1001 exceeds the maximum of 1000");

  // Nothing here creates "out", so the export has to make the parent folder itself.
  const fs::path exported = root_ / "out" / "usage.jsonl";
  auto written = server.call("stats/export", R"({"outputPath":")" + exported.string() + R"("})");
  ASSERT_TRUE(written.find("result")) << kelvo_base::to_json_string(written);
  std::ifstream in(exported);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Every record ends in a newline, the last one included: three records give three newlines. An
  // empty file with 0 records would also match, which the thread id check below rules out.
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')),
            written.at("result").at("records").get_uint());
  EXPECT_NE(text.find(thread), std::string::npos);
}

TEST_F(AppServerServicesProgram, EvalReportsOfTheWorkspaceAndMemoryWithoutAStore) {
  // The folder name "run-1" is the report id that the read call passes later.
  const fs::path report = root_ / "work" / "evals" / "reports" / "run-1";
  fs::create_directories(report);
  std::ofstream(report / "eval-run.json")
      << R"({"suiteId":"smoke","fixtureDir":"f","outputDir":"o","offline":true,)"
      << R"("generatedAt":"2026-02-01T10:00:00Z","results":[]})";
  std::ofstream(report / "eval-report.md") << "# Smoke\n\nall good\n";

  ServerChild server(root_);
  auto listed = server.call("eval/reports/list", "{}");
  ASSERT_TRUE(listed.find("result")) << kelvo_base::to_json_string(listed);
  ASSERT_EQ(listed.at("result").at("reports").get_array().size(), 1u);
  EXPECT_EQ(listed.at("result").at("reports").get_array()[0].at("suiteId"), Json("smoke"));
  auto read = server.call("eval/report/read", R"({"reportId":"run-1"})");
  ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read);
  EXPECT_EQ(read.at("result").at("markdown"), Json("# Smoke\n\nall good\n"));
  // The text is short enough to come back whole.
  EXPECT_EQ(read.at("result").at("truncated"), Json(false));
  // Joined to the reports folder, this id would lead to evals/work, outside it; it is refused as
  // malformed and not reported as missing.
  EXPECT_EQ(message_of(server.call("eval/report/read", R"({"reportId":"../work"})")),
            "Invalid params: report_id must be a report id from eval/reports/list");

  auto memories = server.call("memory/list", "{}");
  EXPECT_EQ(message_of(memories), "No memory store is registered");
  // -32000 lies in the range JSON-RPC leaves to servers, unlike the code for invalid params.
  EXPECT_EQ(memories.at("error").at("code"), Json(std::int64_t{-32000}));
  auto providers = server.call("memory/provider/list", "null");
  ASSERT_TRUE(providers.find("result")) << kelvo_base::to_json_string(providers);
  // Comparing the serialized text also pins key order and extra fields. A selection is reported
  // even though the provider list is empty.
  EXPECT_EQ(kelvo_base::to_json_string(providers.at("result")),
            R"({"providers":[],"selected":{"providerId":"openai","model":"text-embedding-3-large"}})");
  // The provider named as selected above is still refused, because no provider is registered under
  // that id.
  EXPECT_EQ(message_of(server.call("memory/provider/set", R"({"providerId":"openai","model":"x"})")),
            "Invalid params: unknown memory embedding provider \"openai\"");
  EXPECT_EQ(message_of(server.call("speech/transcribe", R"({"audio":{"bytesBase64":"aGk=","mimeType":"audio/wav"}})")),
            "no speech providers are installed");
  auto signed_in = server.call("auth/codex/status", "null");
  // Being signed out is a normal result with a null account, and the API key in the config does
  // not count as a sign-in.
  EXPECT_EQ(kelvo_base::to_json_string(signed_in.at("result")), R"({"signed_in":false,"account_id":null})");
}

#endif

}  // namespace
