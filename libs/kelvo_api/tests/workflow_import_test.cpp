/*
 * Pins the JSON text of the workflow import records and events, and the state changes that the
 * flow functions make to items and decision lists. Record and event tests read text with
 * from_json_text, compare to_json_string output character by character and compare refusals by
 * message through read_error. Flow tests start from item(), which itself goes through the JSON
 * reader, so a broken reader fails them too. Times are passed in as arguments, which keeps results
 * fixed.
 */
#include "kelvo_api/workflow_import.hpp"
#include "kelvo_base/testing/json_testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_api::workflow {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

kelvo_base::DateTime at(const char* text) { return kelvo_base::parse_rfc3339(text); }

using kelvo_base::testing::read_error;

// Spliced into expected output as well as input, so its keys have to stand in the order the writer
// uses. It has no name key, which leaves the source's name unset.
constexpr const char* kSource =
    R"({"sourceType":"mcpServer","path":".mcp.json","hash":"abc","detectedAt":"2024-05-01T10:00:00Z"})";

// The tail goes between the risk value and the closing brace, so it has to begin with a comma.
// Without one the text has just the six required keys; with the two flags and a null preview as
// tail it equals what the writer gives for the same item.
std::string item_json(const std::string& tail = "") {
  return std::string(R"({"id":"workflow-0123456789abcdef","title":"GitHub MCP","summary":"Adds a server","source":)") +
         kSource + R"(,"state":"detected","risk":"startsProcess")" + tail + "}";
}

// Returns a fresh Detected item with risk startsProcess, source hash "abc" and no approval
// required. Flow tests change their own copy and rely on these values.
WorkflowImportItem item() { return from_json_text<WorkflowImportItem>(item_json()); }

TEST(WorkflowImportRecords, DefaultsAndLeftOutKeys) {
  const WorkflowImportItem read = item();
  EXPECT_FALSE(read.command_capable);
  EXPECT_FALSE(read.approval_required);
  EXPECT_TRUE(read.preview.is_null());
  EXPECT_TRUE(read.conflicts.empty());
  EXPECT_FALSE(read.enabled_at.has_value());
  // Keys left out of the input do not all stay out: the two flags are written as false and preview
  // as null, while empty conflicts and an unset enabledAt leave no key.
  EXPECT_EQ(
      to_json_string(read),
      std::string(R"({"id":"workflow-0123456789abcdef","title":"GitHub MCP","summary":"Adds a server","source":)") +
          kSource +
          R"(,"state":"detected","risk":"startsProcess","commandCapable":false,"approvalRequired":false,"preview":null})");

  WorkflowImportItem full = read;
  full.source.name = "github";
  full.conflicts = {{"mcp_servers.github", "a", "b", "already configured"}};
  full.preview = kelvo_base::parse_json(R"({"env":{"TOKEN":"[redacted]"}})");
  full.enabled_at = at("2024-05-02T10:00:00Z");
  const std::string written = to_json_string(full);
  // A name set later is still written in its fixed place between path and hash.
  EXPECT_NE(written.find(R"("source":{"sourceType":"mcpServer","path":".mcp.json","name":"github","hash":"abc")"),
            std::string::npos);
  // The searched text runs to the item's closing brace, so it also proves that conflicts and
  // enabledAt come last, in that order.
  EXPECT_NE(
      written.find(
          R"("conflicts":[{"field":"mcp_servers.github","existing":"a","incoming":"b","detail":"already configured"}],"enabledAt":"2024-05-02T10:00:00Z"})"),
      std::string::npos)
      << written;
  EXPECT_EQ(from_json_text<WorkflowImportItem>(written), full);

  // approvedSideEffects may be missing and then reads as false, but it is written out, ahead of
  // decidedAt.
  const auto decision = from_json_text<WorkflowImportDecision>(
      R"({"itemId":"workflow-1","decision":"enable","sourceHash":"abc","decidedAt":"2024-05-01T10:00:00Z"})");
  EXPECT_FALSE(decision.approved_side_effects);
  EXPECT_EQ(
      to_json_string(decision),
      R"({"itemId":"workflow-1","decision":"enable","sourceHash":"abc","approvedSideEffects":false,"decidedAt":"2024-05-01T10:00:00Z"})");
  // An empty item list is written as [], while the empty third member leaves no key at all.
  EXPECT_EQ(to_json_string(WorkflowImportScan{"/w", {}, {}}), R"({"workspace":"/w","items":[]})");
  EXPECT_EQ(from_json_text<std::vector<WorkflowImportDecision>>("[]"), std::vector<WorkflowImportDecision>{});
}

