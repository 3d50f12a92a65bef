// The palette's records and search: scoring, ranking, the source filter
// cycle and flattening sources into entries.
#include <gtest/gtest.h>

#include "kelvo_tui/app/palette/entries.hpp"

namespace {

namespace palette = kelvo_tui::app::palette;
using palette::PaletteEntry;

PaletteEntry entry(std::string source, std::string source_title, std::string title,
                   std::vector<std::string> keywords = {}, std::optional<std::string> detail = std::nullopt) {
  PaletteEntry e;
  e.source = std::move(source);
  e.source_title = std::move(source_title);
  e.item.id = title;
  e.item.title = std::move(title);
  e.item.keywords = std::move(keywords);
  e.item.detail = std::move(detail);
  e.action = palette::palette_action::InsertText{e.item.title};
  return e;
}

TEST(PaletteScore, FollowsTheExactPrefixSubstringSubsequenceRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    std::optional<std::int32_t> score;
  } cases[] = {
      {"exact", "th", "th", 300},
      {"prefix less length", "Threads", "th", 233},
      {"substring less offset", "Open threads", "th", 175},
      {"subsequence with gaps", "tab hunt", "th", 87},
      {"subsequence of dashes", "a-b-c", "abc", 88},
      {"late substring", std::string(16, 'x') + "abc", "abc", 164},
      {"gap penalty capped", std::string(40, 'x') + "ayb", "ab", 77},
      {"only ascii folds", "\xc3\x89", "\xc3\xa9", std::nullopt},
      {"longer query", "ab", "abc", std::nullopt},
      {"multibyte subsequence", "caf\xc3\xa9 noir", "\xc3\xa9r", 90 - 3 - 5},
  };
  for (const Case& c : cases) EXPECT_EQ(palette::score_text(c.text, c.query), c.score) << c.name;
}

TEST(PaletteSearch, RanksByScoreThenSourceTitleThenTitle) {
  const std::vector<PaletteEntry> entries = {
      entry("threads", "Threads", "zeta"),
      entry("agents", "Agents", "zeta"),
      entry("settings", "Settings", "settings"),
      entry("commands", "Commands", "other", {"set"}),
      entry("commands", "Commands", "detail only", {}, std::string("set")),
  };
  // "Set" on "settings": prefix 240 - 8 = 232, plus 30 for the title.
  auto hits = palette::search(entries, " Set ", std::nullopt);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].entry->item.title, "detail only");  // exact in the detail: 300 + 10
  EXPECT_EQ(hits[0].score, 310);
  EXPECT_EQ(hits[1].entry->item.title, "other");  // exact keyword, no bonus
  EXPECT_EQ(hits[1].score, 300);
  EXPECT_EQ(hits[2].entry->item.title, "settings");
  EXPECT_EQ(hits[2].score, 262);

  // Equal scores: "Agents" before "Threads" whatever the entry order.
  hits = palette::search(entries, "zeta", std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].entry->source, "agents");

  // A blank query lists the filter's entries with score 0, by title.
  hits = palette::search(entries, "  ", std::string("commands"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].entry->item.title, "detail only");
  EXPECT_EQ(hits[0].score, 0);
  EXPECT_TRUE(palette::search(entries, "x", std::string("Threads")).empty());  // ids compare exactly
  EXPECT_TRUE(palette::search({}, "", std::nullopt).empty());
}

TEST(PaletteSources, CollectKeepsSourceOrderAndCycleWalksIdsThenNone) {
  palette::StaticPaletteSource a{"threads", "Threads", {}};
  a.items.push_back({palette::PaletteItem{"a1", "a1", {}, {}, {}}, palette::palette_action::ShowSkills{}});
  a.items.push_back({palette::PaletteItem{"a2", "a2", {}, {}, {}}, palette::palette_action::ShowSkills{}});
  palette::StaticPaletteSource empty{"models", "Models", {}};
  palette::StaticPaletteSource b{"commands", "Commands", {}};
  b.items.push_back({palette::PaletteItem{"b1", "b1", {}, {}, {}}, palette::palette_action::RunCommand{"x"}});
  const auto entries = palette::collect_entries({a, empty, b});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].item.id, "a2");
  EXPECT_EQ(entries[1].source_title, "Threads");
  EXPECT_EQ(entries[2].source, "commands");

  std::optional<std::string> filter;
  std::vector<std::optional<std::string>> walked;
  for (int i = 0; i < 3; ++i) walked.push_back(filter = palette::cycle_source_filter(filter, entries));
  EXPECT_EQ(walked, (std::vector<std::optional<std::string>>{"commands", "threads", std::nullopt}));
  EXPECT_EQ(palette::cycle_source_filter(std::string("models"), entries), std::nullopt);
  EXPECT_EQ(palette::cycle_source_filter(std::string("commands"), {}), std::nullopt);
}

}  // namespace
