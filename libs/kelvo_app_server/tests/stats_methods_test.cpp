// The usage statistics methods over a real analytics database: where the
// store is found, the limit and grouping checks, sorting, backfill and the
// export file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "handlers_test_support.hpp"
#include "kelvo_usage_analytics/ingest.hpp"
#include "kelvo_usage_analytics/store.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace ua = kelvo_usage_analytics;
using kelvo_base::Json;

// Runs a server whose statistics folder lies in the test's own directory. The database starts out
// empty, and a test that wants data calls seed().
class StatsMethodsTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    ::setenv("KELVO_STATS_DATA_DIR", (dir_ / "stats").c_str(), 1);
    // The engine's name and its model must match the two settings below, as the server is started
    // with them.
    engines_.push_back(std::make_shared<ModelEngine>("mock", std::vector<ie::ModelDescriptor>{model("mock")}));
    settings_.provider = "mock";
    settings_.model = "mock";
    start();
  }
  // The variable belongs to the whole process, so it is removed again to keep later tests from
  // reading this test's folder.
  void TearDown() override {
    ::unsetenv("KELVO_STATS_DATA_DIR");
    HandlersTest::TearDown();
  }

  // Two tools: "grep" called three times (one error), "read" once.
  void seed() {
    // Uses the same path function on the same folder as the variable names, so these rows are the
    // ones the server's methods will read.
    auto store = ua::AnalyticsStore::open(ua::AnalyticsStore::default_path(dir_ / "stats"), ua::WorkspaceLabelMode::FullPath);
    store->upsert_session({"t1", "/w", "/w", "mock", "mock", 1000, 2000});
    store->upsert_turn({"t1", "u1", "mock", "mock", std::nullopt, 1000, 2000, "completed", std::nullopt});
    const char* tools[] = {"grep", "grep", "grep", "read"};
    for (int i = 0; i < 4; ++i) {
      // The index makes the call ids c0 to c3 distinct, so four rows are kept and none overwrites
      // another. Only index 0 is a failure, and that is a "grep" call. Start 1000 and end 1010
      // match the duration of 10.
      store->upsert_tool_call(
          {"t1", "u1", "c" + std::to_string(i), tools[i], 1000, 1010, 10, i == 0 ? "failed" : "completed", i == 0});
    }
    // The total of 15 is the sum of 10 and 5, and stats/tokens is expected to answer it.
    store->upsert_token_usage({"t1", "u1", "mock", "mock", 1500, 10, 5, 15, 0});
  }
};

// A server whose usage recorder writes to the statistics folder's store and
// cannot open it until the test lets it: the recorder is then behind the
// turns it was handed, as a busy one may be.
class StatsAfterTurnTest : public HandlersTest {
 protected:
  // Builds the registry by hand because the server needs an event sink that writes the statistics.
  void SetUp() override {
    HandlersTest::SetUp();
    ::setenv("KELVO_STATS_DATA_DIR", (dir_ / "stats").c_str(), 1);
    settings_.provider = "mock";
    settings_.model = "mock";
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(std::make_shared<ModelEngine>("mock", std::vector<ie::ModelDescriptor>{model("mock")}));
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    const std::filesystem::path path = ua::AnalyticsStore::default_path(dir_ / "stats");
    // The opener waits on a shared future. A plain future is move-only, so a lambda holding one
    // could not be copied, and waiting on the shared one is allowed in a const call.
    builder.event_sink(std::make_shared<ua::UsageAnalyticsSink>(
        [path, may_open = may_open_.get_future().share()]() -> std::shared_ptr<ua::AnalyticsStore> {
          may_open.wait();
          return ua::AnalyticsStore::open(path, ua::WorkspaceLabelMode::FullPath);
        }));
    // Server and runtime are created inside a coroutine, so the loop is already running when they
    // are set up.
    server_ = loop_.block_on(serve(std::move(builder).build(), settings_, dir_));
    client_ = std::make_unique<LocalAppClient>(server_);
  }
  void TearDown() override {
    let_open();  // the recorder's thread must end with the server
    ::unsetenv("KELVO_STATS_DATA_DIR");
    HandlersTest::TearDown();
  }

  // Static and with parameters by value: they live in the coroutine's frame and stay valid however
  // long the task is suspended.
  static kelvo_base::Task<std::shared_ptr<AppServer>> serve(
      std::shared_ptr<const kelvo_api::extension::ExtensionRegistry> registry,
      kelvo_core::runtime::RuntimeConfig settings, std::filesystem::path dir) {
    auto runtime = kelvo_core::runtime::Runtime::create(std::move(registry), std::move(settings));
    AppServerFeatureConfig features;
    // The workspace list and the automations are kept below the test's directory as well.
    features.workspace_registry_path = dir / "config" / "workspaces.json";
    features.automations.store_path = dir / "automations.sqlite3";
    co_return AppServer::create(std::move(runtime), std::move(features));
  }

