/*
 * Checks how millisecond times become text and how a store's rows become JSON lines. The export
 * test fills a real store in a temporary directory and compares the whole output byte for byte, so
 * key order, nulls and line breaks are all part of what it fixes.
 */
#include "kelvo_usage_analytics/jsonl.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_usage_analytics/store.hpp"

namespace kelvo_usage_analytics {
namespace {

// The fraction has only the digits it needs: 1500 ms gives .5, 250 gives .25 and 7 gives .007.
// Times before the epoch round down to the earlier second, so -1 is 23:59:59.999 of the day
// before.
TEST(Rfc3339Test, TimeTexts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1500, "1970-01-01T00:00:01.5Z"},
      {250, "1970-01-01T00:00:00.25Z"},
      {7, "1970-01-01T00:00:00.007Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'700'000'000'000, "2023-11-14T22:13:20Z"},
      {253'402'300'800'000, ""},                // year 10000
      {INT64_MAX, "1970-01-01T00:00:00Z"},       // out of range: the epoch
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(rfc3339(ms), text) << ms;
}

TEST(ExportTest, WritesTurnsToolCallsAndTokenRowsInOrder) {
  kelvo_base::testing::TempDir dir;
  auto store = AnalyticsStore::open(dir.path() / "usage.sqlite3", WorkspaceLabelMode::FullPath);
  std::string out;
  // An empty store counts 0 and hands the writer no bytes, so out can be reused for the full
  // export below.
  EXPECT_EQ(store->export_jsonl([&](std::string_view bytes) { out += bytes; }), 0u);
  EXPECT_EQ(out, "");

  store->upsert_turn({"t", "u", "openai", "gpt", "interactive", 1000, 2500, "completed", {}});
  // Inserted before "a" but exported after it: insertion order does not decide the order of the
  // lines.
  store->upsert_tool_call({"t", "u", "b", "grep", 1000, 1250, 250, "success", false});
  // Absent values stay in the line as null; their keys are not left out.
  store->upsert_tool_call({"t", "u", "a", {}, {}, {}, {}, "running", false});
  // The exported line says openai and gpt: the turn's provider and model win over the ones given
  // with the usage row.
  store->upsert_token_usage({"t", "u", "ignored", "ignored", 1500, 1, 2, 3, 0});
  // No turn "v" exists, so nothing supplies a provider or model. The row is still exported, with
  // nulls for both.
  store->upsert_token_usage({"t", "v", {}, {}, 0, 4, 5, 9, 1});
  // The result counts lines: one turn, two tool calls and two token rows make 5.
  EXPECT_EQ(store->export_jsonl([&](std::string_view bytes) { out += bytes; }), 5u);
  EXPECT_EQ(out,
            R"({"kind":"turn","schemaVersion":1,"threadId":"t","turnId":"u","provider":"openai","model":"gpt",)"
            R"("startedAt":"1970-01-01T00:00:01Z","completedAt":"1970-01-01T00:00:02.5Z","status":"completed",)"
            R"("errorKind":null})"
            "\n"
            R"({"kind":"tool_call","schemaVersion":1,"threadId":"t","turnId":"u","toolId":"a","toolName":null,)"
            R"("startedAt":null,"completedAt":null,"durationMs":null,"status":"running"})"
            "\n"
            R"({"kind":"tool_call","schemaVersion":1,"threadId":"t","turnId":"u","toolId":"b","toolName":"grep",)"
            R"("startedAt":"1970-01-01T00:00:01Z","completedAt":"1970-01-01T00:00:01.25Z","durationMs":250,)"
            R"("status":"success"})"
            "\n"
            R"({"kind":"token_usage","schemaVersion":1,"threadId":"t","turnId":"u","provider":"openai",)"
            R"("model":"gpt","recordedAt":"1970-01-01T00:00:01.5Z","promptTokens":1,"completionTokens":2,)"
            R"("totalTokens":3,"cachedPromptTokens":0})"
            "\n"
            R"({"kind":"token_usage","schemaVersion":1,"threadId":"t","turnId":"v","provider":null,"model":null,)"
            R"("recordedAt":"1970-01-01T00:00:00Z","promptTokens":4,"completionTokens":5,"totalTokens":9,)"
            R"("cachedPromptTokens":1})"
            "\n");

  // A failing writer stops the export with its error.
  EXPECT_THROW(store->export_jsonl([](std::string_view) { throw kelvo_base::Error("disk full"); }),
               kelvo_base::Error);
}

}  // namespace
}  // namespace kelvo_usage_analytics
