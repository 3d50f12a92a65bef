// The usage statistics methods over a real analytics database: where the
// store is found, the limit and grouping checks, sorting, backfill and the
// export file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "handlers_test_support.hpp"
#include "kelvo_usage_analytics/store.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace ua = kelvo_usage_analytics;
using kelvo_base::Json;

class StatsMethodsTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    ::setenv("KELVO_STATS_DATA_DIR", (dir_ / "stats").c_str(), 1);
    engines_.push_back(std::make_shared<ModelEngine>("mock", std::vector<ie::ModelDescriptor>{model("mock")}));
    settings_.provider = "mock";
    settings_.model = "mock";
    start();
  }
  void TearDown() override {
    ::unsetenv("KELVO_STATS_DATA_DIR");
    HandlersTest::TearDown();
  }

  // Two tools: "grep" called three times (one error), "read" once.
  void seed() {
    auto store = ua::AnalyticsStore::open(ua::AnalyticsStore::default_path(dir_ / "stats"), ua::WorkspaceLabelMode::FullPath);
    store->upsert_session({"t1", "/w", "/w", "mock", "mock", 1000, 2000});
    store->upsert_turn({"t1", "u1", "mock", "mock", std::nullopt, 1000, 2000, "completed", std::nullopt});
    const char* tools[] = {"grep", "grep", "grep", "read"};
    for (int i = 0; i < 4; ++i) {
      store->upsert_tool_call(
          {"t1", "u1", "c" + std::to_string(i), tools[i], 1000, 1010, 10, i == 0 ? "failed" : "completed", i == 0});
    }
    store->upsert_token_usage({"t1", "u1", "mock", "mock", 1500, 10, 5, 15, 0});
  }
};

TEST_F(StatsMethodsTest, QueriesAnswerTheStoreBelowTheStatsFolder) {
  // A configured store path loses to KELVO_STATS_DATA_DIR.
  write_file(dir_ / "config" / "config.toml", "[analytics]\nstore = \"" + (dir_ / "elsewhere.sqlite3").string() + "\"\n");
  seed();
  const Json summary = call("stats/summary", "{}");
  ASSERT_EQ(summary.find("error"), nullptr) << kelvo_base::to_json_string(summary);
  EXPECT_EQ(summary.at("result").at("summary").at("toolCallCount"), Json(std::uint64_t{4}));
  EXPECT_EQ(summary.at("result").at("summary").at("mostCalledTool").get_string(), "grep");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.sqlite3"));

  // Unknown sort keys sort by calls, as no key does.
  for (const std::string params : {"{}", R"({"sort":"weird"})", R"({"sort":"calls"})"}) {
    const Json tools = call("stats/tools", params).at("result").at("tools");
    ASSERT_EQ(tools.get_array().size(), 2u) << params;
    EXPECT_EQ(tools.get_array()[0].at("toolName").get_string(), "grep") << params;
  }
  EXPECT_EQ(call("stats/tools", R"({"sort":"underused"})").at("result").at("tools").get_array()[0].at("toolName"),
            Json("read"));
  EXPECT_EQ(call("stats/sessions", "{}").at("result").at("sessions").get_array().size(), 1u);
  const Json rows = call("stats/tokens", "{}").at("result").at("rows");
  ASSERT_EQ(rows.get_array().size(), 1u);
  EXPECT_EQ(rows.get_array()[0].at("totalTokens"), Json(std::uint64_t{15}));
}

TEST_F(StatsMethodsTest, RefusalsComeInTheirOrder) {
  struct Case {
    std::string method;
    std::string params;
    std::int64_t code;
    std::string message;
  };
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
    EXPECT_EQ(response.at("error").find("data"), nullptr) << c.params;
  }
  // A bad label mode fails every method before anything else is looked at.
  write_file(dir_ / "config" / "config.toml", "[analytics]\nworkspace_labels = \"odd\"\n");
  for (const std::string method : {"stats/summary", "stats/tokens", "stats/export"}) {
    const Json response = call(method, R"({"group":"weekly","outputPath":"x.jsonl"})");
    EXPECT_EQ(error_message(response),
              "unknown workspace label mode \"odd\"; expected full_path, hashed, or basename_only")
        << method;
    EXPECT_EQ(response.at("error").at("code"), Json(std::int64_t{-32000}));
    EXPECT_EQ(response.at("error").at("data").at("details"), response.at("error").at("message"));
  }
}

TEST_F(StatsMethodsTest, ExportReplacesTheFileWholeAndBackfillReadsTheStatsThreads) {
  seed();
  const auto out = dir_ / "new" / "folder" / "usage.jsonl";
  const Json first = call("stats/export", R"({"outputPath":")" + out.string() + R"("})");
  ASSERT_EQ(first.find("error"), nullptr) << kelvo_base::to_json_string(first);
  EXPECT_EQ(first.at("result").at("outputPath").get_string(), out.string());
  const std::uint64_t records = first.at("result").at("records").get_uint();
  EXPECT_EQ(records, 6u);  // one turn, four tool calls, one token usage
  const std::string text = read_file(out);
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')), records);
  // An existing file is replaced, and no temporary stays beside it.
  write_file(out, std::string(100000, 'x'));
  call("stats/export", R"({"outputPath":")" + out.string() + R"("})");
  EXPECT_EQ(read_file(out), text);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.parent_path()), {}), 1);
  // An output path whose parent is a file fails and leaves nothing.
  const Json failed = call("stats/export", R"({"outputPath":")" + (out / "inside.jsonl").string() + R"("})");
  EXPECT_EQ(failed.at("error").at("code"), Json(std::int64_t{-32000}));
  EXPECT_EQ(read_file(out), text);

  // Backfill reads <KELVO_STATS_DATA_DIR>/threads; with none, nothing.
  const Json backfill = call("stats/backfill", "{}");
  ASSERT_EQ(backfill.find("error"), nullptr) << kelvo_base::to_json_string(backfill);
  EXPECT_EQ(backfill.at("result").at("filesScanned"), Json(std::uint64_t{0}));
  EXPECT_NE(backfill.at("result").find("rollupRows"), nullptr);
}

}  // namespace
}  // namespace kelvo_app_server::testing
