/*
 * Checks the JSON form of the version control, memory, knowledge and media records. Params are
 * read and written back against the same text, whereas results are mostly default-constructed and
 * written, which pins both their default values and what they do with empty members. Where a
 * record mixes kept and omitted keys, keys_of or a text fragment fixes the order, and a few
 * records are read back and compared as values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/knowledge.hpp"
#include "kelvo_protocol/media.hpp"
#include "kelvo_protocol/memory.hpp"
#include "kelvo_protocol/vcs.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;
using Keys = std::vector<std::string>;

// rootId and providerId leave no key when absent, but an empty message and an empty paths list are
// written, since those are values and not gaps.
TEST(VcsRecords, MutatingParamsWriteWhatTheyRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"selection, no root or provider", R"({"workspaceId":"ws","paths":["a"],"granularity":"provider_native"})",
       &round_trip<VcsSelectionParams>},
      {"selection, both",
       R"({"workspaceId":"ws","rootId":"r","providerId":"git","paths":[],"granularity":"hunk"})",
       &round_trip<VcsSelectionParams>},
      {"snapshot, empty message", R"({"workspaceId":"ws","message":"","paths":["x"]})",
       &round_trip<VcsSnapshotCreateParams>},
      {"restore", R"({"workspaceId":"ws","rootId":"r","paths":["x"]})", &round_trip<VcsRestoreParams>},
      {"line switch", R"({"workspaceId":"ws","lineId":"main"})", &round_trip<VcsLineSwitchParams>},
      {"sync", R"({"workspaceId":"ws","providerId":"jj","operation":"push"})", &round_trip<VcsSyncParams>},
  };
  // The rows work only for texts already in the record's own key order and with its defaulted keys
  // spelled out.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;

  // A missing paths key reads as an empty list and is written as []. Output and input therefore
  // differ, which keeps this case out of the table above.
  EXPECT_EQ(round_trip<VcsSnapshotCreateParams>(R"({"workspaceId":"ws","message":"m"})"),
            R"({"workspaceId":"ws","message":"m","paths":[]})");
  EXPECT_EQ(read_error<VcsSelectionParams>(R"({"workspaceId":"ws","paths":[]})"), "missing field `granularity`");
  EXPECT_EQ(read_error<VcsRestoreParams>(R"({"paths":[]})"), "missing field `workspaceId`");
  // Key names must match exactly: "line_id" does not count as lineId, and the error reports the
  // absent key, not the misspelled one.
  EXPECT_EQ(read_error<VcsLineSwitchParams>(R"({"workspaceId":"ws","line_id":"main"})"), "missing field `lineId`");
  EXPECT_EQ(read_error<VcsSyncParams>(R"({"workspaceId":"ws","operation":"clone"})"),
            "unknown variant `clone`, expected one of `fetch`, `pull`, `push`");
}

TEST(VcsRecords, ResultsKeepNullsAndEmptyLists) {
  // A default-constructed approval already says true, so creating the result is enough to report
  // success.
  EXPECT_EQ(write(PlanReviewApproveResult{}), R"({"approved":true})");
  EXPECT_EQ(write(PlanReviewRejectResult{}), R"({"rejected":true})");
  // An absent page is written as null, in contrast to the absent error of a rollback below, which
  // leaves no key.
  EXPECT_EQ(write(HunkReadResult{}), R"({"page":null})");
  EXPECT_EQ(write(HunkListResult{}), R"({"hunks":[]})");
  EXPECT_EQ(write(WorkspaceChangesListResult{}), R"({"changes":[]})");
  EXPECT_EQ(write(ReviewPublishersListResult{}), R"({"publishers":[]})");
  EXPECT_EQ(write(HunkRollbackResult{true, std::nullopt}), R"({"rolledBack":true})");
  EXPECT_EQ(write(HunkRollbackResult{false, "conflict"}), R"({"rolledBack":false,"error":"conflict"})");
  // The last two members are optional and unset, so only the three ids are written.
  EXPECT_EQ(write(ReviewStartResult{"tu", "rv", "th", std::nullopt, std::nullopt}),
            R"({"turnId":"tu","reviewId":"rv","reviewThreadId":"th"})");

  VcsChangesListResult list;
  // Filled by position as files, additions, deletions; the three different numbers would reveal a
  // change in member order.
  list.totals = {3, 10, 2};
  list.truncated = true;
  EXPECT_EQ(keys_of(list), (Keys{"status", "files", "totals", "truncated"}));
  // The fragment runs up to the closing brace, so it also proves that truncated is the last key.
  EXPECT_NE(write(list).find(R"("files":[],"totals":{"files":3,"additions":10,"deletions":2},"truncated":true})"),
            std::string::npos);
  EXPECT_EQ(kelvo_base::from_json_text<VcsChangesListResult>(write(list)), list);
}

// These records are only written, so each row calls write while the table is being built and needs
// no function pointer.
TEST(MemoryKnowledgeMediaRecords, NothingLeftOut) {
  struct Case {
    const char* name;
    std::string written;
    const char* expected;
  } cases[] = {
      {"memory list", write(MemoryListResult{}), R"({"memories":[]})"},
      {"memory read, none", write(MemoryReadResult{}), R"({"memory":null})"},
      {"memory save", write(MemorySaveResult{"m1"}), R"({"memoryId":"m1"})"},
      {"memory delete, false kept", write(MemoryDeleteResult{false}), R"({"deleted":false})"},
      {"memory query", write(MemoryQueryResult{}), R"({"results":[]})"},
      {"recall preview order", write(MemoryRecallPreviewResult{}), R"({"citations":[],"results":[]})"},
      {"knowledge list", write(KnowledgeListResult{}), R"({"documents":[]})"},
      {"knowledge read, none", write(KnowledgeReadResult{}), R"({"document":null})"},
      {"knowledge delete", write(KnowledgeDeleteResult{false}), R"({"archived":false})"},
      {"knowledge search", write(KnowledgeSearchResults{}), R"({"results":[]})"},
      {"knowledge revisions", write(KnowledgeRevisionsResult{}), R"({"revisions":[]})"},
      {"media list", write(MediaListResult{}), R"({"artifacts":[]})"},
      {"media delete", write(MediaDeleteResult{true}), R"({"deleted":true})"},
      {"image providers", write(MediaImageProvidersListResult{"openai", {}}),
       R"({"defaultProvider":"openai","providers":[]})"},
  };
  // False flags such as "deleted":false and empty lists must appear in the text: a client can then
  // tell "nothing deleted" from an incomplete answer.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;

  EXPECT_EQ(keys_of(MemoryProviderListResult{}), (Keys{"providers", "selected"}));
  MediaAttachToTurnResult attach;
  EXPECT_EQ(keys_of(attach), (Keys{"attachment", "image"}));
  // The comma before and the brace after show that image is the last key and that its null is
  // kept.
  EXPECT_NE(write(attach).find(R"(,"image":null})"), std::string::npos);
  EXPECT_EQ(kelvo_base::from_json_text<MediaAttachToTurnResult>(write(attach)), attach);
  // A null memory is a valid answer for "none found", but leaving the key out is an error.
  EXPECT_EQ(read_error<MemoryReadResult>("{}"), "missing field `memory`");

  MediaReadResult read;
  read.bytes_base64 = kelvo_base::base64_encode("abcd");
  EXPECT_EQ(keys_of(read), (Keys{"artifact", "bytesBase64"}));
  // Four bytes exercise the padding: "abc" encodes to YWJj, and the single byte left over, "d",
  // becomes ZA==.
  EXPECT_NE(write(read).find(R"("bytesBase64":"YWJjZA==")"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_protocol
