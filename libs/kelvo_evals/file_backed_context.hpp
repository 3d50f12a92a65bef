// The file-backed context benchmark: for each fixture a large piece of
// context is stored as a context artifact of a throw-away thread, replaced
// in the prompt by a short pointer, and its hidden detail retrieved again
// with one artifact operation. Offline and deterministic: no model, no
// runtime, no provider.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_evals::file_backed_context {

enum class ExpectedArtifactTool { Read, Grep, Tail };
constexpr auto json_enum(kelvo_base::JsonTag<ExpectedArtifactTool>) {
  return kelvo_base::enum_names<ExpectedArtifactTool>("ExpectedArtifactTool", {{ExpectedArtifactTool::Read, "read"},
                                                                               {ExpectedArtifactTool::Grep, "grep"},
                                                                               {ExpectedArtifactTool::Tail, "tail"}});
}

struct FileBackedContextFixture {
  std::string id;  // also picks the context generator
  std::string title;
  std::string prompt;
  std::vector<std::string> tags;  // "compaction": stored as chat history
  std::string expected_answer_contains;
  std::string expected_artifact_query;
  ExpectedArtifactTool expected_tool = ExpectedArtifactTool::Grep;
  friend bool operator==(const FileBackedContextFixture&, const FileBackedContextFixture&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FileBackedContextFixture>) {
  using kelvo_base::field;
  using R = FileBackedContextFixture;
  return kelvo_base::record<R>(
      "FileBackedContextFixture", field("id", &R::id), field("title", &R::title), field("prompt", &R::prompt),
      field("tags", &R::tags).with_default(), field("expectedAnswerContains", &R::expected_answer_contains),
      field("expectedArtifactQuery", &R::expected_artifact_query),
      field("expectedTool", &R::expected_tool).with_default());
}

struct FileBackedContextResult {
  std::string fixture_id;
  bool answer_correct = false;
  std::uint64_t inline_chars_before = 0;
  std::uint64_t inline_chars_after = 0;
  std::uint64_t inline_tokens_before = 0;
  std::uint64_t inline_tokens_after = 0;
  std::uint64_t artifact_read_count = 0;
  std::uint64_t artifact_grep_count = 0;
  std::uint64_t artifact_tail_count = 0;
  std::uint64_t artifact_bytes_written = 0;
  std::uint64_t artifact_lines_written = 0;
  std::uint64_t inline_tokens_saved = 0;
  std::uint64_t turn_wall_time_ms = 0;
  std::optional<std::string> recovered_detail;
  friend bool operator==(const FileBackedContextResult&, const FileBackedContextResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FileBackedContextResult>) {
  using kelvo_base::field;
  using R = FileBackedContextResult;
  return kelvo_base::record<R>(
      "FileBackedContextResult", field("fixtureId", &R::fixture_id), field("answerCorrect", &R::answer_correct),
      field("inlineCharsBefore", &R::inline_chars_before), field("inlineCharsAfter", &R::inline_chars_after),
      field("inlineTokensBefore", &R::inline_tokens_before), field("inlineTokensAfter", &R::inline_tokens_after),
      field("artifactReadCount", &R::artifact_read_count), field("artifactGrepCount", &R::artifact_grep_count),
      field("artifactTailCount", &R::artifact_tail_count), field("artifactBytesWritten", &R::artifact_bytes_written),
      field("artifactLinesWritten", &R::artifact_lines_written), field("inlineTokensSaved", &R::inline_tokens_saved),
      field("turnWallTimeMs", &R::turn_wall_time_ms), field("recoveredDetail", &R::recovered_detail).skip_if_absent());
}

struct FileBackedContextReport {
  std::string fixture_dir;
  bool offline = true;
  std::string generated_at;  // RFC 3339, UTC
  std::vector<FileBackedContextResult> results;
  friend bool operator==(const FileBackedContextReport&, const FileBackedContextReport&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FileBackedContextReport>) {
  using kelvo_base::field;
  using R = FileBackedContextReport;
  return kelvo_base::record<R>("FileBackedContextReport", field("fixtureDir", &R::fixture_dir),
                               field("offline", &R::offline), field("generatedAt", &R::generated_at),
                               field("results", &R::results));
}

struct FileBackedContextOptions {
  std::filesystem::path output_dir;
  bool offline = false;
};

// The ".json" files of the folder (not its subfolders), sorted by id.
std::vector<FileBackedContextFixture> load_fixtures(const std::filesystem::path& folder);
// The first line of `text` holding `needle` ("\r\n" read as "\n").
std::optional<std::string> recover_detail(std::string_view text, std::string_view needle);
FileBackedContextResult run_file_backed_fixture_benchmark(const FileBackedContextFixture& fixture);
// Runs every fixture and writes file-backed-context-report.json into the
// output folder. Throws "file-backed context evals currently require
// --offline" before reading anything unless offline.
FileBackedContextReport run_file_backed_context_eval(const std::filesystem::path& fixture_dir,
                                                     const FileBackedContextOptions& options);
// results.md and findings-summary.md.
void write_file_backed_context_benchmark_markdown(const FileBackedContextReport& report,
                                                  const std::filesystem::path& folder);

}  // namespace kelvo_evals::file_backed_context
