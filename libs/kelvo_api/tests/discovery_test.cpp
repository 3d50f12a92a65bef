/*
 * Checks the discovery catalogue from its JSON records up to the signal that tells readers a
 * catalogue is current. The record and event tests push JSON text through the readers and writers
 * and compare exact strings, so key order, defaults and error wording are part of what they hold
 * fixed. The later tests build groups, catalogues and promotion records in memory, where items
 * feed group counts, groups feed catalogue sums, and the state of a promotion record decides which
 * event is sent. The last test works on state reached through free functions, so it ends its
 * following and its rebuild before it returns.
 */
#include "kelvo_api/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_api/late_tools.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::discovery {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

kelvo_base::DateTime at(const char* text) { return kelvo_base::parse_rfc3339(text); }

using kelvo_base::testing::read_error;

using kelvo_base::testing::rewritten;

// Leaves out authState and redaction on purpose, so a record read with this source shows what the
// reader fills in: "unknown" and {"redacted":false}. It is a complete object and can be spliced
// into a larger text after "source":.
constexpr const char* kSource = R"({"kind":"internalTools","id":"core","displayName":"Core"})";

// Sets what identifies an item and leaves status, lifecycle, promotion and cache status at their
// defaults, which are written as available, discovered, notPromoted and cold. An item made here
// therefore counts as hidden until a test changes its promotion. The group id is fixed, whatever
// group the item is later put into.
DiscoveryCatalogItem tool_item(std::string id) {
  DiscoveryCatalogItem item;
  item.id = std::move(id);
  item.group_id = "tools:core";
  // Positional initialisation: the nullopt is the absent origin and the last {} is the default
  // redaction, so the order must match the fields of the source type.
  item.source = {DiscoverySourceKind::InternalTools, "core", "Core", std::nullopt, DiscoveryAuthState::NotRequired, {}};
  item.name = "grep";
  item.title = "grep";
  return item;
}