// Messages are compared whole, so rewording one in the reader, renaming a field or reordering the
// variants of an enum fails these cases.
TEST(WorkflowImportRecords, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // An item may also come as an array of values in field order. Three values end before the
  // required six, and the message counts all eleven fields: six required plus the five that
  // item_json leaves out. Enum text has to match the JSON spelling exactly, so McpServer is
  // refused where mcpServer is read.
  const Case cases[] = {
      {"item not an object", read_error<WorkflowImportItem>("true"),
       "invalid type: boolean `true`, expected struct WorkflowImportItem"},
      {"item array stops before the required values", read_error<WorkflowImportItem>(R"(["workflow-1","t","s"])"),
       "invalid length 3, expected struct WorkflowImportItem with 11 elements"},
      {"item without risk",
       read_error<WorkflowImportItem>(std::string(R"({"id":"w","title":"t","summary":"s","source":)") + kSource +
                                      R"(,"state":"detected"})"),
       "missing field `risk`"},
      {"source type in display form",
       read_error<WorkflowSource>(
           R"({"sourceType":"McpServer","path":"p","hash":"h","detectedAt":"2024-05-01T10:00:00Z"})"),
       "unknown variant `McpServer`, expected one of `guidance`, `skill`, `mcpServer`, `slashCommand`, `hook`, "
       "`plugin`, `unknown`"},
      {"decision kind unknown",
       read_error<WorkflowImportDecision>(
           R"({"itemId":"w","decision":"approve","sourceHash":"h","decidedAt":"2024-05-01T10:00:00Z"})"),
       "unknown variant `approve`, expected one of `preview`, `enable`, `ignore`, `disable`, `refresh`, `remove`"},
      {"scan without items", read_error<WorkflowImportScan>(R"({"workspace":"/w"})"), "missing field `items`"},
      {"conflict without detail", read_error<WorkflowConflict>(R"({"field":"f","existing":"e","incoming":"i"})"),
       "missing field `detail`"},
      {"item array with its six required values",
       read_error<WorkflowImportItem>(std::string(R"(["w","t","s",)") + kSource + R"(,"enabled","passive"])"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
  // There is no month 13 and no time part, so the date has to be refused; the wording of the
  // message is left open here.
  EXPECT_NE(read_error<WorkflowSource>(R"({"sourceType":"hook","path":"p","hash":"h","detectedAt":"2024-13-01"})"), "");
}

TEST(WorkflowImportRecords, SourceTypeDisplayNames) {
  // display_name gives the capitalised spelling and enum_name the JSON one. They are not
  // interchangeable, because the reader refuses the capitalised form.
  EXPECT_EQ(display_name(WorkflowSourceType::McpServer), "McpServer");
  EXPECT_EQ(kelvo_base::enum_name(WorkflowSourceType::McpServer), "mcpServer");
  EXPECT_EQ(display_name(WorkflowSourceType::SlashCommand), "SlashCommand");
  EXPECT_EQ(display_name(WorkflowSourceType::Guidance), "Guidance");
}

TEST(WorkflowImportEvents, PayloadForms) {
  const WorkflowImportsDetected detected = imports_detected({"/w", {item()}, {}}, at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(to_json_string(detected),
            R"({"workspace":"/w","items":[)" +
                item_json(R"(,"commandCapable":false,"approvalRequired":false,"preview":null)") +
                R"(],"timestamp":"2024-05-01T10:00:00Z"})");
  // Unlike an item's enabledAt, an unset itemId is written as null instead of being dropped. The
  // next check reads a payload without the key back to the same unset value.
  EXPECT_EQ(to_json_string(WorkflowImportFailed{std::nullopt, {"a.toml", "bad"}, at("2024-05-01T10:00:00Z")}),
            R"({"itemId":null,"error":{"path":"a.toml","message":"bad"},"timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(
      from_json_text<WorkflowImportFailed>(R"({"error":{"path":"a","message":"m"},"timestamp":"2024-05-01T10:00:00Z"})")
          .item_id,
      std::nullopt);

  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // The nested items come from item_json() without their optional keys, which is enough for them
  // to read, so the error names the key missing from the event. A snake_case item_id is passed
  // over as an unknown key, hence the report that itemId is missing.
  const Case cases[] = {
      {"stale without previous hash",
       read_error<WorkflowImportStale>(R"({"item":)" + item_json() + R"(,"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `previousHash`"},
      {"disabled with snake_case id",
       read_error<WorkflowImportDisabled>(
           R"({"item_id":"w","decision":{"itemId":"w","decision":"disable","sourceHash":"h","decidedAt":"2024-05-01T10:00:00Z"},"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `itemId`"},
      {"enabled without decision",
       read_error<WorkflowImportEnabled>(R"({"item":)" + item_json() + R"(,"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `decision`"},
      {"detected without errors",
       read_error<WorkflowImportsDetected>(R"({"workspace":"/w","items":[],"timestamp":"2024-05-01T10:00:00Z"})"), ""},
      {"previewed without timestamp", read_error<WorkflowImportPreviewed>(R"({"item":)" + item_json() + "}"),
       "missing field `timestamp`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(WorkflowImportFlow, DecisionsKeepOnePerItem) {
  std::vector<WorkflowImportDecision> decisions{
      {"a", WorkflowImportDecisionKind::Preview, "h1", false, {}},
      {"b", WorkflowImportDecisionKind::Ignore, "h2", false, {}},
      {"a", WorkflowImportDecisionKind::Enable, "h0", true, {}},
  };
  // Both earlier entries for "a" go, though their kinds and hashes differ, and the new one is
  // appended: 3 - 2 + 1 = 2, with "b" moved to the front. The time argument replaces the empty
  // decided_at of the decision passed in.
  const WorkflowImportDecision recorded = record_decision(
      decisions, {"a", WorkflowImportDecisionKind::Disable, "h1", false, {}}, at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(recorded.decided_at, at("2024-05-01T10:00:00Z"));
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].item_id, "b");
  EXPECT_EQ(decisions[1], recorded);
}

TEST(WorkflowImportFlow, EnableNeedsApprovalWhenTheItemRequiresIt) {
  WorkflowImportItem risky = item();
  risky.approval_required = true;
  // Kept to show that a refused call changes nothing, neither state nor enabled_at.
  const WorkflowImportItem before = risky;
  try {
    enable_item(risky, false, at("2024-05-01T10:00:00Z"));
    FAIL() << "enabled without approval";
  } catch (const WorkflowApprovalRequired& e) {
    EXPECT_STREQ(e.what(), "workflow import \"workflow-0123456789abcdef\" requires approval");
    EXPECT_EQ(e.item_id(), risky.id);
    EXPECT_EQ(e.risk(), WorkflowImportRisk::StartsProcess);
    EXPECT_EQ(e.source(), risky.source);
  }
  EXPECT_EQ(risky, before);

  // With approval the item is changed in place, and the event holds the item after the change. The
  // decision takes its hash, "abc", from the item's source, which is what refresh_item later
  // compares.
  const WorkflowImportEnabled enabled = enable_item(risky, true, at("2024-05-01T11:00:00Z"));
  EXPECT_EQ(risky.state, WorkflowImportState::Enabled);
  EXPECT_EQ(risky.enabled_at, at("2024-05-01T11:00:00Z"));
  EXPECT_EQ(enabled.item, risky);
  EXPECT_EQ(enabled.decision, (WorkflowImportDecision{risky.id, WorkflowImportDecisionKind::Enable, "abc", true,
                                                      at("2024-05-01T11:00:00Z")}));

  WorkflowImportItem quoted = item();
  quoted.approval_required = true;
  quoted.id = "odd\"id";
  EXPECT_THROW(
      {
        try {
          enable_item(quoted, false, {});
        } catch (const WorkflowApprovalRequired& e) {
          // The id is quoted and escaped in the message, so a quote inside it appears as backslash
          // and quote.
          EXPECT_STREQ(e.what(), "workflow import \"odd\\\"id\" requires approval");
          // Rethrown so that EXPECT_THROW sees the exception; a catch that ended here would count
          // as no throw.
          throw;
        }
      },
      WorkflowApprovalRequired);

  WorkflowImportItem passive = item();
  WorkflowImportPreviewed previewed = preview_item(passive, at("2024-05-01T09:00:00Z"));
  EXPECT_EQ(previewed.item.state, WorkflowImportState::Previewed);
  // This item still has the startsProcess risk, yet it is enabled without approval: the
  // approval_required flag decides, not the risk. Having been previewed first is no obstacle.
  EXPECT_NO_THROW(enable_item(passive, false, {}));
}

TEST(WorkflowImportFlow, RefreshMarksItemsWhoseSourceChangedSinceEnabling) {
  const std::vector<WorkflowImportDecision> decisions{
      {"workflow-0123456789abcdef", WorkflowImportDecisionKind::Enable, "old", false, {}},
      {"other", WorkflowImportDecisionKind::Enable, "x", false, {}},
  };
  WorkflowImportItem changed = item();
  // The Enable decision for this id recorded "old" and the source now has "abc", so the item turns
  // Stale and the event carries both hashes. The entry for "other" plays no part.
  const auto stale = refresh_item(changed, decisions, at("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(changed.state, WorkflowImportState::Stale);
  EXPECT_EQ(stale->previous_hash, "old");
  EXPECT_EQ(stale->item.source.hash, "abc");

  WorkflowImportItem same = item();
  same.source.hash = "old";
  // Equal hashes give no event and leave the state as it was.
  EXPECT_FALSE(refresh_item(same, decisions, {}).has_value());
  EXPECT_EQ(same.state, WorkflowImportState::Detected);

  WorkflowImportItem ignored = item();
  const std::vector<WorkflowImportDecision> not_enabled{
      {"workflow-0123456789abcdef", WorkflowImportDecisionKind::Ignore, "old", false, {}}};
  // The hashes differ here too, but an Ignore decision is no baseline; staleness is measured
  // against an Enable decision.
  EXPECT_FALSE(refresh_item(ignored, not_enabled, {}).has_value());
}

}  // namespace
}  // namespace kelvo_api::workflow
