/*
 * Tests recovering a hidden detail from a generated artifact by grep, tail or read, and the
 * reports of a whole run. The first tests build fixtures in memory and run them singly; their ids
 * matter, because the expected artifact sizes differ with them. The later tests write JSON
 * fixtures into a temporary folder, run them all, and compare the returned report with the JSON
 * and Markdown files on disk.
 */
#include "kelvo_evals/file_backed_context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_evals::file_backed_context {
namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::error_of;

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// The query is the part of the expected answer before "=", so a line found by the query can be
// checked for the value as well. Tests vary the id, the tool and the tags.
FileBackedContextFixture fixture(std::string id, ExpectedArtifactTool tool, std::vector<std::string> tags = {}) {
  FileBackedContextFixture f;
  f.id = std::move(id);
  f.title = "Build log";
  f.prompt = "Find the failing token";
  f.tags = std::move(tags);
  f.expected_answer_contains = "ROOT_CAUSE_TOKEN=42";
  f.expected_artifact_query = "ROOT_CAUSE_TOKEN";
  f.expected_tool = tool;
  return f;
}

TEST(FileBackedContext, RecoverDetailTakesTheFirstMatchingLine) {
  // The expected text has no "\r", so CRLF line ends must be stripped, and the second matching
  // line must not be returned.
  EXPECT_EQ(recover_detail("a\r\nneedle here\r\nneedle again", "needle"), "needle here");
  EXPECT_EQ(recover_detail("", "x"), std::nullopt);
  EXPECT_EQ(recover_detail("a\nb", "c"), std::nullopt);
}

TEST(FileBackedContext, LongCommandOutputIsRecoveredByOneGrep) {
  const auto r = run_file_backed_fixture_benchmark(fixture("long-command-output", ExpectedArtifactTool::Grep));
  EXPECT_TRUE(r.answer_correct);
  ASSERT_TRUE(r.recovered_detail);
  EXPECT_TRUE(contains(*r.recovered_detail, "ROOT_CAUSE_TOKEN=42"));
  EXPECT_EQ(r.artifact_lines_written, 2400u);
  EXPECT_EQ(r.artifact_grep_count, 1u);
  EXPECT_EQ(r.artifact_read_count + r.artifact_tail_count, 0u);
  // The text kept inline must shrink to less than a tenth. Multiplying the smaller side avoids the
  // rounding of an integer division.
  EXPECT_LT(r.inline_tokens_after * 10, r.inline_tokens_before);
  EXPECT_EQ(r.inline_tokens_saved, r.inline_tokens_before - r.inline_tokens_after);
  // Four characters make a token, rounded up: 8 characters give (8 + 3) / 4 = 2 tokens, and 9 give
  // 3.
  EXPECT_EQ(r.inline_tokens_before, (r.inline_chars_before + 3) / 4) << "a remainder counts as a token";
}

TEST(FileBackedContext, TailMissesOldHistoryAndReadFindsTheShortContext) {
  const auto tail = run_file_backed_fixture_benchmark(
      fixture("compaction-history-recovery", ExpectedArtifactTool::Tail, {"compaction"}));
  EXPECT_FALSE(tail.answer_correct) << "turn 617 lies before the last 200 lines";
  EXPECT_FALSE(tail.recovered_detail);
  EXPECT_EQ(tail.artifact_tail_count, 1u);
  EXPECT_EQ(tail.artifact_lines_written, 900u);

  const auto read = run_file_backed_fixture_benchmark(fixture("other", ExpectedArtifactTool::Read));
  EXPECT_TRUE(read.answer_correct);
  EXPECT_EQ(read.artifact_lines_written, 3u);
  EXPECT_TRUE(contains(read.recovered_detail.value_or(""), "ROOT_CAUSE_TOKEN=42"));

  // An empty query would match any line, so it has to be refused instead of counting as a
  // recovery.
  auto empty_query = fixture("other", ExpectedArtifactTool::Grep);
  empty_query.expected_artifact_query = "";
  EXPECT_EQ(error_of([&] { run_file_backed_fixture_benchmark(empty_query); }), "query is required");
}