// Each input is read as its type and written again, so the expected text shows what reading fills
// in and what writing drops. Empty lists and absent optionals disappear, while counts are written
// even when they are 0.
TEST(DiscoveryRecords, LeaveOutEmptyAndAbsentKeysAndWriteDefaults) {
  struct Case {
    const char* name;
    std::string written;
    const char* expected;
  };
  // Keys come out in the order of the type, not of the input: the schema reference is given with
  // uri first and written with format first. The array form of a source is positional: kind, id,
  // displayName, origin, authState, redaction. A null schema reads like an absent one, and a
  // timestamp keeps its fraction and its +02:00 offset instead of being turned into UTC.
  const Case cases[] = {
      {"bare catalogue", rewritten<DiscoveryCatalog>(R"({"id":"default","title":"Tools"})"),
       R"({"id":"default","title":"Tools","hiddenItemCount":0})"},
      {"group without counts keeps 0 whatever its items",
       rewritten<DiscoveryCatalogGroup>(
           R"({"id":"g","catalogId":"default","source":{"kind":"skills","id":"s","displayName":"S"},"title":"T","status":"available","items":[]})"),
       R"({"id":"g","catalogId":"default","source":{"kind":"skills","id":"s","displayName":"S","authState":"unknown","redaction":{"redacted":false}},"title":"T","status":"available","itemCount":0,"hiddenItemCount":0})"},
      {"source gets unknown auth and the default redaction", rewritten<DiscoveryCatalogSource>(kSource),
       R"({"kind":"internalTools","id":"core","displayName":"Core","authState":"unknown","redaction":{"redacted":false}})"},
      {"source from the array of its six values",
       rewritten<DiscoveryCatalogSource>(
           R"(["mcpTools","m","M","stdio","required",{"redacted":true,"fields":["$.k"],"secretRefs":["TOKEN"]}])"),
       R"({"kind":"mcpTools","id":"m","displayName":"M","origin":"stdio","authState":"required","redaction":{"redacted":true,"fields":["$.k"],"secretRefs":["TOKEN"]}})"},
      {"item with null schema and no tags or hints",
       rewritten<DiscoveryCatalogItem>(
           R"({"id":"i","groupId":"g","source":{"kind":"skills","id":"s","displayName":"S","authState":"notRequired"},"name":"n","title":"t","status":"disabled","lifecycle":"warmCached","promotion":"warmCacheHit","cacheStatus":"hit","schema":null})"),
       R"({"id":"i","groupId":"g","source":{"kind":"skills","id":"s","displayName":"S","authState":"notRequired","redaction":{"redacted":false}},"name":"n","title":"t","status":"disabled","lifecycle":"warmCached","promotion":"warmCacheHit","cacheStatus":"hit","redaction":{"redacted":false}})"},
      {"schema reference",
       rewritten<DiscoverySchemaReference>(R"({"uri":"tools/grep.json","format":"jsonSchema","byteCount":12})"),
       R"({"format":"jsonSchema","uri":"tools/grep.json","byteCount":12,"redaction":{"redacted":false}})"},
      {"promotion record without reuse count or turn",
       rewritten<DiscoveryPromotionRecord>(
           R"({"itemId":"i","groupId":"g","threadId":"t","promotion":"promoted","cacheStatus":"warm","timestamp":"2024-05-01T10:00:00.5+02:00"})"),
       R"({"itemId":"i","groupId":"g","threadId":"t","promotion":"promoted","cacheStatus":"warm","reusedCount":0,"timestamp":"2024-05-01T10:00:00.5+02:00"})"},
  };
  // A mismatch does not stop the loop, so one run reports every differing row by its name.
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

// Fills the optional parts that the previous test leaves out, then checks the exact text of the
// item and the equality of a whole catalogue after a round trip.
TEST(DiscoveryRecords, FullItemRoundTripsCompactAndPretty) {
  DiscoveryCatalogItem item = tool_item("tool:grep");
  item.description = "Search text";
  item.schema = DiscoverySchemaReference{DiscoverySchemaFormat::Markdown, "a.md", "abc", 3, {}};
  item.tags = {"tool"};
  item.hints = {"use for exact text"};
  // The item's redaction is separate from the one on its source: the expected text has the filled
  // one on the item and {"redacted":false} on both the source and the schema.
  item.redaction = {true, {"$.env.TOKEN"}, {"TOKEN"}};
  item.last_refreshed_at = at("2024-05-01T10:00:00Z");
  // Prefix "tools" and source "core" give the group id "tools:core", the same id that tool_item
  // puts in the item.
  DiscoveryCatalogGroup group = catalog_group("tools", DiscoverySourceKind::InternalTools, "core", "d", {item});
  DiscoveryCatalog catalog = assemble_catalog("Catalogue", {group}, at("2024-05-01T11:00:00Z"));
  EXPECT_EQ(
      to_json_string(item),
      R"({"id":"tool:grep","groupId":"tools:core","source":{"kind":"internalTools","id":"core","displayName":"Core","authState":"notRequired","redaction":{"redacted":false}},"name":"grep","title":"grep","description":"Search text","status":"available","lifecycle":"discovered","promotion":"notPromoted","cacheStatus":"cold","schema":{"format":"markdown","uri":"a.md","contentHash":"abc","byteCount":3,"redaction":{"redacted":false}},"tags":["tool"],"hints":["use for exact text"],"redaction":{"redacted":true,"fields":["$.env.TOKEN"],"secretRefs":["TOKEN"]},"lastRefreshedAt":"2024-05-01T10:00:00Z"})");
  // Compares the values, not the text, so the whitespace of the pretty form does not matter but a
  // field lost at any level does.
  EXPECT_EQ(from_json_text<DiscoveryCatalog>(kelvo_base::to_json_pretty(catalog)), catalog);
  EXPECT_EQ(from_json_text<DiscoveryCatalog>(to_json_string(catalog)), catalog);
}

// An empty expected string means that the text was accepted; otherwise the message must match word
// for word.
TEST(DiscoveryRecords, ReaderRefusals) {
  // Has no closing brace, so a case can append more keys, starting with a comma, and close the
  // object itself. All four state keys are left out here.
  const std::string item_head =
      std::string(R"({"id":"i","groupId":"g","source":)") + kSource + R"(,"name":"n","title":"t")";
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // When several keys are missing, the message names the first one in field order, here status.
  // Unlike a null schema, a null list is refused: a list may be absent but not null. Promotion and
  // lifecycle share promoted, reused and expired, but the cache state is warmCacheHit in one and
  // warmCached in the other, and neither reader takes the other's spelling. The last row shows
  // that {"skills":null} is accepted for an enumeration value.
  const Case cases[] = {
      {"item lacking every state names status first", read_error<DiscoveryCatalogItem>((item_head + "}").c_str()),
       "missing field `status`"},
      {"item lacking the cache status",
       read_error<DiscoveryCatalogItem>(
           (item_head + R"(,"status":"available","lifecycle":"discovered","promotion":"notPromoted"})").c_str()),
       "missing field `cacheStatus`"},
      {"promotion record without timestamp",
       read_error<DiscoveryPromotionRecord>(
           R"({"itemId":"i","groupId":"g","threadId":"t","promotion":"promoted","cacheStatus":"warm"})"),
       "missing field `timestamp`"},
      {"repeated key", read_error<DiscoveryCatalog>(R"({"id":"a","id":"b","title":"t"})"), "duplicate field `id`"},
      {"list written as null", read_error<DiscoveryCatalog>(R"({"id":"a","title":"t","groups":null})"),
       "invalid type: null, expected a sequence"},
      {"negative count", read_error<DiscoveryCatalog>(R"({"id":"a","title":"t","hiddenItemCount":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"promotion state in display form",
       read_error<DiscoveryCatalogItem>(
           (item_head +
            R"(,"status":"available","lifecycle":"discovered","promotion":"WarmCacheHit","cacheStatus":"cold"})")
               .c_str()),
       "unknown variant `WarmCacheHit`, expected one of `notPromoted`, `promoted`, `reused`, `warmCacheHit`, "
       "`expired`"},
      {"lifecycle spelling as promotion",
       read_error<DiscoveryCatalogItem>(
           (item_head +
            R"(,"status":"available","lifecycle":"discovered","promotion":"warmCached","cacheStatus":"cold"})")
               .c_str()),
       "unknown variant `warmCached`, expected one of `notPromoted`, `promoted`, `reused`, `warmCacheHit`, `expired`"},
      {"promotion spelling as lifecycle",
       read_error<DiscoveryCatalogItem>(
           (item_head +
            R"(,"status":"available","lifecycle":"warmCacheHit","promotion":"promoted","cacheStatus":"cold"})")
               .c_str()),
       "unknown variant `warmCacheHit`, expected one of `discovered`, `promoted`, `reused`, `warmCached`, `expired`"},
      {"enumeration in one-key object form",
       read_error<DiscoveryCatalogSource>(R"({"kind":{"skills":null},"id":"s","displayName":"S"})"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
  // Asks just for some error, because the wording for a bad timestamp is not fixed here.
  EXPECT_NE(read_error<DiscoveryCatalog>(R"({"id":"a","title":"t","builtAt":"yesterday"})"), "");
}

// Display names are spelled like the enumerators, as in "WarmCacheHit", whereas JSON uses
// "warmCacheHit"; the reader test above refuses the display form.
TEST(DiscoveryRecords, DisplayNamesAndSourceKindOrder) {
  EXPECT_EQ(display_name(DiscoveryItemStatus::AuthRequired), "AuthRequired");
  EXPECT_EQ(display_name(DiscoveryPromotionState::WarmCacheHit), "WarmCacheHit");
  EXPECT_EQ(display_name(DiscoveryPromotionState::NotPromoted), "NotPromoted");
  EXPECT_EQ(display_name(DiscoveryCacheStatus::Hit), "Hit");
  // Inserted out of order, so the first and last keys show the ordering of the enumeration itself.
  // Reordering its enumerators would change the order of a map keyed by source kind.
  std::map<DiscoverySourceKind, int> by_kind{{DiscoverySourceKind::WorkflowImports, 2},
                                             {DiscoverySourceKind::InternalTools, 0},
                                             {DiscoverySourceKind::Skills, 1}};
  EXPECT_EQ(by_kind.begin()->first, DiscoverySourceKind::InternalTools);
  EXPECT_EQ(by_kind.rbegin()->first, DiscoverySourceKind::WorkflowImports);
}

// Promotion events wrap a whole record under the key "record", while the other events carry their
// fields at top level.
TEST(DiscoveryEvents, PayloadForms) {
  // The fields are positional: item, group, thread, turn, promotion, cache status, reuse count,
  // timestamp. The nullopt turn is why the JSON below has no turnId.
  DiscoveryPromotionRecord record{"i",
                                  "g",
                                  "t",
                                  std::nullopt,
                                  DiscoveryPromotionState::Promoted,
                                  DiscoveryCacheStatus::Warm,
                                  0,
                                  at("2024-05-01T10:00:00Z")};
  // Used twice: as the text expected inside the "record" wrapper, and further down as input that
  // lacks the wrapper and must be refused.
  const char* record_json =
      R"({"itemId":"i","groupId":"g","threadId":"t","promotion":"promoted","cacheStatus":"warm","reusedCount":0,"timestamp":"2024-05-01T10:00:00Z"})";
  EXPECT_EQ(to_json_string(DiscoveryItemPromoted{record}), std::string(R"({"record":)") + record_json + "}");
  EXPECT_EQ(to_json_string(DiscoveryPromotionExpired{record}), std::string(R"({"record":)") + record_json + "}");
  // The three numbers are groups, items and hidden items in that order; they differ from one
  // another so that swapped fields would show up.
  EXPECT_EQ(
      to_json_string(DiscoveryCatalogBuilt{"default", 2, 5, 4, at("2024-05-01T10:00:00Z")}),
      R"({"catalogId":"default","groupCount":2,"itemCount":5,"hiddenItemCount":4,"timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(
      to_json_string(DiscoveryItemRead{"t", "u", "i", "g", true, at("2024-05-01T10:00:00Z")}),
      R"({"threadId":"t","turnId":"u","itemId":"i","groupId":"g","promoted":true,"timestamp":"2024-05-01T10:00:00Z"})");

  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // Events are stricter than the records they resemble: turnId may be absent from a promotion
  // record but not from an item read, and hiddenItemCount defaults to 0 in a catalogue but is
  // required in the built event. An auth event needs its own authState even though its source may
  // lack one. The array form is accepted with the values in field order.
  const Case cases[] = {
      {"item read without turn",
       read_error<DiscoveryItemRead>(
           R"({"threadId":"t","itemId":"i","groupId":"g","promoted":true,"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `turnId`"},
      {"auth required without auth state, its source without one too",
       read_error<DiscoveryAuthRequired>((std::string(R"({"itemId":"i","groupId":"g","source":)") + kSource +
                                          R"(,"timestamp":"2024-05-01T10:00:00Z"})")
                                             .c_str()),
       "missing field `authState`"},
      {"auth required whose source lacks auth state",
       read_error<DiscoveryAuthRequired>((std::string(R"({"itemId":"i","groupId":"g","source":)") + kSource +
                                          R"(,"authState":"expired","timestamp":"2024-05-01T10:00:00Z"})")
                                             .c_str()),
       ""},
      {"promotion payload with the record's keys at top level", read_error<DiscoveryPromotionReused>(record_json),
       "missing field `record`"},
      {"catalogue built without hidden count",
       read_error<DiscoveryCatalogBuilt>(
           R"({"catalogId":"default","groupCount":2,"itemCount":5,"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `hiddenItemCount`"},
      {"item updated with an item lacking schema, tags and hints",
       read_error<DiscoveryItemUpdated>(
           (std::string(R"({"item":{"id":"i","groupId":"g","source":)") + kSource +
            R"(,"name":"n","title":"t","status":"available","lifecycle":"discovered","promotion":"notPromoted","cacheStatus":"cold"},"timestamp":"2024-05-01T10:00:00Z"})")
               .c_str()),
       ""},
      {"payload in array form", read_error<DiscoveryItemRead>(R"(["t","u","i","g",false,"2024-05-01T10:00:00Z"])"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
  // The event's state and its source's state are kept apart: the source falls back to Unknown and
  // does not take over the Expired given beside it.
  auto read = from_json_text<DiscoveryAuthRequired>(std::string(R"({"itemId":"i","groupId":"g","source":)") + kSource +
                                                    R"(,"authState":"expired","timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(read.source.auth_state, DiscoveryAuthState::Unknown);
  EXPECT_EQ(read.auth_state, DiscoveryAuthState::Expired);
}

// Source names are Unicode: a letter is any character of general category L
// and a digit any of Nd, not only their ASCII ranges.
TEST(DiscoveryCatalogGroup, IdKeepsUnicodeLettersDigitsAndThreeMarks) {
  struct Case {
    const char* source;
    const char* id;
  };
  // Each refused character becomes one '-', and runs are not merged: "my server/v2" gives
  // "my-server-v2", and the two refused characters in "x²½" give "x--". The marks kept besides
  // letters and digits are '.', '_' and '-'. The literal with the stray byte is split in two
  // because b is a hex digit and would otherwise be taken into the \xff escape.
  const Case cases[] = {
      {"github", "mcp:github"},
      {"my server/v2", "mcp:my-server-v2"},
      {"a.b_c-d", "mcp:a.b_c-d"},
      {"Über Straße", "mcp:Über-Straße"},
      {"東京٣", "mcp:東京٣"},   // CJK letters, an Arabic-Indic digit
      {"x²½", "mcp:x--"},       // numbers that are not decimal digits
      {"e\xcc\x81", "mcp:e-"},  // a combining mark is no letter
      {"a\xff"
       "b",
       "mcp:a-b"},  // a stray byte counts as one character
      {"", "mcp:"},
  };
  // The prefix and its colon are present even for an empty source name, which gives "mcp:".
  for (const Case& c : cases) EXPECT_EQ(catalog_group_id("mcp", c.source), c.id) << c.source;
}

TEST(DiscoveryCatalogGroup, CountsHiddenItemsAndCatalogueSumsSortedGroups) {
  DiscoveryCatalogItem a = tool_item("a");
  DiscoveryCatalogItem b = tool_item("b");
  // A promoted item is no longer hidden, so b adds to the item count but not to the hidden count.
  b.promotion = DiscoveryPromotionState::Promoted;
  DiscoveryCatalogGroup skills =
      catalog_group("skills", DiscoverySourceKind::Skills, "workspace skills", "Skills", {a});
  // Item a is listed twice and counted twice, since equal ids are not merged: 3 items, of which
  // the two copies of a are hidden.
  DiscoveryCatalogGroup tools =
      catalog_group("internal", DiscoverySourceKind::InternalTools, "core", "Tools", {a, b, a});
  EXPECT_EQ(tools.id, "internal:core");
  EXPECT_EQ(tools.catalog_id, "default");
  // The title and the display name are both taken from the source name "core", not from the fourth
  // argument "Tools".
  EXPECT_EQ(tools.title, "core");
  EXPECT_EQ(tools.source.display_name, "core");
  EXPECT_EQ(tools.source.auth_state, DiscoveryAuthState::NotRequired);
  EXPECT_EQ(tools.item_count, 3u);
  EXPECT_EQ(tools.hidden_item_count, 2u);
  EXPECT_FALSE(tools.last_refreshed_at.has_value());

  // "Zed" sorts before "internal" in byte order (upper case first).
  DiscoveryCatalogGroup upper = catalog_group("Zed", DiscoverySourceKind::Commands, "c", "", {});
  // Passed in as skills, internal, Zed, so the order checked below can come only from sorting by
  // id.
  DiscoveryCatalog catalog = assemble_catalog("All", {skills, tools, upper}, at("2024-05-01T10:00:00Z"));
  // Asserted, because the lines below index into the groups and must not run on a shorter list.
  ASSERT_EQ(catalog.groups.size(), 3u);
  EXPECT_EQ(catalog.groups[0].id, "Zed:c");
  EXPECT_EQ(catalog.groups[1].id, "internal:core");
  EXPECT_EQ(catalog.groups[2].id, "skills:workspace-skills");
  EXPECT_EQ(catalog.id, "default");
  // Sums the groups' hidden counts: 1 from skills, 2 from internal and 0 from the empty group.
  EXPECT_EQ(catalog.hidden_item_count, 3u);
  // Takes its counts from the catalogue: 3 groups, 1 + 3 + 0 = 4 items, 3 hidden. The timestamp is
  // the one passed in, a second later than the catalogue's own.
  const DiscoveryCatalogBuilt built = catalog_built(catalog, at("2024-05-01T10:00:01Z"));
  EXPECT_EQ(built, (DiscoveryCatalogBuilt{"default", 3, 4, 3, at("2024-05-01T10:00:01Z")}));
}

// The records are searched in order and the first with the item's id decides all three states; the
// thread is not considered.
TEST(DiscoveryPromotion, ItemStatesFollowTheFirstRecordForTheItem) {
  using P = DiscoveryPromotionState;
  using L = DiscoveryLifecycleState;
  struct Case {
    P promotion;
    L lifecycle;
  };
  // Promotion is copied from the record and lifecycle is derived from it. The last row is the odd
  // one: a record that says NotPromoted still gives the lifecycle Promoted.
  const Case cases[] = {{P::Promoted, L::Promoted},
                        {P::Reused, L::Reused},
                        {P::WarmCacheHit, L::WarmCached},
                        {P::Expired, L::Expired},
                        {P::NotPromoted, L::Promoted}};
  for (const Case& c : cases) {
    // The first record belongs to another item and must be skipped. The third matches the item but
    // comes too late: were it used, the item would end up Expired with cache status Disabled.
    std::vector<DiscoveryPromotionRecord> records{
        {"other", "g", "t", std::nullopt, P::Expired, DiscoveryCacheStatus::Expired, 0, {}},
        {"a", "g", "t1", std::nullopt, c.promotion, DiscoveryCacheStatus::Hit, 4, {}},
        {"a", "g", "t2", std::nullopt, P::Expired, DiscoveryCacheStatus::Disabled, 0, {}},
    };
    DiscoveryCatalogItem item = tool_item("a");
    apply_promotion_state(item, records);
    EXPECT_EQ(item.promotion, c.promotion);
    EXPECT_EQ(item.lifecycle, c.lifecycle);
    EXPECT_EQ(item.cache_status, DiscoveryCacheStatus::Hit);
  }
  DiscoveryCatalogItem fresh = tool_item("b");
  // Starts from a state that is not the default, to show that an item without a record is reset
  // and does not keep what it had.
  fresh.promotion = P::Reused;
  apply_promotion_state(fresh, {});
  EXPECT_EQ(fresh.lifecycle, L::Discovered);
  EXPECT_EQ(fresh.promotion, P::NotPromoted);
  EXPECT_EQ(fresh.cache_status, DiscoveryCacheStatus::Cold);
}

// A record is found again by item and thread. The first promotion adds it, and later ones in the
// same thread update it in place.
TEST(DiscoveryPromotion, RepeatedPromotionsReuseTheThreadsRecord) {
  std::vector<DiscoveryPromotionRecord> records;
  const DiscoveryCatalogItem item = tool_item("tool:grep");
  std::vector<std::size_t> events;  // index in DiscoveryPromotionEvent
  for (int i = 0; i < 3; ++i) {
    // Pass 0 adds a Promoted record with count 0, pass 1 turns it into Reused with count 1, and
    // pass 2 raises the count to 2. The returned record must equal the stored one each time.
    DiscoveryPromotionRecord record =
        promote_item(records, item, "t1", "turn-" + std::to_string(i), at("2024-05-01T10:00:00Z").plus_nanoseconds(i));
    // The index depends on the order of the variant's alternatives: 0 is the promoted event and 1
    // the reused one, so reordering them changes the expected list.
    events.push_back(promotion_event(record).index());
    EXPECT_EQ(record, records[0]);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].reused_count, 2u);
  EXPECT_EQ(records[0].promotion, DiscoveryPromotionState::Reused);
  EXPECT_EQ(records[0].cache_status, DiscoveryCacheStatus::Hit);
  EXPECT_EQ(records[0].turn_id, "turn-2");
  EXPECT_EQ(records[0].group_id, "tools:core");
  EXPECT_EQ(events, (std::vector<std::size_t>{0, 1, 1}));  // promoted once, then reused twice

  // A later promotion that names no turn leaves the turn absent.
  promote_item(records, item, "t1", std::nullopt, at("2024-05-01T11:00:00Z"));
  EXPECT_FALSE(records[0].turn_id.has_value());

  // A different thread gets a record of its own, starting again at Promoted, Warm and 0 although
  // the item has already been reused in t1.
  const DiscoveryPromotionRecord second = promote_item(records, item, "t2", "x", at("2024-05-01T12:00:00Z"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(second, (DiscoveryPromotionRecord{"tool:grep", "tools:core", "t2", "x", DiscoveryPromotionState::Promoted,
                                              DiscoveryCacheStatus::Warm, 0, at("2024-05-01T12:00:00Z")}));
  EXPECT_TRUE(std::holds_alternative<DiscoveryItemPromoted>(promotion_event(second)));

  // The state is set by hand, since the promotions above yield just Promoted and Reused. It shows
  // that the event follows the record's promotion field and nothing else that differs between the
  // two records.
  DiscoveryPromotionRecord warm = second;
  warm.promotion = DiscoveryPromotionState::WarmCacheHit;
  EXPECT_TRUE(std::holds_alternative<DiscoveryWarmCacheHit>(promotion_event(warm)));
}

TEST(DiscoveryRedaction, PathsOfRedactedStringsInDocumentOrder) {
  // Array elements appear in a path by index, counted from 0: the object at position 2 of args
  // gives "$.args[2].k". "[REDACTED]" is not reported, because the marker is matched with its
  // exact case.
  const auto value = kelvo_base::parse_json(
      R"({"env":{"TOKEN":"[redacted]","HOME":"/h"},"args":["a","[redacted]",{"k":"[redacted]"}],"n":1,"s":"[REDACTED]"})");
  const DiscoveryRedaction redaction = redaction_of(value);
  EXPECT_TRUE(redaction.redacted);
  EXPECT_EQ(redaction.fields, (std::vector<std::string>{"$.env.TOKEN", "$.args[1]", "$.args[2].k"}));
  // The scan finds places, not names of secrets, so secret_refs stays empty even though one path
  // ends in TOKEN.
  EXPECT_TRUE(redaction.secret_refs.empty());
  // A marker that is the whole document has no key or index to name, so its path is the bare root
  // "$".
  EXPECT_EQ(redaction_of(kelvo_base::Json("[redacted]")).fields, std::vector<std::string>{"$"});
  // Without a marker the result equals the default value, so redacted is false and the lists are
  // empty.
  EXPECT_EQ(redaction_of(kelvo_base::parse_json(R"({"a":["x"]})")), DiscoveryRedaction{});
}

TEST(DiscoverySchemaPath, RefusesPathsThatLeaveTheCatalogueRoot) {
  // Dots inside a name, as in "a.b" or "SKILL.md", are harmless; what counts is a leading slash or
  // ".." parts that climb too far. In "tools/../../secret" the first ".." returns to the root and
  // the second goes above it.
  EXPECT_FALSE(schema_uri_escapes_root("tools/grep.json"));
  EXPECT_FALSE(schema_uri_escapes_root("skills/a.b/SKILL.md"));
  EXPECT_TRUE(schema_uri_escapes_root("/etc/passwd"));
  EXPECT_TRUE(schema_uri_escapes_root("tools/../../secret"));
  EXPECT_TRUE(schema_uri_escapes_root(".."));
}

// A catalogue that follows late tools: a reader who can see a source's join
// waits for the build that takes it in, and for nothing more once the
// catalogue stops following.
TEST(DiscoveryCatalogFollow, AReaderWaitsForTheBuildOfTheChangesItCanSee) {
  auto late = std::make_shared<tools::LateTools>();
  late->expect("mcp__slow__", "MCP server slow");
  {
    // Following begins here and ends with the enclosing block, which is why the block exists. From
    // now on catalog_current() depends on builds being reported to this object.
    CatalogFollow follow(late);
    EXPECT_FALSE(catalog_current()) << "nothing built yet";
    // Takes the generation at which the build began, so changes made after that point still count
    // as not built.
    follow.built(late->generation());
    EXPECT_TRUE(catalog_current());

    // The join is visible before the build has begun.
    late->settle("mcp__slow__", {});
    // Settling moved the generation past the one last built, even though no tools were handed
    // over.
    EXPECT_FALSE(catalog_current());
    // Read after the settle, so this is the lowest generation whose build includes the join.
    const std::uint64_t joined = late->generation();
    follow.built(joined - 1);  // a build that began before the join
    EXPECT_FALSE(catalog_current());

    std::atomic<bool> read{false};
    // The reader may reach its wait before or after the build is reported below, and it must
    // return in either order.
    std::thread reader([&] {
      wait_for_catalog_rebuild();
      read = true;
    });
    follow.built(joined);
    // Returns only once the wait has been released; a wake-up lost in built() would leave the test
    // hanging here.
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_TRUE(catalog_current());

    // Merely expecting a further source counts as a change, before anything has joined. It is left
    // unsettled, so the check after the block shows that the end of following, not a build, lets
    // readers go.
    late->expect("mcp__other__", "MCP server other");
    EXPECT_FALSE(catalog_current()) << "a later change is waited for again";
  }
  EXPECT_TRUE(catalog_current()) << "a catalogue that no longer follows holds no reader";

  // A rebuild running holds readers as before.
  catalog_rebuild_started();
  // With no follower left, a started rebuild alone makes the catalogue not current until the
  // matching finish call. That call also leaves the shared state settled for whatever runs next in
  // the same process.
  EXPECT_FALSE(catalog_current());
  catalog_rebuild_finished();
  EXPECT_TRUE(catalog_current());
}

}  // namespace
}  // namespace kelvo_api::discovery
