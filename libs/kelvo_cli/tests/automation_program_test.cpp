// `kelvo app-server` under `env -i`, driven over stdio: an automation is
// created, run now, carried out by a real turn against the loopback fake
// model server and listed as completed, with its SQLite store created under
// the test's HOME.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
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
  // The answer, the run's "turn/completed" and the run's completion may come
  // in any order: all three are read here, none dropped.
  server.send(900, "automations/runNow", R"({"automationId":")" + id + R"("})");
  Json now;
  bool completed = false;
  std::set<std::string> completed_turn_threads;
  for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
    auto value = kelvo_base::parse_json(line);
    if (const auto* answer_id = value.find("id"); answer_id && *answer_id == Json(900)) now = value;
    const auto* method = value.find("method");
    if (method) {
      ASSERT_NE(*method, Json("automations/runFailed")) << line;
      if (*method == Json("automations/runCompleted")) completed = true;
      if (*method == Json("turn/completed")) completed_turn_threads.insert(value.at("params").at("threadId").get_string());
    }
    if (!now.is_null() && completed && !completed_turn_threads.empty()) break;
  }
  ASSERT_TRUE(now.find("result")) << kelvo_base::to_json_string(now);
  const std::string run_id = now.at("result").at("run").at("runId").get_string();
  EXPECT_EQ(now.at("result").at("run").at("state"), Json("queued"));
  ASSERT_TRUE(completed);

  auto runs = server.call("automations/runs", R"({"automationId":")" + id + R"(","state":"completed","limit":5})");
  ASSERT_TRUE(runs.find("result")) << kelvo_base::to_json_string(runs);
  ASSERT_EQ(runs.at("result").at("runs").get_array().size(), 1u) << kelvo_base::to_json_string(runs);
  const Json& run = runs.at("result").at("runs").get_array()[0];
  EXPECT_EQ(run.at("runId"), Json(run_id));
  EXPECT_EQ(run.at("exitCode"), Json(0));
  EXPECT_TRUE(completed_turn_threads.count(run.at("threadId").get_string())) << kelvo_base::to_json_string(run);
  auto thread = server.call("thread/read", R"({"threadId":")" + run.at("threadId").get_string() + R"(","includeTurns":true})");
  ASSERT_TRUE(thread.find("result")) << kelvo_base::to_json_string(thread);
  EXPECT_NE(kelvo_base::to_json_string(thread).find("tidied"), std::string::npos);
  // Listed, and its last run is this one.
  auto listed = server.call("automations/list", "{}");
  ASSERT_TRUE(listed.find("result")) << kelvo_base::to_json_string(listed);
  ASSERT_EQ(listed.at("result").at("automations").get_array().size(), 1u);
  EXPECT_EQ(listed.at("result").at("automations")[std::size_t{0}].at("id"), Json(id));
  auto last = server.call("automations/runs", R"({"automationId":")" + id + R"(","limit":1})");
  ASSERT_EQ(last.at("result").at("runs").get_array().size(), 1u) << kelvo_base::to_json_string(last);
  EXPECT_EQ(last.at("result").at("runs")[std::size_t{0}].at("runId"), Json(run_id));
  EXPECT_EQ(last.at("result").at("runs")[std::size_t{0}].at("state"), Json("completed"));
  auto status = server.call("automations/status", "null");
  EXPECT_EQ(status.at("result").at("activeRuns"), Json(0));
  EXPECT_EQ(status.at("result").at("leasedCount"), Json(0));
  EXPECT_EQ(status.at("result").at("schedulerEnabled"), Json(false));
  EXPECT_EQ(status.at("result").at("storePath"), Json((root_ / "home" / ".kelvo" / "automations.sqlite3").string()));
}