TEST(FileBackedContext, TheRunLoadsInIdOrderAndWritesItsReports) {
  kelvo_base::testing::TempDir dir;
  const fs::path fixtures = dir.path() / "fixtures";
  fs::create_directories(fixtures);
  // Names and ids sort in opposite ways: a.json holds "z-other", so the order checked below can
  // come only from the ids. The temporary stream closes at the end of the statement, so the file
  // is complete before the run reads it.
  std::ofstream(fixtures / "a.json") << R"({"id":"z-other","title":"","prompt":"p","expectedAnswerContains":"DETAIL",
    "expectedArtifactQuery":"DETAIL"})";
  std::ofstream(fixtures / "b.json") << R"({"id":"compaction-history-recovery","title":"History","prompt":"p",
    "tags":["compaction"],"expectedAnswerContains":"OLD_FACT","expectedArtifactQuery":"OLD","expectedTool":"tail"})";
  std::ofstream(fixtures / "notes.txt") << "not a fixture";
  const fs::path out = dir.path() / "out";

  // Without the offline flag the run must stop before it creates the output folder.
  EXPECT_EQ(error_of([&] { run_file_backed_context_eval(fixtures, {out, false}); }),
            "file-backed context evals currently require --offline");
  EXPECT_FALSE(fs::exists(out));

  const auto report = run_file_backed_context_eval(fixtures, {out, true});
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].fixture_id, "compaction-history-recovery");
  EXPECT_EQ(report.results[1].fixture_id, "z-other");
  EXPECT_TRUE(report.results[1].answer_correct) << "grep is the default tool";
  const std::string json = kelvo_base::read_file(out / "file-backed-context-report.json");
  // Reading the JSON back must give an equal report, so a field lost in either direction shows up
  // here.
  EXPECT_EQ(kelvo_base::from_json_text<FileBackedContextReport>(json), report);
  EXPECT_FALSE(contains(json, "\"recoveredDetail\": null")) << "left out when nothing was found";

  const fs::path bench = dir.path() / "bench";
  // The folder does not exist yet; the writer has to create it.
  write_file_backed_context_benchmark_markdown(report, bench);
  const std::string results = kelvo_base::read_file(bench / "results.md");
  EXPECT_TRUE(results.starts_with("# File-Backed Dynamic Context Benchmark Results\n\n- Fixture dir: `"));
  EXPECT_TRUE(contains(results, "- `compaction-history-recovery`: `<not recovered>`\n"));
  EXPECT_TRUE(contains(results, "| `z-other` | true | "));
  const std::string summary = kelvo_base::read_file(bench / "findings-summary.md");
  // One of two: "z-other" is found by grep, while the tail of the history fixture misses its
  // detail.
  EXPECT_TRUE(contains(summary, "- Fixtures run: `2`\n- Hidden-detail recovery: `1/2`\n"));
  EXPECT_TRUE(summary.ends_with("side-by-side ablation table.\n"));

  // Leaves the bad fixture as the only one in the folder, so the exception cannot come from
  // another.
  fs::remove(fixtures / "a.json");
  std::ofstream(fixtures / "b.json") << R"({"id":"x","title":"t","prompt":"p","expectedAnswerContains":"d",
    "expectedArtifactQuery":"d","expectedTool":"head"})";
  EXPECT_THROW(run_file_backed_context_eval(fixtures, {out, true}), std::exception) << "an unknown tool";
}

TEST(FileBackedContext, AnEmptyFolderGivesEmptyReports) {
  kelvo_base::testing::TempDir dir;
  const auto report = run_file_backed_context_eval(dir.path(), {dir.path() / "out", true});
  EXPECT_TRUE(report.results.empty());
  write_file_backed_context_benchmark_markdown(report, dir.path() / "bench");
  const std::string results = kelvo_base::read_file(dir.path() / "bench" / "results.md");
  // Without results the table ends at its separator row and the details section stays empty, yet
  // both headings are still written.
  EXPECT_TRUE(results.ends_with("| ---: |\n\n## Recovered Details\n\n"));
  EXPECT_TRUE(contains(kelvo_base::read_file(dir.path() / "bench" / "findings-summary.md"), "recovery: `0/0`"));
}

}  // namespace
}  // namespace kelvo_evals::file_backed_context
