// `kelvo app-server` under `env -i`, driven over stdio: an automation is
// created, run now, carried out by a real turn against the loopback fake
// model server and listed as completed, with its SQLite store created under
// the test's HOME.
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

class AutomationProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(fake_.base_url()) << "api_key = \"sk-test\"\n";
    fs::permissions(root_ / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_fake_model_server::FakeModelServer fake_;
};

TEST_F(AutomationProgram, RunNowIsCompletedByARealTurn) {
  kelvo_cli_test::AppServerChild server(root_);
  const std::string work = (root_ / "work").string();
  auto created = server.call("automations/create", R"({"name":"nightly","project":{"cwd":")" + work +
                                                       R"("},"schedule":{"cron":{"expression":"0 0 3 * * ?","timezone":"UTC"}},)"
                                                       R"("prompt":"tidy up","catchUp":"runLatestOnly","concurrency":"forbid"})");
  ASSERT_TRUE(created.find("result")) << kelvo_base::to_json_string(created);
  const std::string id = created.at("result").at("automation").at("id").get_string();
  EXPECT_TRUE(fs::exists(root_ / "home" / ".kelvo" / "automations.sqlite3"));

  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("tidied", "fake-model"));
  auto now = server.call("automations/runNow", R"({"automationId":")" + id + R"("})");
  ASSERT_TRUE(now.find("result")) << kelvo_base::to_json_string(now);
  const std::string run_id = now.at("result").at("run").at("runId").get_string();
  EXPECT_EQ(now.at("result").at("run").at("state"), Json("queued"));
  bool completed = false;
  for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
    auto value = kelvo_base::parse_json(line);
    const auto* method = value.find("method");
    if (!method) continue;
    ASSERT_NE(*method, Json("automations/runFailed")) << line;
    if (*method == Json("automations/runCompleted")) {
      completed = true;
      break;
    }
  }
  ASSERT_TRUE(completed);

  auto runs = server.call("automations/runs", R"({"automationId":")" + id + R"(","state":"completed","limit":5})");
  ASSERT_TRUE(runs.find("result")) << kelvo_base::to_json_string(runs);
  ASSERT_EQ(runs.at("result").at("runs").get_array().size(), 1u) << kelvo_base::to_json_string(runs);
  const Json& run = runs.at("result").at("runs").get_array()[0];
  EXPECT_EQ(run.at("runId"), Json(run_id));
  EXPECT_EQ(run.at("exitCode"), Json(0));
  auto thread = server.call("thread/read", R"({"threadId":")" + run.at("threadId").get_string() + R"(","includeTurns":true})");
  ASSERT_TRUE(thread.find("result")) << kelvo_base::to_json_string(thread);
  EXPECT_NE(kelvo_base::to_json_string(thread).find("tidied"), std::string::npos);
  auto status = server.call("automations/status", "null");
  EXPECT_EQ(status.at("result").at("activeRuns"), Json(0));
  EXPECT_EQ(status.at("result").at("leasedCount"), Json(0));
  EXPECT_EQ(status.at("result").at("schedulerEnabled"), Json(false));
  EXPECT_EQ(status.at("result").at("storePath"), Json((root_ / "home" / ".kelvo" / "automations.sqlite3").string()));
}

#endif

}  // namespace