// The supervisor runs with the server when the configuration enables it: a
// one-shot automation due a moment after its creation is fired by a tick,
// carried out by a real turn and recorded, with nobody asking for the run.
TEST_F(AutomationProgram, EnabledSupervisorFiresADueAutomation) {
  std::ofstream(root_ / "config" / "config.toml", std::ios::app)
      << "\n[app_server.automations]\nenabled = true\ntick_seconds = 1\n";
  kelvo_cli_test::AppServerChild server(root_);
  auto status = server.call("automations/status", "{}");
  ASSERT_EQ(status.at("result").at("schedulerEnabled"), Json(true)) << kelvo_base::to_json_string(status);

  // Due two seconds on (whole seconds: the store keys occurrences by them).
  const std::time_t due = std::time(nullptr) + 2;
  std::tm utc{};
  ::gmtime_r(&due, &utc);
  char run_at[32];
  std::strftime(run_at, sizeof run_at, "%Y-%m-%dT%H:%M:%SZ", &utc);
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("fired", "fake-model"));
  const std::string work = (root_ / "work").string();
  auto created = server.call("automations/create", R"({"name":"once","project":{"cwd":")" + work +
                                                       R"("},"schedule":{"oneShot":{"runAt":")" + run_at +
                                                       R"("}},"prompt":"go","catchUp":"runLatestOnly","concurrency":"forbid"})");
  ASSERT_TRUE(created.find("result")) << kelvo_base::to_json_string(created);
  const std::string id = created.at("result").at("automation").at("id").get_string();

  std::string run_id;
  for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
    auto value = kelvo_base::parse_json(line);
    const auto* method = value.find("method");
    if (!method) continue;
    ASSERT_NE(*method, Json("automations/runFailed")) << line;
    if (*method == Json("automations/runCompleted")) {
      run_id = value.at("params").at("run").at("runId").get_string();
      break;
    }
  }
  ASSERT_FALSE(run_id.empty());
  auto runs = server.call("automations/runs", R"({"automationId":")" + id + R"("})");
  ASSERT_EQ(runs.at("result").at("runs").get_array().size(), 1u) << kelvo_base::to_json_string(runs);
  const Json& run = runs.at("result").at("runs")[std::size_t{0}];
  EXPECT_EQ(run.at("runId"), Json(run_id));
  EXPECT_EQ(run.at("state"), Json("completed"));
  EXPECT_EQ(run.at("scheduledFor").get_string().substr(0, 19), std::string(run_at, 19));
}

// The automation subcommands work on the store `kelvo app-server` schedules
// from: the configured one, never a default beside it.
TEST_F(AutomationProgram, SubcommandsUseTheConfiguredStore) {
  const fs::path store = root_ / "automations" / "team.sqlite3";
  std::ofstream(root_ / "config" / "config.toml", std::ios::app)
      << "\n[app_server.automations]\nstore_path = \"" << store.string() << "\"\n";
  kelvo_base::Runtime runtime{{.worker_threads = 1}};
  auto kelvo = [&](std::vector<std::string> words) {
    auto options = kelvo_program_options(std::move(words), root_ / "work",
                                         {{"HOME", (root_ / "home").string()},
                                          {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                          {"KELVO_DATA_DIR", (root_ / "config").string()}});
    return runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  };
  auto created = kelvo({"automations", "create", "--name", "hourly", "--cwd", (root_ / "work").string(), "--prompt",
                        "tidy up", "--interval-seconds", "3600"});
  ASSERT_EQ(created.status.code, 0) << created.stderr_bytes;
  EXPECT_TRUE(fs::exists(store));
  EXPECT_FALSE(fs::exists(root_ / "home" / ".kelvo" / "automations.sqlite3"));
  auto listed = kelvo({"automations", "list"});
  ASSERT_EQ(listed.status.code, 0) << listed.stderr_bytes;
  EXPECT_NE(listed.stdout_bytes.find("hourly"), std::string::npos) << listed.stdout_bytes;

  kelvo_cli_test::AppServerChild server(root_);
  auto served = server.call("automations/list", "{}");
  ASSERT_TRUE(served.find("result")) << kelvo_base::to_json_string(served);
  ASSERT_EQ(served.at("result").at("automations").get_array().size(), 1u) << kelvo_base::to_json_string(served);
  auto status = kelvo({"automations", "status"});
  EXPECT_NE(status.stdout_bytes.find(store.string()), std::string::npos) << status.stdout_bytes;
}

#endif

}  // namespace
