/*
 * Checks the palette's model functions against tables of inputs and expected results: the text
 * that tells entries with one title apart, the mark chosen for a model, and the texts and source
 * rows of a page. The tests live in the model's own namespace and so call its functions
 * unqualified. They share no state and can run in any order. Table rows are streamed into several
 * of the checks, so a failure names the case that broke.
 */
#include "kelvo_desktop/model/palette.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::model::palette {
namespace {

Entry model_entry(std::string title, std::optional<std::string> detail) {
  Entry e;
  e.source = "models";
  // This must come before the title is moved on the next line, or the id would be built from a
  // moved-from string. Entries with equal titles also get equal ids, which leaves the detail as
  // the field that differs.
  e.id = "model:p:" + title;
  e.title = std::move(title);
  e.detail = std::move(detail);
  return e;
}

TEST(PaletteModel, QualifiersTellApartEntriesThatShareATitle) {
  using Q = std::vector<std::optional<std::string>>;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    Q want;
  };
  // The lead is the part of the detail before the middle dot. Leads are enough when they differ,
  // as OpenAI and Azure do; two OpenAI leads need the whole detail. An empty text differs from no
  // value: it marks an entry that shares its title but has no detail of its own.
  const std::vector<Case> cases = {
      {"different leads",
       {model_entry("GPT-5", "OpenAI \u00B7 high"), model_entry("GPT-5", "Azure \u00B7 high")},
       Q{"OpenAI", "Azure"}},
      {"same lead: the whole detail",
       {model_entry("GPT-5", "OpenAI \u00B7 high"), model_entry("GPT-5", "OpenAI \u00B7 low")},
       Q{"OpenAI \u00B7 high", "OpenAI \u00B7 low"}},
      {"neither has a detail", {model_entry("GPT-5", std::nullopt), model_entry("GPT-5", std::nullopt)}, Q{{}, {}}},
      {"one detail: its lead, the other the empty text",
       {model_entry("GPT-5", "OpenAI"), model_entry("GPT-5", std::nullopt)},
       Q{"OpenAI", ""}},
      {"a unique title has none", {model_entry("Sonnet", "Anthropic \u00B7 fast"), model_entry("GPT-5", "x")},
       Q{{}, {}}},
      {"titles compare case-sensitively", {model_entry("gpt", "a"), model_entry("GPT", "b")}, Q{{}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(qualifiers(c.entries), c.want) << c.what;
  EXPECT_TRUE(qualifiers({}).empty());
}

TEST(PaletteModel, ModelMarksComeFromTheModelNameThenTitleVendorAndProvider) {
  struct Case {
    const char* id;
    const char* title;
    Mark want;
  };
  // A full id reads model:provider:name, and the name may start with a vendor and a slash. The
  // route prefix wins even over the title "claude", and an id without a name part gets Cube
  // whatever its title. The last row shows that case does not matter.
  const std::vector<Case> cases = {
      {"route:auto", "claude", Mark::Route},
      {"model:openai", "Claude Sonnet", Mark::Cube},  // one colon only
      {"model:openai:gpt-5.1", "Something", Mark::OpenAI},
      {"model:fake:qwen3-coder", "x", Mark::Qwen},  // trailing digits stripped
      {"model:fake:llama-70b", "x", Mark::Meta},
      {"model:fake:x-70b", "Kimi K2", Mark::Moonshot},          // the title, after the name
      {"model:fake:deepseek/zzz", "plain", Mark::DeepSeek},     // the vendor part
      {"model:openrouter:acme/zzz", "plain", Mark::OpenRouter},  // the provider part last
      {"model:openrouter:mistralai/zzz", "Gemini", Mark::Google},  // the title before the vendor
      {"model:fake:fake-model", "fake-model", Mark::Cube},
      {"model:FAKE:GROK-4", "x", Mark::XAI},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_mark(c.id, c.title), c.want) << c.id << " / " << c.title;
  }
  // Walks the whole enum by number, so a mark added without a drawing fails here unless it is
  // Route or Cube.
  for (std::size_t i = 0; i < kMarkCount; ++i) {
    const auto m = static_cast<Mark>(i);
    EXPECT_EQ(vendor_svg(m).empty(), m == Mark::Route || m == Mark::Cube) << mark_name(m);
  }
}

TEST(PaletteModel, PageTextsAndSourceRows) {
  struct Case {
    std::optional<std::string> page;
    const char* placeholder;
    const char* dismiss;
    bool sources;
  };
  // The effort page has no texts of its own and falls back to the general ones, but it still hides
  // the sources: only the absence of a page shows them.
  const std::vector<Case> cases = {
      {std::nullopt, "Search commands and threads", "Close commands", true},
      {"modes", "Search permissions", "Close permissions", false},
      {"models", "Search models", "Close models", false},
      {"effort", "Search commands and threads", "Close commands", false},
  };
  for (const Case& c : cases) {
    View v;
    v.page = c.page;
    EXPECT_EQ(placeholder(v), c.placeholder);
    EXPECT_EQ(dismiss_name(v), c.dismiss);
    EXPECT_EQ(shows_sources(v), c.sources);
  }

  // Without sources "All commands" stands alone, active; an unknown filter
  // leaves every row inactive.
  EXPECT_EQ(source_rows({}, std::nullopt), (std::vector<SourceRow>{{std::nullopt, "All commands", true}}));
  // The last source has an empty name, so its row is titled with its id.
  const std::vector<std::pair<std::string, std::string>> known{{"commands", "Commands"}, {"threads", "Threads"},
                                                                 {"x-tools", ""}};
  EXPECT_EQ(source_rows(known, std::string("threads")),
            (std::vector<SourceRow>{{std::nullopt, "All commands", false},
                                    {"commands", "Commands", false},
                                    {"threads", "Threads", true},
                                    {"x-tools", "x-tools", false}}));
  for (const SourceRow& row : source_rows(known, std::string("gone"))) EXPECT_FALSE(row.active) << row.title;
}

}  // namespace
}  // namespace kelvo_desktop::model::palette
