/*
 * Checks how tool specs become a sorted, redacted catalog and how a text query ranks its items.
 * build leaves out the kinds that are switched off, orders the rest by name, numbers repeated
 * names, redacts descriptions and schemas and drops a schema that is too large. search then scores
 * names and descriptions. It returns pointers to items, so the tests keep the catalog in a local
 * variable while names_of reads them.
 */
#include "kelvo_api/tool_search_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_api::tool_search_catalog {
namespace {

using kelvo_base::Json;
using tools::ToolSpec;

ToolSpec spec(std::string name, std::string description = "d", Json parameters = Json::object()) {
  return ToolSpec{std::move(name), std::move(description), std::move(parameters)};
}

// Leaving out the maximum means no limit on the number of items.
inference_request::ToolSearchConfig settings(bool mcp, bool skills, std::optional<std::uint32_t> max = std::nullopt) {
  inference_request::ToolSearchConfig config;
  config.include_mcp = mcp;
  config.include_skills = skills;
  config.max_catalog_items = max;
  return config;
}

std::vector<std::string> ids_of(const ToolSearchCatalog& catalog) {
  std::vector<std::string> ids;
  for (const ToolCatalogItem& item : catalog.items) ids.push_back(item.id);
  return ids;
}

std::vector<std::string> names_of(const std::vector<const ToolCatalogItem*>& items) {
  std::vector<std::string> names;
  for (const ToolCatalogItem* item : items) names.push_back(item->name);
  return names;
}

TEST(ToolSearchCatalogTest, ItemsAreSortedWithNumberedRepeats) {
  // The first "grep" keeps the bare id and later ones count from 2. Sorting must be stable, or the
  // descriptions would end up under the wrong numbers.
  ToolSearchCatalog catalog = ToolSearchCatalog::build(
      {spec("grep", "first"), spec("edit"), spec("grep", "second"), spec("grep", "third")}, settings(true, true));
  EXPECT_EQ(ids_of(catalog), (std::vector<std::string>{"tool:edit", "tool:grep", "tool:grep#2", "tool:grep#3"}));
  EXPECT_EQ(catalog.items[1].description, "first");  // input order kept among equal names
  EXPECT_EQ(catalog.items[3].description, "third");
}

TEST(ToolSearchCatalogTest, KindsAndInclusion) {
  // The bare names "mcp" and "skill" are here because they are ordinary tools: a kind needs the
  // prefix with its separator, as in "skill:" or "skill__".
  std::vector<ToolSpec> specs = {spec("mcp_server__read"), spec("mcp"),   spec("skill:review"),
                                 spec("skill__lint"),      spec("skill"), spec("read_file")};
  struct Case {
    bool mcp, skills;
    std::optional<std::uint32_t> max;
    std::vector<std::string> expected;
  } cases[] = {
      {true, true, std::nullopt, {"mcp", "mcp_server__read", "read_file", "skill", "skill:review", "skill__lint"}},
      {false, true, std::nullopt, {"mcp", "read_file", "skill", "skill:review", "skill__lint"}},
      {true, false, std::nullopt, {"mcp", "mcp_server__read", "read_file", "skill"}},
      // Excluded specs do not count towards the maximum.
      {false, false, 2, {"mcp", "read_file"}},
      {true, true, 1, {"mcp"}},
      {true, true, 0, {"mcp"}},  // the maximum is checked after an addition
  };
  // With both kinds off and a maximum of 2, "mcp_server__read" sorts second but is skipped before
  // counting, so "read_file" still gets in. A maximum of 0 lets one item through, since the first
  // addition comes before the check.
  for (const auto& c : cases) {
    ToolSearchCatalog catalog = ToolSearchCatalog::build(specs, settings(c.mcp, c.skills, c.max));
    std::vector<std::string> names;
    for (const ToolCatalogItem& item : catalog.items) names.push_back(item.name);
    EXPECT_EQ(names, c.expected) << c.mcp << c.skills << c.max.value_or(99);
  }
  ToolSearchCatalog catalog = ToolSearchCatalog::build(specs, settings(true, true));
  std::vector<ToolCatalogKind> kinds;
  for (const ToolCatalogItem& item : catalog.items) kinds.push_back(item.kind);
  // The kinds follow the sorted names: mcp, mcp_server__read, read_file, skill, skill:review,
  // skill__lint.
  EXPECT_EQ(kinds,
            (std::vector<ToolCatalogKind>{ToolCatalogKind::Tool, ToolCatalogKind::Mcp, ToolCatalogKind::Tool,
                                          ToolCatalogKind::Tool, ToolCatalogKind::Skill, ToolCatalogKind::Skill}));
}

// A word is replaced whole when it starts with a known key prefix or a home directory path, and
// the match is case-sensitive, so "SK-abc" stays. "/homework" stays too, because the slash after
// "/home" is part of the match. "Bearer" takes the following word with it into one marker; as the
// last word it has nothing to hide and is kept. Wide Unicode spaces separate words just as ASCII
// ones do.
TEST(ToolSearchCatalogTest, DescriptionsAreRedactedWordByWordOnOneLine) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"Use key sk-abc123 here", "Use key [redacted] here"},
      {"Line one\n\n  line\ttwo ", "Line one line two"},
      {"tokens rk_live ghp_x /home/me/x /Users/me C:\\Users\\me",
       "tokens [redacted] [redacted] [redacted] [redacted] [redacted]"},
      {"SK-abc /homework home/x", "SK-abc /homework home/x"},
      {"send Bearer abc123 as header", "send [redacted] as header"},
      {"ends with Bearer", "ends with Bearer"},
      {"\xE3\x80\x80wide\xE2\x80\x83spaces", "wide spaces"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.input), c.expected) << c.input;

  ToolSearchCatalog catalog = ToolSearchCatalog::build({spec("x", "a\nsk-1")}, settings(true, true));
  EXPECT_EQ(catalog.items[0].description, "a [redacted]");
}