  // Setting a promise twice throws. The exchange lets just the first caller through, since both a
  // test's thread and TearDown call this.
  void let_open() {
    if (!opened_.exchange(true)) may_open_.set_value();
  }
  // Up to the turn's "turn/completed".
  void run_turn(const std::string& thread) {
    // Subscribed before the turn starts, otherwise a quick turn could complete before anyone
    // listens.
    auto notes = server_->subscribe_notifications();
    const Json turn = call("turn/start", R"({"threadId":")" + thread + R"(","input":[],"prompt":"hi"})");
    // A failed ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_EQ(turn.find("error"), nullptr) << kelvo_base::to_json_string(turn);
    notifications_until(loop_, notes, "turn/completed");
  }

  std::promise<void> may_open_;
  std::atomic<bool> opened_{false};
};

// The turn has completed while the recorder is still held back, so a summary that simply read the
// store would miss it. The test accepts either way of catching up: the call may open the store
// itself or wait for the recorder.
TEST_F(StatsAfterTurnTest, ACallSentAfterTurnCompletedCountsTheTurn) {
  const std::string thread = new_thread();
  run_turn(thread);
  // The recorder may write once the call has opened the store itself, or
  // after a while for a call that waits for it (and so opens nothing yet).
  const std::filesystem::path path = ua::AnalyticsStore::default_path(dir_ / "stats");
  // Holds the releasing thread back until the call is about to be sent, so its time limit does not
  // run out early.
  std::atomic<bool> asking{false};
  std::thread releaser([&] {
    while (!asking.load()) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    // A database file on disk is the sign that the call opened the store. A call that waits for
    // the recorder creates none, and then the 100 milliseconds end the loop.
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached in both cases. If it depended on the file, a call waiting for the recorder would
    // never return.
    let_open();
  });
  asking = true;
  const Json summary = call("stats/summary", R"({"filter":{"threadId":")" + thread + R"("}})");
  // Joined before the first ASSERT, because an early return would destroy a joinable thread and
  // end the process.
  releaser.join();
  ASSERT_EQ(summary.find("error"), nullptr) << kelvo_base::to_json_string(summary);
  const Json& counts = summary.at("result").at("summary");
  // One finished turn in one session, so each count must be exactly 1: 0 means the call was too
  // early, 2 that the turn was counted twice.
  for (const char* key : {"turnCount", "completedTurnCount", "sessionCount"}) {
    EXPECT_EQ(counts.at(key), Json(std::uint64_t{1})) << key << " in " << kelvo_base::to_json_string(counts);
  }
}

TEST_F(StatsMethodsTest, QueriesAnswerTheStoreBelowTheStatsFolder) {
  // A configured store path loses to KELVO_STATS_DATA_DIR.
  write_file(dir_ / "config" / "config.toml", "[analytics]\nstore = \"" + (dir_ / "elsewhere.sqlite3").string() + "\"\n");
  seed();
  const Json summary = call("stats/summary", "{}");
  ASSERT_EQ(summary.find("error"), nullptr) << kelvo_base::to_json_string(summary);
  EXPECT_EQ(summary.at("result").at("summary").at("toolCallCount"), Json(std::uint64_t{4}));
  EXPECT_EQ(summary.at("result").at("summary").at("mostCalledTool").get_string(), "grep");
  // The configured path must not even be created, which shows that it was not opened along the
  // way.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.sqlite3"));

  // Unknown sort keys sort by calls, as no key does.
  for (const std::string params : {"{}", R"({"sort":"weird"})", R"({"sort":"calls"})"}) {
    const Json tools = call("stats/tools", params).at("result").at("tools");
    ASSERT_EQ(tools.get_array().size(), 2u) << params;
    EXPECT_EQ(tools.get_array()[0].at("toolName").get_string(), "grep") << params;
  }
  // The reverse of the default order: "read" with one call comes before "grep" with three.
  EXPECT_EQ(call("stats/tools", R"({"sort":"underused"})").at("result").at("tools").get_array()[0].at("toolName"),
            Json("read"));
  EXPECT_EQ(call("stats/sessions", "{}").at("result").at("sessions").get_array().size(), 1u);
  const Json rows = call("stats/tokens", "{}").at("result").at("rows");
  ASSERT_EQ(rows.get_array().size(), 1u);
  EXPECT_EQ(rows.get_array()[0].at("totalTokens"), Json(std::uint64_t{15}));
}

