#include "kelvo_tui/app/palette/entries.hpp"

#include <algorithm>
#include <set>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::palette {

namespace {

constexpr std::int32_t kExact = 300;
constexpr std::int32_t kPrefix = 240;
constexpr std::int32_t kSubstring = 180;
constexpr std::int32_t kSubsequence = 90;
constexpr std::int32_t kGapCap = 12;
constexpr std::int32_t kTitleBonus = 30;
constexpr std::int32_t kDetailBonus = 10;

std::int32_t clamp_i32(std::size_t v) { return static_cast<std::int32_t>(std::min<std::size_t>(v, 1u << 30)); }

// The byte offset of each UTF-8 character of `text` (a stray byte counts as
// one character), so that the subsequence walk compares whole characters.
std::vector<std::pair<std::size_t, std::string_view>> characters(std::string_view text) {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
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
}

}  // namespace

std::vector<PaletteEntry> source_entries(const StaticPaletteSource& source) {
  std::vector<PaletteEntry> out;
  out.reserve(source.items.size());
  for (const auto& [item, action] : source.items) out.push_back(PaletteEntry{source.id, source.title, item, action});
  return out;
}

std::vector<PaletteEntry> collect_entries(const std::vector<StaticPaletteSource>& sources) {
  std::vector<PaletteEntry> out;
  for (const StaticPaletteSource& source : sources) {
    std::vector<PaletteEntry> rows = source_entries(source);
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  return out;
}

std::optional<std::string> cycle_source_filter(const std::optional<std::string>& current,
                                               const std::vector<PaletteEntry>& entries) {
  std::set<std::string> ids;
  for (const PaletteEntry& entry : entries) ids.insert(entry.source);
  if (ids.empty()) return std::nullopt;
  if (!current) return *ids.begin();
  auto it = ids.find(*current);
  if (it == ids.end() || std::next(it) == ids.end()) return std::nullopt;
  return *std::next(it);
}

std::optional<std::int32_t> score_text(std::string_view text, std::string_view query) {
  const std::string t = kelvo_base::to_ascii_lower(text);
  const std::string q = kelvo_base::to_ascii_lower(query);
  if (t == q) return kExact;
  if (t.starts_with(q)) return kPrefix - clamp_i32(t.size());
  if (const std::size_t at = t.find(q); at != std::string::npos) return kSubstring - clamp_i32(at);
  const auto text_chars = characters(t);
  std::size_t next = 0;
  std::int32_t score = kSubsequence;
  std::optional<std::size_t> previous;
  for (const auto& [q_offset, q_char] : characters(q)) {
    (void)q_offset;
    while (next < text_chars.size() && text_chars[next].second != q_char) ++next;
    if (next == text_chars.size()) return std::nullopt;
    const std::size_t offset = text_chars[next].first;
    const std::size_t gap = previous ? offset - *previous - 1 : offset;
    score -= std::min<std::int32_t>(clamp_i32(gap), kGapCap);
    previous = offset;
    ++next;
  }
  return score;
}

std::vector<PaletteMatch> search(const std::vector<PaletteEntry>& entries, std::string_view query,
                                 const std::optional<std::string>& source) {
  const std::string_view q = kelvo_base::trim(query);
  std::vector<PaletteMatch> hits;
  for (const PaletteEntry& entry : entries) {
    if (source && entry.source != *source) continue;
    if (q.empty()) {
      hits.push_back({&entry, 0});
      continue;
    }
    std::optional<std::int32_t> best;
    auto consider = [&](std::string_view field, std::int32_t bonus) {
      if (auto s = score_text(field, q)) best = std::max(best.value_or(*s + bonus), *s + bonus);
    };
    consider(entry.item.title, kTitleBonus);
    if (entry.item.detail) consider(*entry.item.detail, kDetailBonus);
    for (const std::string& keyword : entry.item.keywords) consider(keyword, 0);
    if (best) hits.push_back({&entry, *best});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const PaletteMatch& a, const PaletteMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.entry->source_title != b.entry->source_title) return a.entry->source_title < b.entry->source_title;
    return a.entry->item.title < b.entry->item.title;
  });
  return hits;
}

std::vector<PaletteMatch> unranked(const std::vector<PaletteEntry>& entries, const std::optional<std::string>& source) {
  std::vector<PaletteMatch> out;
  if (!source) return out;
  for (const PaletteEntry& entry : entries) {
    if (entry.source == *source) out.push_back({&entry, 0});
  }
  return out;
}

}  // namespace kelvo_tui::app::palette