// Key names are matched without regard to case and on part of the name, which is why "max_tokens"
// is hit. What happens next depends on the value: an object is taken as a parameter's schema and
// loses only the members that could hold a real value (default, enum, const, examples), while a
// string, number or array is replaced. Internal keys match in lower case only, and "x-internal"
// only as a whole, so "x-internals" stays.
TEST(ToolSearchCatalogTest, RedactValueHidesCredentialsAndInternalKeys) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  } cases[] = {
      {"CredentialSchemaKeepsItsShape",
       R"({"properties":{"api_key":{"type":"string","description":"Your key","default":"sk-1","enum":["a"],"const":"c","examples":["e"]}}})",
       R"({"properties":{"api_key":{"type":"string","description":"Your key"}}})"},
      {"CredentialSchemaValuesStillRedacted", R"({"Password":{"description":"/home/me/pw"}})",
       R"({"Password":{"description":"[redacted]"}})"},
      {"CredentialValueReplaced", R"({"Authorization":"Bearer x","max_tokens":5,"my_secret":[1],"ok":"fine"})",
       R"({"Authorization":"[redacted]","max_tokens":"[redacted]","my_secret":"[redacted]","ok":"fine"})"},
      {"InternalKeysDropped", R"({"x-kelvo-hint":1,"x_kelvo_x":2,"x-internal":3,"x-internals":4,"X-Kelvo-a":5})",
       R"({"x-internals":4,"X-Kelvo-a":5})"},
      {"SecretStringsAnywhere", R"(["sk-1",{"a":["ghp_2","C:\\Users\\x","keep"]},null,true,1.5])",
       R"(["[redacted]",{"a":["[redacted]","[redacted]","keep"]},null,true,1.5])"},
      {"ScalarsCopied", R"("plain")", R"("plain")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo_base::to_json_string(redact_value(kelvo_base::parse_json(c.input))), c.expected) << c.name;
  }
}

TEST(ToolSearchCatalogTest, LargeSchemasAreDroppedWhole) {
  // The empty form is 18 bytes long, so 8174 and 8175 letters give schemas of exactly 8192 and
  // 8193 bytes. The first is kept, the second dropped.
  std::size_t overhead = std::string(R"({"description":""})").size();
  for (std::size_t size : {8192 - overhead, 8193 - overhead}) {
    Json parameters{{"description", std::string(size, 'a')}};
    ToolSearchCatalog catalog = ToolSearchCatalog::build({spec("x", "d", parameters)}, settings(true, true));
    EXPECT_EQ(catalog.items[0].parameters.has_value(), size == 8192 - overhead) << size;
  }
  // The bound applies after redaction: a long secret shrinks to the marker.
  Json secret{{"description", "sk-" + std::string(9000, 'a')}};
  ToolSearchCatalog catalog = ToolSearchCatalog::build({spec("x", "d", secret)}, settings(true, true));
  // Fatal on failure, because the next line dereferences the optional. Measured before redaction,
  // the 9003-character value would have cost the item its schema.
  ASSERT_TRUE(catalog.items[0].parameters);
  EXPECT_EQ(kelvo_base::to_json_string(*catalog.items[0].parameters), R"({"description":"[redacted]"})");
}

TEST(ToolSearchCatalogTest, SearchRanksNameHitsFirst) {
  ToolSearchCatalog catalog =
      ToolSearchCatalog::build({spec("file_search", "Search files"), spec("read_file", "Read a file"),
                                spec("echo", "Repeat text"), spec("grep", "find text in a FILE")},
                               settings(true, true));
  // Case is ignored on both sides. "read_file" has both terms in its name, "file_search" has one,
  // and "grep" has "file" only in its description; "echo" matches nothing and is left out.
  EXPECT_EQ(names_of(catalog.search("Read FILE", 10)), (std::vector<std::string>{"read_file", "file_search", "grep"}));
  EXPECT_EQ(names_of(catalog.search("Read FILE", 1)), (std::vector<std::string>{"read_file"}));
  EXPECT_TRUE(catalog.search("Read FILE", 0).empty());
  // A query with no terms finds nothing, not everything.
  EXPECT_TRUE(catalog.search("   \n", 10).empty());
  EXPECT_TRUE(catalog.search("nothing", 10).empty());
  // Equal scores fall back to name order; a repeated term counts twice.
  EXPECT_EQ(names_of(catalog.search("text", 10)), (std::vector<std::string>{"echo", "grep"}));
  // "file_search" has every term in its name, "read_file" only the repeated "file", and "grep" has
  // that only in its description.
  EXPECT_EQ(names_of(catalog.search("file file search", 10)),
            (std::vector<std::string>{"file_search", "read_file", "grep"}));
  // Ids and schemas are not searched.
  EXPECT_TRUE(catalog.search("tool:", 10).empty());
}

}  // namespace
}  // namespace kelvo_api::tool_search_catalog