// Checks which complaint wins when a request has more than one thing wrong, and that the limit of
// 1000 is itself allowed.
TEST_F(StatsMethodsTest, RefusalsComeInTheirOrder) {
  struct Case {
    std::string method;
    std::string params;
    std::int64_t code;
    std::string message;
  };
  // Code 0 marks a request that must succeed. The "weekly" case also has a limit of 5000, yet the
  // grouping is what it must complain about.
  const Case cases[] = {
      {"stats/summary", R"({"filter":{"limit":1000}})", 0, ""},
      {"stats/summary", R"({"filter":{"limit":1001}})", -32602, "limit 1001 exceeds the maximum of 1000"},
      {"stats/sessions", R"({"filter":{"limit":5000}})", -32602, "limit 5000 exceeds the maximum of 1000"},
      {"stats/tokens", R"({"group":"weekly","filter":{"limit":5000}})", -32602,
       "unknown token grouping \"weekly\"; expected day, session, provider, model, or workspace"},
      {"stats/tokens", R"({"group":"model"})", 0, ""},
  };
  for (const auto& c : cases) {
    const Json response = call(c.method, c.params);
    if (c.code == 0) {
      EXPECT_EQ(response.find("error"), nullptr) << c.params << kelvo_base::to_json_string(response);
      continue;
    }
    EXPECT_EQ(error_message(response), c.message) << c.params;
    EXPECT_EQ(response.at("error").at("code"), Json(c.code)) << c.params;
    // Refused params carry a message and no "data", unlike the configuration failure further down.
    EXPECT_EQ(response.at("error").find("data"), nullptr) << c.params;
  }
  // A bad label mode fails every method before anything else is looked at.
  write_file(dir_ / "config" / "config.toml", "[analytics]\nworkspace_labels = \"odd\"\n");
  // The config file was written after the server started, so its content must be read at call
  // time. "weekly" would be refused by stats/tokens on its own, but the label mode is reported
  // first.
  for (const std::string method : {"stats/summary", "stats/tokens", "stats/export"}) {
    const Json response = call(method, R"({"group":"weekly","outputPath":"x.jsonl"})");
    EXPECT_EQ(error_message(response),
              "unknown workspace label mode \"odd\"; expected full_path, hashed, or basename_only")
        << method;
    // A bad configuration is not the caller's mistake, so the code is -32000 and the message is
    // repeated as details.
    EXPECT_EQ(response.at("error").at("code"), Json(std::int64_t{-32000}));
    EXPECT_EQ(response.at("error").at("data").at("details"), response.at("error").at("message"));
  }
}

TEST_F(StatsMethodsTest, ExportReplacesTheFileWholeAndBackfillReadsTheStatsThreads) {
  seed();
  // Neither folder exists yet, so the export has to create both.
  const auto out = dir_ / "new" / "folder" / "usage.jsonl";
  const Json first = call("stats/export", R"({"outputPath":")" + out.string() + R"("})");
  ASSERT_EQ(first.find("error"), nullptr) << kelvo_base::to_json_string(first);
  EXPECT_EQ(first.at("result").at("outputPath").get_string(), out.string());
  const std::uint64_t records = first.at("result").at("records").get_uint();
  EXPECT_EQ(records, 6u);  // one turn, four tool calls, one token usage
  const std::string text = read_file(out);
  // Each record ends in a newline, so counting newlines counts records. The seeded session is not
  // among the six.
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')), records);
  // An existing file is replaced, and no temporary stays beside it.
  write_file(out, std::string(100000, 'x'));
  call("stats/export", R"({"outputPath":")" + out.string() + R"("})");
  // The filler was 100000 characters, far longer than the export. Writing over it without cutting
  // it off would leave a tail of x.
  EXPECT_EQ(read_file(out), text);
  // Counts the folder's entries, the empty braces being the end iterator. One entry means the
  // export file stands alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.parent_path()), {}), 1);
  // An output path whose parent is a file fails and leaves nothing.
  const Json failed = call("stats/export", R"({"outputPath":")" + (out / "inside.jsonl").string() + R"("})");
  EXPECT_EQ(failed.at("error").at("code"), Json(std::int64_t{-32000}));
  // The failed export used this file as if it were a folder, and its content must be untouched.
  EXPECT_EQ(read_file(out), text);

  // Backfill reads <KELVO_STATS_DATA_DIR>/threads; with none, nothing.
  const Json backfill = call("stats/backfill", "{}");
  ASSERT_EQ(backfill.find("error"), nullptr) << kelvo_base::to_json_string(backfill);
  EXPECT_EQ(backfill.at("result").at("filesScanned"), Json(std::uint64_t{0}));
  // Only the presence of the key is checked, not its number.
  EXPECT_NE(backfill.at("result").find("rollupRows"), nullptr);
}

}  // namespace
}  // namespace kelvo_app_server::testing
