/*
 * Fixes the text forms that the analytics model takes and gives: the words for label modes and
 * token groupings, the key and label made from a workspace path, and the JSON of filters and
 * summaries. Error messages are compared whole, so a change of wording fails here too.
 */
#include "kelvo_usage_analytics/model.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_usage_analytics {
namespace {

// Case and spaces count: "Hashed" and " hashed" are refused, and the message quotes the input
// untrimmed.
TEST(WorkspaceLabelModeTest, ParsesOnlyExactTextForms) {
  EXPECT_EQ(parse_workspace_label_mode("full_path"), WorkspaceLabelMode::FullPath);
  EXPECT_EQ(parse_workspace_label_mode("hashed"), WorkspaceLabelMode::Hashed);
  EXPECT_EQ(parse_workspace_label_mode("basename_only"), WorkspaceLabelMode::BasenameOnly);
  for (const char* bad : {"Hashed", " hashed", ""}) {
    try {
      parse_workspace_label_mode(bad);
      // FAIL returns from the test, so the first bad word that is accepted ends the loop.
      FAIL() << bad;
    } catch (const kelvo_base::Error& error) {
      EXPECT_EQ(std::string(error.what()), std::string("unknown workspace label mode \"") + bad +
                                               "\"; expected full_path, hashed, or basename_only");
    }
  }
}

TEST(WorkspaceLabelModeTest, KeysAndLabels) {
  EXPECT_EQ(workspace_hash_text(""), "cbf29ce484222325");
  struct Case {
    WorkspaceLabelMode mode;
    std::string path;
    std::string key;
    std::string label;
  };
  // The trailing slash is part of what is hashed, so the same directory written without it gets
  // another key (checked below). The basename label does ignore it: "/home/u/proj/" is labelled
  // "proj".
  const std::string hash = workspace_hash_text("/home/u/proj/");
  const Case cases[] = {
      {WorkspaceLabelMode::FullPath, "/home/u/proj", "/home/u/proj", "/home/u/proj"},
      {WorkspaceLabelMode::FullPath, "", "", ""},
      {WorkspaceLabelMode::Hashed, "/home/u/proj/", hash, hash},
      {WorkspaceLabelMode::BasenameOnly, "/home/u/proj/", hash, "proj"},
      {WorkspaceLabelMode::BasenameOnly, "/", workspace_hash_text("/"), ""},
      {WorkspaceLabelMode::BasenameOnly, "proj", workspace_hash_text("proj"), "proj"},
  };
  // The key identifies a workspace and the label shows it. They differ in BasenameOnly, where the
  // key stays a hash; "/" has a key but an empty label.
  for (const Case& c : cases) {
    auto [key, label] = workspace_label(c.mode, c.path);
    EXPECT_EQ(key, c.key) << c.path;
    EXPECT_EQ(label, c.label) << c.path;
  }
  EXPECT_NE(workspace_hash_text("/home/u/proj"), hash);
  EXPECT_EQ(hash.size(), 16u);
}

// Words must match whole: "days" is refused although it begins with "day".
TEST(TokenGroupTest, ParsesTheFiveWords) {
  EXPECT_EQ(parse_token_group("day"), TokenGroup::Day);
  EXPECT_EQ(parse_token_group("workspace"), TokenGroup::Workspace);
  try {
    parse_token_group("days");
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "unknown token grouping \"days\"; expected day, session, provider, model, or workspace");
  }
}

TEST(StatsFilterTest, JsonForms) {
  EXPECT_EQ(kelvo_base::from_json_text<StatsFilter>("{}"), StatsFilter{});
  // An explicit null reads like an absent key and leaves the limit unset.
  StatsFilter filter = kelvo_base::from_json_text<StatsFilter>(R"({"sinceMs":5,"toolName":"grep","limit":null})");
  EXPECT_EQ(filter.since_ms, 5);
  EXPECT_EQ(filter.tool_name, "grep");
  EXPECT_FALSE(filter.limit);
  // A repeated key is an error; neither value wins silently.
  EXPECT_THROW(kelvo_base::from_json_text<StatsFilter>(R"({"sinceMs":1,"sinceMs":2})"), kelvo_base::JsonError);
  EXPECT_THROW(kelvo_base::from_json_text<StatsFilter>(R"([1,2])"), kelvo_base::JsonError);
  // A whole-numbered average keeps its decimal point: 5.0, not 5.
  EXPECT_EQ(kelvo_base::to_json_string(ToolSummary{"x", 2, 1, 0.5, 10, 5.0, 5, 5, 5}),
            R"({"toolName":"x","callCount":2,"errorCount":1,"errorRate":0.5,"totalDurationMs":10,)"
            R"("avgDurationMs":5.0,"p50DurationMs":5,"p95DurationMs":5,"p99DurationMs":5})");
}

}  // namespace
}  // namespace kelvo_usage_analytics
