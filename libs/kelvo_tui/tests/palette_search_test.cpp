// The palette's records and search: scoring, ranking, the source filter
// cycle and flattening sources into entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "kelvo_tui/app/palette/entries.hpp"

namespace {

namespace palette = kelvo_tui::app::palette;
using palette::PaletteEntry;

// Builds an entry by hand. The id must be copied from title before title is moved into the item,
// and the action then reads the text from its new place, e.item.title.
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

// Each case fixes one rule by its number: a prefix gives 240 less the text's length (240 - 7 =
// 233), a substring 180 less its offset (180 - 5 = 175), and a subsequence 90 less its gaps. Each
// gap counts at most 12, so 40 leading x and one y cost 12 + 1 and leave 77. Gaps are measured in
// bytes: in the multibyte case the second byte of the accented letter is part of the gap of 5.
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
  // The query is trimmed and folded to "set". Both "zeta" entries drop out because they have no
  // "s" in any searched field.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].entry->item.title, "detail only");  // exact in the detail: 300 + 10
  EXPECT_EQ(hits[0].score, 310);
  EXPECT_EQ(hits[1].entry->item.title, "other");  // exact keyword, no bonus
  EXPECT_EQ(hits[1].score, 300);
  EXPECT_EQ(hits[2].entry->item.title, "settings");
  EXPECT_EQ(hits[2].score, 262);

  // Equal scores: "Agents" before "Threads" whatever the entry order.
  hits = palette::search(entries, "zeta", std::nullopt);
  // Both titles match exactly and score 300 + 30, so the score cannot separate them.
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

// The ranking as first written (whole strings folded per field, one
// character list per subsequence walk, a stable sort on the texts): the
// faster search must give exactly its scores and order.
std::vector<std::pair<std::size_t, std::int32_t>> reference_palette_ranking(const std::vector<PaletteEntry>& entries,
                                                                           std::string_view query) {
  // Folds A to Z and leaves other bytes alone, so lengths and byte offsets stay those of the
  // original text.
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  };
  // Splits text into characters, each with its byte offset. The views point into the argument,
  // which must outlive the result.
  const auto characters = [](std::string_view text) {
    std::vector<std::pair<std::size_t, std::string_view>> out;
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      // The lead byte gives the length. A stray continuation byte or an invalid lead counts as one
      // character, and so does a lead whose sequence is cut by the end of the text or by a byte
      // that is no continuation. That way the walk advances on malformed input and never reads
      // past the end.
      std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
      if (i + len > text.size()) len = 1;
      for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          len = 1;
          break;
        }
      }
      out.emplace_back(i, text.substr(i, len));
      i += len;
    }
    return out;
  };
  // Tries the rules from strictest to loosest, and the first that fits decides. The prefix test
  // must come before find, which would report a prefix at offset 0 and score it 180: "render" for
  // "ren" gives 240 - 6 = 234.
  const auto score = [&](std::string_view text, std::string_view q_raw) -> std::optional<std::int32_t> {
    const std::string t = lower(text);
    const std::string q = lower(q_raw);
    if (t == q) return 300;
    if (t.starts_with(q)) return 240 - static_cast<std::int32_t>(t.size());
    if (const std::size_t at = t.find(q); at != std::string::npos) return 180 - static_cast<std::int32_t>(at);
    const auto text_chars = characters(t);
    std::size_t next = 0;
    std::int32_t s = 90;
    std::optional<std::size_t> previous;
    for (const auto& [unused, q_char] : characters(q)) {
      (void)unused;
      while (next < text_chars.size() && text_chars[next].second != q_char) ++next;
      if (next == text_chars.size()) return std::nullopt;
      const std::size_t offset = text_chars[next].first;
      // The first character pays for its offset and later ones for the bytes skipped since the
      // previous match, at most 12 each. "r-e-n" for "ren" costs 0 + 1 + 1 and scores 88. The
      // subtraction cannot wrap, because next has already moved past the previous match.
      s -= static_cast<std::int32_t>(std::min<std::size_t>(previous ? offset - *previous - 1 : offset, 12));
      previous = offset;
      ++next;
    }
    return s;
  };
  // Strips spaces at both ends only; inner spaces remain part of the query.
  std::string_view q = query;
  while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
  while (!q.empty() && q.back() == ' ') q.remove_suffix(1);
  std::vector<std::pair<std::size_t, std::int32_t>> hits;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PaletteEntry& e = entries[i];
    // A blank query keeps every entry at score 0, and the sort below then orders them by source
    // title and title alone.
    if (q.empty()) {
      hits.emplace_back(i, 0);
      continue;
    }
    // Empty means that no field matched. Zero could not stand for that, since long gaps can push a
    // real score below it: eight characters at 12 each give 90 - 96 = -6.
    std::optional<std::int32_t> best;
    // The best field counts, not the sum. The title "render the parser" for "ren" gives 240 - 17 +
    // 30 = 253, which a keyword equal to "ren" beats with 300.
    const auto consider = [&](std::string_view field, std::int32_t bonus) {
      if (auto got = score(field, q)) best = std::max(best.value_or(*got + bonus), *got + bonus);
    };
    consider(e.item.title, 30);
    if (e.item.detail) consider(*e.item.detail, 10);
    for (const std::string& k : e.item.keywords) consider(k, 0);
    if (best) hits.emplace_back(i, *best);
  }
  // Stability matters for entries equal in score, source title and title: they keep their order in
  // the input. Strings compare by byte, so "Files" sorts before "files".
  std::stable_sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
    const PaletteEntry& x = entries[a.first];
    const PaletteEntry& y = entries[b.first];
    if (a.second != b.second) return a.second > b.second;
    if (x.source_title != y.source_title) return x.source_title < y.source_title;
    return x.item.title < y.item.title;
  });
  return hits;
}

