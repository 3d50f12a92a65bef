/*
 * Checks the workspace file, workflow and evaluation report records along with the functions that
 * work on them. Besides JSON round trips it covers how root states combine into one workspace
 * status, how children are sorted, how a byte window of a file becomes text, and how report ids,
 * sizes and list lengths are limited. Tables with named rows carry most of the cases, and the row
 * name is appended to a failure so that the loop position need not be worked out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_protocol/eval_reports.hpp"
#include "kelvo_protocol/workflow_import.hpp"
#include "kelvo_protocol/workflows.hpp"
#include "kelvo_protocol/workspace_files.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;
using Keys = std::vector<std::string>;
using S = WorkspaceFilesIndexState;

// Builds one root for the status table. The id doubles as the name and files fills both counts,
// which is why the test can compare the directory count with the same expected number. With no
// files given, both counts stay absent, which is not the same as zero.
WorkspaceFilesRootStatus root(const char* id, S state, std::optional<std::uint64_t> files = std::nullopt,
                              std::optional<std::string> message = std::nullopt) {
  WorkspaceFilesRootStatus r;
  r.root_id = id;
  r.root_name = id;
  r.state = state;
  r.stale = state == S::Stale;
  r.file_count = files;
  r.directory_count = files;
  r.message = std::move(message);
  return r;
}

// Optional size, modifiedMs, text and positions leave no key when absent, while flags such as
// hasChildren are written even when false.
TEST(WorkspaceFileRecords, KeysLeftOutOnlyWhereAllowed) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"entry without size", R"({"rootId":"r","rootName":"R","path":"a/b","name":"b","kind":"file","hasChildren":false})",
       &round_trip<WorkspaceFileEntry>},
      {"match without positions",
       R"({"entry":{"rootId":"r","rootName":"R","path":"d","name":"d","kind":"directory","hasChildren":true,)"
       R"("size":1,"modifiedMs":2},"score":-3})",
       &round_trip<WorkspaceFileQueryMatch>},
      {"binary read",
       R"({"entry":{"rootId":"r","rootName":"R","path":"x.png","name":"x.png","kind":"file","hasChildren":false},)"
       R"("encoding":"binary","offset":0,"limit":10,"totalBytes":10,"hasMore":false,"truncated":false})",
       &round_trip<WorkspaceFilesReadResult>},
      {"forget", R"({"workspaceId":"ws_1","forgotten":false})", &round_trip<WorkspaceForgetResult>},
      {"fs file", R"({"dataBase64":"YQ=="})", &round_trip<FsReadFileResponse>},
      {"fs dir", R"({"entries":[{"fileName":"B","isDirectory":true,"isFile":false}]})",
       &round_trip<FsReadDirectoryResponse>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;

  WorkspaceFileQueryMatch m;
  m.match_positions = {0, 4};
  // An empty position list is left out, as the table row shows, so the key appears here only
  // because the list has elements.
  EXPECT_NE(write(m).find(R"("matchPositions":[0,4])"), std::string::npos);
  // A missing root carries a message but no counts, so fileCount and directoryCount do not appear.
  EXPECT_EQ(keys_of(missing_root_status("r", "R")), (Keys{"rootId", "rootName", "state", "stale", "message"}));
  EXPECT_EQ(read_error<WorkspaceFileEntry>(R"({"rootId":"r","rootName":"R","path":"a","name":"a","kind":"link","hasChildren":false})"),
            "unknown variant `link`, expected `file` or `directory`");
}

// The state with the highest rank wins: the rows show stale over ready, building over failed, and
// failed over missing.
TEST(WorkspaceFileRecords, WorkspaceStatusFromItsRoots) {
  struct Case {
    const char* name;
    std::vector<WorkspaceFilesRootStatus> roots;
    S state;
    bool stale;
    std::uint64_t files;
    std::optional<std::string> message;
  } cases[] = {
      {"no roots", {}, S::Ready, false, 0, std::nullopt},
      {"ready and stale", {root("a", S::Ready, 2), root("b", S::Stale, 3, "old")}, S::Stale, true, 5, "old"},
      {"building beats failed", {root("a", S::Failed, std::nullopt, "boom"), root("b", S::Building)}, S::Building,
       false, 0, "boom"},
      {"failed beats missing", {missing_root_status("a", "a"), root("b", S::Failed, 1, "boom")}, S::Failed, false, 1,
       std::string(kWorkspaceIndexNotBuilt)},
      {"ready keeps no message", {root("a", S::Ready, 1, "note")}, S::Ready, false, 1, std::nullopt},
  };
  for (auto& c : cases) {
    auto status = aggregate_workspace_files_status("ws", c.roots);
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_EQ(status.stale, c.stale) << c.name;
    // Counts add up over the roots and an absent count adds nothing: 2 and 3 give 5, while two
    // roots without counts give 0.
    EXPECT_EQ(status.file_count, c.files) << c.name;
    EXPECT_EQ(status.directory_count, c.files) << c.name;
    // The message need not come from the root that decides the state. Building wins in the third
    // row, yet "boom" comes from the failed root; in the fourth row the missing root stands first
    // and its message is reported although failed wins. A ready result drops the message
    // altogether.
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_EQ(status.roots, c.roots) << c.name;
  }
  // A workspace without roots counts as ready, and its zero counts are written, unlike the absent
  // counts of a single root.
  EXPECT_EQ(write(aggregate_workspace_files_status("ws", {})),
            R"({"workspaceId":"ws","state":"ready","stale":false,"roots":[],"fileCount":0,"directoryCount":0})");
}

TEST(WorkspaceFileRecords, ChildrenDirectoriesFirstThenByteOrder) {
  auto entry = [](const char* name, WorkspaceFileKind kind) {
    WorkspaceFileEntry e;
    e.name = name;
    e.path = std::string("d/") + name;
    e.kind = kind;
    return e;
  };
  std::vector<WorkspaceFileEntry> entries = {entry("a", WorkspaceFileKind::File), entry("z", WorkspaceFileKind::Directory),
                                             entry("B", WorkspaceFileKind::File)};
  // Directories come before files whatever their names, so "z" leads. Files then compare by byte
  // value, where "B" (0x42) precedes "a" (0x61), so case is not folded.
  sort_workspace_children(entries);
  EXPECT_EQ(entries[0].name, "z");
  EXPECT_EQ(entries[1].name, "B");
  EXPECT_EQ(entries[2].name, "a");
}

TEST(WorkspaceFileRecords, ReadWindowDecoding) {
  using E = WorkspaceFilesReadEncoding;
  struct Case {
    const char* name;
    // Raw bytes of the file. The row with a zero byte passes its length, because building a string
    // from a bare literal would stop at the zero. Literals such as "a\xFF" "b" are split since "b"
    // is a hex digit and would otherwise join the escape.
    std::string window;
    std::uint64_t offset;
    std::uint64_t total;
    // Set when the file extension alone marks the content as binary; the result is then Binary
    // with no text, whatever the window holds.
    bool binary_ext;
    // A zero byte means Binary, and bytes that cannot be UTF-8 mean Unsupported. A character has
    // at most three continuation bytes, so four at the start cannot be the rest of a cut character
    // and are refused.
    E encoding;
    std::optional<std::string> text;
    // Where the returned text really starts, which may be later than the requested offset. For A9
    // "bc" at offset 1 the stray byte is skipped, giving offset 2 and text "bc", which ends at the
    // total of 4.
    std::uint64_t out_offset;
    // Follows from the end of the decoded text, not of the window: "ab" plus a lone C3 yields two
    // characters of a 4-byte file, so more remains, and a read from 2 gets the whole "é".
    bool has_more;
  } cases[] = {
      {"whole ascii file", "hello", 0, 5, false, E::Utf8, "hello", 0, false},
      {"first window", "hel", 0, 5, false, E::Utf8, "hel", 0, true},
      {"binary extension", "", 0, 5, true, E::Binary, std::nullopt, 0, false},
      {"past the end", "", 9, 5, false, E::Utf8, "", 9, false},
      {"zero byte", std::string("a\0b", 3), 0, 3, false, E::Binary, std::nullopt, 0, false},
      {"invalid sequence", "a\xFF" "b", 0, 3, false, E::Unsupported, std::nullopt, 0, false},
      // "é" is C3 A9: a window starting on A9 skips it, one ending on C3 stops before it.
      {"leading continuation", "\xA9" "bc", 1, 4, false, E::Utf8, "bc", 2, false},
      {"incomplete tail", "ab\xC3", 0, 4, false, E::Utf8, "ab", 0, true},
      {"four continuation bytes", "\x80\x80\x80\x80" "a", 0, 5, false, E::Unsupported, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    auto w = decode_workspace_read_window(c.window, c.offset, c.total, c.binary_ext);
    EXPECT_EQ(w.encoding, c.encoding) << c.name;
    EXPECT_EQ(w.text, c.text) << c.name;
    EXPECT_EQ(w.offset, c.out_offset) << c.name;
    EXPECT_EQ(w.has_more, c.has_more) << c.name;
  }
}

TEST(WorkflowRecords, SaveScopeAndFixedKeys) {
  EXPECT_EQ(round_trip<WorkflowsSaveParams>(R"({"runId":"r","name":"n","scope":"workspace","overwrite":false})"),
            R"({"runId":"r","name":"n","scope":"workspace","overwrite":false})");
  // A variant may also be given as an object with the variant as its key and null as the value.
  EXPECT_EQ(kelvo_base::from_json_text<WorkflowsSaveScope>(R"({"user":null})"), WorkflowsSaveScope::User);
  // Variant names are case-sensitive.
  EXPECT_EQ(read_error<WorkflowsSaveScope>(R"("Workspace")"),
            "unknown variant `Workspace`, expected `user` or `workspace`");
  EXPECT_EQ(read_error<WorkflowsSaveScope>("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(write(WorkflowsListResult{}), R"({"runs":[]})");
  EXPECT_EQ(write(WorkflowsScriptsDeleteResult{"s", false}), R"({"scriptId":"s","deleted":false})");
  // Both keys appear for a default result, so neither depends on a member having been set.
  EXPECT_EQ(keys_of(WorkflowsPlanResult{}), (Keys{"run", "approvalRequired"}));
  EXPECT_EQ(keys_of(WorkflowsRestartAgentResult{}), (Keys{"run", "agent"}));
  EXPECT_EQ(keys_of(WorkflowRemoveResult{}), (Keys{"itemId", "state", "decision"}));
  EXPECT_EQ(keys_of(WorkflowRefreshResult{}), (Keys{"scan", "stale"}));
}

TEST(EvalReportRecords, ListReadAndIdRules) {
  EvalReportSummary s;
  s.reliability.error_class_counts = {{"timeout", 1}, {"auth", 2}};
  // Error classes are written in key order, so "auth" precedes "timeout" although it was added
  // second.
  EXPECT_NE(write(s).find(R"("errorClassCounts":{"auth":2,"timeout":1},"retryAttempts":0)"), std::string::npos);
  EXPECT_EQ(write(EvalReliabilitySummary{}),
            R"({"errorClassCounts":{},"retryAttempts":0,"retryRecoveries":0,"failureLimitStops":0,"unknownErrors":0})");
  EXPECT_EQ(kelvo_base::from_json_text<EvalReportSummary>(write(s)), s);

  // Parent segments are refused at any depth, as are ids starting with a slash or a backslash.
  // Inner slashes and single dots remain usable, as "2026/x" and "a.b" show.
  for (const char* bad : {"a/../b", "..", "/etc", "\\share"}) EXPECT_FALSE(is_acceptable_eval_report_id(bad)) << bad;
  for (const char* good : {"run-1", "a.b", "2026/x"}) EXPECT_TRUE(is_acceptable_eval_report_id(good)) << good;

  // No request means 65536 bytes, a request above 262144 is lowered to that ceiling, and a small
  // one such as 10 is taken as it is.
  EXPECT_EQ(eval_report_cap(std::nullopt), 65536u);
  EXPECT_EQ(eval_report_cap(500000), 262144u);
  EXPECT_EQ(eval_report_cap(10), 10u);
  auto cut = cap_eval_markdown(std::string(100000, 'x'), eval_report_cap(std::nullopt));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.markdown.size(), 65536u);
  // The requested 500000 becomes 262144, still more than the 100000 bytes given, so nothing is
  // cut.
  auto whole = cap_eval_markdown(std::string(100000, 'x'), eval_report_cap(500000));
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.markdown.size(), 100000u);
  // Over the cap in bytes, cut by characters: "é" is two bytes.
  auto chars = cap_eval_markdown("ééé", 4);
  // Six bytes exceed the cap of 4 and set the flag, but three characters are within 4, so the text
  // itself comes back complete. The flag therefore does not prove that the text got shorter.
  EXPECT_TRUE(chars.truncated);
  EXPECT_EQ(chars.markdown, "ééé");

  std::vector<EvalReportSummary> five(5);
  for (int i = 0; i < 5; ++i) five[static_cast<std::size_t>(i)].id = std::to_string(i);
  // Limiting works in place, so the copy keeps the five entries for the second call.
  auto two = five;
  limit_eval_reports(two, 2);
  // Stops the test here on a wrong size, because the next line indexes the second element.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].id, "1");
  // A limit above the size neither pads nor shortens the list.
  limit_eval_reports(five, 10);
  EXPECT_EQ(five.size(), 5u);
}

}  // namespace
}  // namespace kelvo_protocol
