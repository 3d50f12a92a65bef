/*
 * Checks the JSON form of hunk records and the cutting of a hunk's diff into pages. The record
 * tests start from one small fixture, write it to text, compare that text byte for byte and read
 * it back, so key order and left-out keys are part of what is fixed. Table-driven cases then pin
 * the exact messages for input the reader refuses. The paging tests build diffs of a chosen
 * length, pass them to page_hunk_diff and compare the page with the same stretch of the hunk it
 * came from.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "kelvo_api/hunks.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::plan_review {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Fills in one plain hunk and leaves the optional ids, the reverse patch and the diff unset, so a
// test adds just what it is about. The timestamp 1714557600 is the 2024-05-01T10:00:00Z that the
// expected texts spell out; changing a value here means changing those texts too.
HunkRecord minimal_hunk() {
  HunkRecord h;
  h.id = "h1";
  h.thread_id = "t";
  h.turn_id = "u";
  h.path = "src/main.rs";
  h.old_start = 10;
  h.old_lines = 2;
  h.new_start = 10;
  h.new_lines = 3;
  h.tool_call_id = "call-1";
  h.tool_name = "edit";
  h.rollback = Unavailable{std::string(kNoExactReversePatchReason)};
  h.created_at = kelvo_base::DateTime::from_unix(1714557600);
  return h;
}

HunkRecord hunk_with_lines(std::size_t n) {
  HunkRecord h = minimal_hunk();
  for (std::size_t i = 0; i < n; ++i) {
    h.diff.push_back(HunkDiffLine{HunkDiffLineKind::Context, "line " + std::to_string(i),
                                  static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i + 1)});
  }
  return h;
}

// An empty diff is still written as [], while the unset plan, step, event, checkpoint and reverse
// patch keys disappear altogether.
TEST(HunkRecord, AbsentOptionalKeysAreLeftOut) {
  const HunkRecord h = minimal_hunk();
  const std::string written = to_json_string(h);
  EXPECT_EQ(written,
            R"({"id":"h1","threadId":"t","turnId":"u","path":"src/main.rs","oldStart":10,"oldLines":2,)"
            R"("newStart":10,"newLines":3,"diff":[],"toolCallId":"call-1","toolName":"edit",)"
            R"("rollback":{"unavailable":{"reason":"No exact reverse patch is available"}},)"
            R"("createdAt":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(from_json_text<HunkRecord>(written), h);
}

TEST(HunkRecord, EveryKeyInOrder) {
  HunkRecord h = minimal_hunk();
  // A context line carries both numbers, a removed line just the old one and an added line just
  // the new one. The missing side is left out of the text, not written as null.
  h.diff = {HunkDiffLine{HunkDiffLineKind::Context, "a", 10, 10}, HunkDiffLine{HunkDiffLineKind::Removed, "b", 11, {}},
            HunkDiffLine{HunkDiffLineKind::Added, "c", {}, 11}};
  h.plan_review_id = "pr";
  h.plan_step_id = "s1";
  h.timeline_event_id = "ev";
  h.checkpoint_id = "cp";
  // Switching to Available also changes the JSON shape: states with a reason are objects, and this
  // one is a bare string.
  h.rollback = Available{};
  h.reverse_patch = "@@ -10,3 +10,2 @@";
  const std::string written = to_json_string(h);
  EXPECT_EQ(written,
            R"({"id":"h1","threadId":"t","turnId":"u","path":"src/main.rs","oldStart":10,"oldLines":2,)"
            R"("newStart":10,"newLines":3,"diff":[{"kind":"context","text":"a","oldLine":10,"newLine":10},)"
            R"({"kind":"removed","text":"b","oldLine":11},{"kind":"added","text":"c","newLine":11}],)"
            R"("toolCallId":"call-1","toolName":"edit","planReviewId":"pr","planStepId":"s1",)"
            R"("timelineEventId":"ev","checkpointId":"cp","rollback":"available",)"
            R"("reversePatch":"@@ -10,3 +10,2 @@","createdAt":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(from_json_text<HunkRecord>(written), h);
}

TEST(HunkRecord, RollbackStateForms) {
  struct Case {
    HunkRollbackState state;
    const char* written;
  };
  const Case cases[] = {
      {Unavailable{"binary file"}, R"({"unavailable":{"reason":"binary file"}})"},
      {Available{}, R"("available")"},
      {Applied{}, R"("applied")"},
      {Conflict{"file changed since"}, R"({"conflict":{"reason":"file changed since"}})"},
  };
  for (const Case& c : cases) {
    // Both directions are checked for each state, since a state could be written correctly and
    // still read back as a different one.
    EXPECT_EQ(to_json_string(c.state), c.written);
    EXPECT_EQ(from_json_text<HunkRollbackState>(c.written), c.state) << c.written;
  }
}

TEST(HunkRecord, ReaderRefusals) {
  // Holds the keys the cases have in common and ends in a comma, so each case appends the part
  // under test and the closing brace. The text is not valid JSON by itself.
  const std::string head =
      R"({"id":"h","threadId":"t","turnId":"u","path":"p","oldStart":1,"oldLines":1,"newStart":1,"newLines":1,)"
      R"("toolCallId":"c","toolName":"edit","createdAt":"2024-05-01T10:00:00Z",)";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Variant names are matched with their case: "Available" and "Added" are refused although
  // "available" and "added" read. A state that needs a reason is refused as a bare name, with an
  // empty object and with a plain string as payload, each with its own message.
  const Case cases[] = {
      {"no rollback", head + R"("diff":[]})", "missing field `rollback`"},
      {"unavailable without reason", head + R"("rollback":"unavailable"})",
       "invalid type: unit variant, expected struct variant"},
      {"conflict without reason", head + R"("rollback":{"conflict":{}}})", "missing field `reason`"},
      {"conflict payload kind", head + R"("rollback":{"conflict":"x"}})",
       "invalid type: string \"x\", expected struct variant HunkRollbackState::Conflict"},
      {"rollback name case", head + R"("rollback":"Available"})",
       "unknown variant `Available`, expected one of `unavailable`, `available`, `applied`, `conflict`"},
      {"line kind case", head + R"("rollback":"applied","diff":[{"kind":"Added","text":"x"}]})",
       "unknown variant `Added`, expected one of `context`, `added`, `removed`"},
      {"line without text", head + R"("rollback":"applied","diff":[{"kind":"added"}]})", "missing field `text`"},
      {"line array short", head + R"("rollback":"applied","diff":[["added","x",1]]})",
       "invalid length 3, expected struct HunkDiffLine with 4 elements"},
      {"record array short", R"(["h","t","u","p",1,1,1,1])",
       "invalid length 9, expected struct HunkRecord with 18 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<HunkRecord>(c.text), c.error) << c.name;
  EXPECT_EQ(read_error<HunkDiffLine>(R"({"kind":"added","text":"x","newLine":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(PageHunkDiff, Pages) {
  // Used to show that the end of a page is not found by a plain offset plus limit. With offset 10
  // that sum would wrap round to 9, while the expected page is the 240 lines from 10 to 249.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::size_t lines;
    std::uint64_t offset;
    std::uint64_t limit;
    std::uint64_t page_offset;
    std::size_t page_lines;
    std::optional<std::uint64_t> next;
  };
  // An offset past the end is pulled back to the line count: 500 in a 250-line diff becomes 250
  // with no lines. The next offset is page offset plus page length while that is below the total,
  // so 100 + 100 gives 200, but 150 + 100 reaches 250 and gives none. A zero limit returns no
  // lines and a next offset equal to the current one, 40.
  const Case cases[] = {
      {"first page", 250, 0, 100, 0, 100, 100},
      {"middle page", 250, 100, 100, 100, 100, 200},
      {"last page short", 250, 200, 100, 200, 50, std::nullopt},
      {"ends at last line", 250, 150, 100, 150, 100, std::nullopt},
      {"offset past end", 250, 500, 100, 250, 0, std::nullopt},
      {"huge limit", 250, 10, kMax, 10, 240, std::nullopt},
      {"huge offset and limit", 250, kMax, kMax, 250, 0, std::nullopt},
      {"empty diff", 0, 0, 100, 0, 0, std::nullopt},
      {"empty diff, offset", 0, 7, 1, 0, 0, std::nullopt},
      {"zero limit", 250, 40, 0, 40, 0, 40},
      {"one line", 250, 249, 1, 249, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const PagedHunkDiff page = page_hunk_diff(hunk_with_lines(c.lines), c.offset, c.limit);
    EXPECT_EQ(page.offset, c.page_offset) << c.name;
    // The limit comes back as it was asked for, even when fewer lines were left to return.
    EXPECT_EQ(page.limit, c.limit) << c.name;
    EXPECT_EQ(page.total_lines, c.lines) << c.name;
    // Stops the test on a wrong size, because the loop below uses the page length to index into
    // the hunk's diff.
    ASSERT_EQ(page.lines.size(), c.page_lines) << c.name;
    EXPECT_EQ(page.next_offset, c.next) << c.name;
    EXPECT_EQ(page.hunk.diff.size(), c.lines) << c.name << ": the hunk keeps its whole diff";
    for (std::size_t i = 0; i < page.lines.size(); ++i) {
      EXPECT_EQ(page.lines[i], page.hunk.diff[c.page_offset + i]) << c.name << " line " << i;
    }
  }
}

TEST(PageHunkDiff, MovesTheHunkAndSizesThePageExactly) {
  HunkRecord hunk = hunk_with_lines(250);
  // Taken before the move. A moved vector hands over its buffer, so finding the same address in
  // the result shows that the diff lines were not copied on the way.
  const HunkDiffLine* original_lines = hunk.diff.data();
  const PagedHunkDiff page = page_hunk_diff(std::move(hunk), 0, 100);
  EXPECT_EQ(page.hunk.diff.data(), original_lines);
  // Shows that room for the page is reserved up front. Growing by doubling from one line would end
  // at a capacity of 128 for 100 lines.
  EXPECT_EQ(page.lines.capacity(), 100u);
}

TEST(PageHunkDiff, WrittenForm) {
  HunkRecord hunk = minimal_hunk();
  hunk.rollback = Applied{};
  hunk.diff = {HunkDiffLine{HunkDiffLineKind::Added, "x", {}, 1}, HunkDiffLine{HunkDiffLineKind::Added, "y", {}, 2}};
  // The hunk's own text is spliced into both expected pages, so this test covers just the keys
  // that paging adds.
  const std::string hunk_text = to_json_string(hunk);
  // The hunk is passed without a move because the second check pages it again. On this last page
  // nextOffset is written as null, unlike the optional hunk keys, which are left out.
  EXPECT_EQ(to_json_string(page_hunk_diff(hunk, 1, 100)),
            R"({"hunk":)" + hunk_text +
                R"(,"offset":1,"limit":100,"totalLines":2,"lines":[{"kind":"added","text":"y","newLine":2}],)"
                R"("nextOffset":null})");
  EXPECT_EQ(to_json_string(page_hunk_diff(hunk, 0, 1)),
            R"({"hunk":)" + hunk_text +
                R"(,"offset":0,"limit":1,"totalLines":2,"lines":[{"kind":"added","text":"x","newLine":1}],)"
                R"("nextOffset":1})");
}

}  // namespace
}  // namespace kelvo_api::plan_review
