// Evaluation reports under <workspace>/evals/reports: listing with a limit,
// the refused ids, the text cap and the two error forms.
#include <gtest/gtest.h>

#include "app_server_fixture.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace fs = std::filesystem;
namespace sm = service_methods;
using kelvo_base::Json;

// Each test works in its own scratch workspace and calls the handler functions directly with that
// folder, so no server or request text is involved.
class EvalReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { workspace_ = scratch_folder("eval"); }
  void TearDown() override { fs::remove_all(workspace_); }

  // A report folder; day orders the listing (newest first).
  void report(const std::string& id, int day, const std::string& markdown = "# report\n") {
    // The id is joined as a path, so "nested/r2" creates a folder inside a folder.
    const fs::path folder = workspace_ / "evals" / "reports" / id;
    fs::create_directories(folder);
    // The day is pasted after "2026-01-0", so it must stay within 1 to 9; 10 would give
    // "2026-01-010". The results array is empty, which is why the summaries below count zero.
    kelvo_base::write_file_atomic(folder / "eval-run.json",
                                  R"({"suiteId":"suite-)" + id + R"(","fixtureDir":"f","outputDir":"o","offline":true,)"
                                  R"("generatedAt":"2026-01-0)" + std::to_string(day) + R"(T00:00:00Z","results":[]})");
    kelvo_base::write_file_atomic(folder / "eval-report.md", markdown);
  }
  // std::get throws when the outcome holds an error, so a failed listing fails the test at once.
  Json list(std::optional<std::uint64_t> limit) {
    return std::get<Json>(sm::eval_reports_list(workspace_, sm::EvalReportsListParams{limit}));
  }
  // Returns the whole outcome, since some tests expect the Json and others the error.
  MethodOutcome read(std::string id, std::optional<std::uint64_t> max_bytes = std::nullopt) {
    return sm::eval_report_read(workspace_, sm::EvalReportReadParams{std::move(id), max_bytes});
  }

  fs::path workspace_;
};

TEST_F(EvalReportsTest, ListKeepsTheFirstLimitEntries) {
  EXPECT_EQ(kelvo_base::to_json_string(list(std::nullopt)), R"({"reports":[]})");  // no evals folder
  // Created oldest first, so finding r5 in front shows that the date decides and not the order of
  // creation.
  for (int day = 1; day <= 5; ++day) report("r" + std::to_string(day), day);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t count;
  };
  // A limit above the five reports returns all of them, and 0 means an empty list, not "no limit".
  for (const Case c : {Case{2, 2}, Case{10, 5}, Case{0, 0}, Case{std::nullopt, 5}}) {
    const Json reports = list(c.limit).at("reports");
    // The assertion stops the test before element 0 of a short list is touched.
    ASSERT_EQ(reports.get_array().size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(reports.get_array()[0].at("id").get_string(), "r5");
    }
  }
  // Comparing the serialized text also pins the field order and the zero counts that come from
  // empty results.
  EXPECT_EQ(kelvo_base::to_json_string(list(1).at("reports").get_array()[0]),
            R"({"id":"r5","suiteId":"suite-r5","fixtureCount":0,"passed":0,"failed":0,"reliability":)"
            R"({"errorClassCounts":{},"retryAttempts":0,"retryRecoveries":0,"failureLimitStops":0,"unknownErrors":0},)"
            R"("generatedAt":"2026-01-05T00:00:00Z"})");
}

TEST_F(EvalReportsTest, ListFailureIsAnInternalErrorWithDetails) {
  report("bad", 1);
  // Replaces the valid record with unfinished JSON. One unreadable report fails the whole listing;
  // it is not skipped.
  kelvo_base::write_file_atomic(workspace_ / "evals" / "reports" / "bad" / "eval-run.json", "{");
  const auto outcome = sm::eval_reports_list(workspace_, {});
  ASSERT_TRUE(std::holds_alternative<JsonRpcError>(outcome));
  const auto& error = std::get<JsonRpcError>(outcome);
  EXPECT_EQ(error.code, -32000);
  EXPECT_TRUE(error.message.starts_with("failed to list eval reports: ")) << error.message;
  // Checked before the dereference below, because data is optional.
  ASSERT_TRUE(error.data);
  EXPECT_EQ(error.data->at("details").get_string(), error.message);
}

TEST_F(EvalReportsTest, IdsThatCouldLeaveTheFolderAreRefusedUnread) {
  report("r1", 1);
  report("nested/r2", 2);
  for (const std::string id : {"../r1", "a/../r1", "/etc/passwd", "\\r1", ".."}) {
    const auto outcome = read(id);
    ASSERT_TRUE(std::holds_alternative<JsonRpcError>(outcome)) << id;
    // This text differs from the "not found" message further down, so it shows that the id itself
    // was refused and no lookup took place.
    EXPECT_EQ(std::get<JsonRpcError>(outcome).message,
              "Invalid params: report_id must be a report id from eval/reports/list")
        << id;
    EXPECT_EQ(std::get<JsonRpcError>(outcome).code, -32602);
    EXPECT_FALSE(std::get<JsonRpcError>(outcome).data);
  }
  // A slash in the middle passes the check: a listed id reads, others are not found.
  EXPECT_TRUE(std::holds_alternative<Json>(read("nested/r2")));
  const auto missing = read("nested/none");
  EXPECT_EQ(std::get<JsonRpcError>(missing).message,
            "Invalid params: failed to read eval report: eval report not found: nested/none");
  // An empty id passes the id check too and ends as a report that is not found.
  EXPECT_EQ(std::get<JsonRpcError>(read("")).message,
            "Invalid params: failed to read eval report: eval report not found: ");
}

TEST_F(EvalReportsTest, MarkdownIsCappedAt64KiBByDefaultAnd256KiBAtMost) {
  // 300000 bytes lie above both 65536 and 262144, so the default and the upper cap each cut this
  // text.
  report("big", 1, std::string(300000, 'm'));
  report("small", 2, "short");
  struct Case {
    std::string id;
    std::optional<std::uint64_t> max_bytes;
    std::size_t length;
    bool truncated;
  };
  // Asking for 1000000 is lowered to 262144, while 10 is taken as given. The 5 bytes of "short"
  // fit under the default, so nothing is marked truncated.
  const Case cases[] = {{"big", std::nullopt, 65536, true},
                        {"big", 1000000, 262144, true},
                        {"big", 10, 10, true},
                        {"small", std::nullopt, 5, false}};
  for (const auto& c : cases) {
    const Json result = std::get<Json>(read(c.id, c.max_bytes));
    EXPECT_EQ(result.at("markdown").get_string().size(), c.length) << c.id;
    EXPECT_EQ(result.at("truncated"), Json(c.truncated)) << c.id;
    EXPECT_EQ(result.at("summary").at("id").get_string(), c.id);
  }
}

}  // namespace
}  // namespace kelvo_app_server::testing