TEST(PaletteSearch, RanksExactlyAsTheFirstRankingDid) {
  // Mixed case, titles equal in their first 16 bytes, a title that is a
  // prefix of another, bytes above 0x7f, stray and cut UTF-8, equal titles
  // in several sources, and sources met again after others.
  const std::vector<std::string> titles = {
      "Render the parser",     "render the parser",     "render the parser module 1", "render the parser module 2",
      "RENDER",                "ren",                   "r-e-n",                      "caf\xc3\xa9 r\xc3\xa9n",
      "\xc3\xa9ren\xff",      "re\xc3n",               "r\xe2\x82" "en",               "",
      "src/review/parser_1",   "src/review/parser_10",  "src/render/buffer_7.cpp",    "xxxxxxxxxxxxxxxxxxxxren",
      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxr e n", "ab",      "ab\x01",                     "Zeta",
  };
  // "Files" comes twice, so equal titles tie completely across two separate runs of entries. The
  // last source differs from it in title only by case.
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"files", "Files"}, {"threads", "Threads"}, {"agents", "Agents"}, {"files", "Files"}, {"more", "files"}};
  std::vector<PaletteEntry> entries;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (std::size_t t = 0; t < titles.size(); ++t) {
      std::vector<std::string> keywords;
      // The remainders mix the fields: t = 9 gets both keywords, t = 2 only a detail and t = 7
      // neither.
      if (t % 3 == 0) keywords.push_back(titles[(t + s) % titles.size()]);
      if (t % 4 == 1) keywords.push_back("REN" + std::to_string(t));
      std::optional<std::string> detail;
      if (t % 2 == 0) detail = "Insert @" + titles[(t * 7 + s) % titles.size()];
      // There are 20 titles and 3 shares no factor with 20, so every source uses each title once,
      // starting at a different one.
      entries.push_back(entry(sources[s].first, sources[s].second, titles[(t * 3 + s) % titles.size()],
                              std::move(keywords), std::move(detail)));
    }
  }
  // Lone bytes such as "\xc3" can match inside a whole character by the substring rule, which
  // works on bytes, while the subsequence walk compares whole characters. The last query is one
  // character longer than a title it begins with.
  for (const char* query : {"ren", "REN", " r e ", "", "  ", "p", "\xc3\xa9", "\xc3", "\xff", "\xe2\x82", "parser_1",
                            "ab", "zz", "rn", "render the parser module 1x"}) {
    const auto want = reference_palette_ranking(entries, query);
    const auto got = palette::search(entries, query, std::nullopt);
    // Must stop the test on a mismatch, since the loop indexes want by positions in got.
    ASSERT_EQ(got.size(), want.size()) << query;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Compares addresses, not texts, because several entries share a title and a swap between
      // them would otherwise go unnoticed.
      EXPECT_EQ(got[i].entry, &entries[want[i].first]) << query << " at " << i;
      EXPECT_EQ(got[i].score, want[i].second) << query << " at " << i;
    }
  }
}

TEST(PaletteSources, CollectKeepsSourceOrderAndCycleWalksIdsThenNone) {
  palette::StaticPaletteSource a{"threads", "Threads", {}};
  a.items.push_back({palette::PaletteItem{"a1", "a1", {}, {}, {}}, palette::palette_action::ShowSkills{}});
  a.items.push_back({palette::PaletteItem{"a2", "a2", {}, {}, {}}, palette::palette_action::ShowSkills{}});
  palette::StaticPaletteSource empty{"models", "Models", {}};
  palette::StaticPaletteSource b{"commands", "Commands", {}};
  b.items.push_back({palette::PaletteItem{"b1", "b1", {}, {}, {}}, palette::palette_action::RunCommand{"x"}});
  // The source without items adds no entry, so its id also stays out of the filter cycle below.
  const auto entries = palette::collect_entries({a, empty, b});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].item.id, "a2");
  EXPECT_EQ(entries[1].source_title, "Threads");
  EXPECT_EQ(entries[2].source, "commands");

  std::optional<std::string> filter;
  std::vector<std::optional<std::string>> walked;
  // Each result is stored and becomes the input of the next call, so three calls go once round: no
  // filter, "commands", "threads", no filter. The ids come sorted, although the entries of
  // "threads" stand first.
  for (int i = 0; i < 3; ++i) walked.push_back(filter = palette::cycle_source_filter(filter, entries));
  EXPECT_EQ(walked, (std::vector<std::optional<std::string>>{"commands", "threads", std::nullopt}));
  // A filter that no entry carries falls back to no filter instead of moving on to some other id.
  EXPECT_EQ(palette::cycle_source_filter(std::string("models"), entries), std::nullopt);
  EXPECT_EQ(palette::cycle_source_filter(std::string("commands"), {}), std::nullopt);
}

}  // namespace
