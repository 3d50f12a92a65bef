#include "kelvo_tui/app/palette/entries.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The byte length of the UTF-8 character at `i` (a stray or cut byte counts
// as one character), so that the subsequence walk compares whole characters.
std::size_t character_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

char fold_byte(char c) { return static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26u ? 0x20 : 0)); }

// ASCII case folding into a buffer the caller reuses.
void fold_ascii_into(std::string& out, std::string_view text) {
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = fold_byte(text[i]);
}

// Whether the `n` bytes at `text`, folded, equal the folded `query` bytes.
// Queries are a few bytes: a loop beats a library call per candidate.
bool folded_equal(const char* text, const char* query, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (fold_byte(text[i]) != query[i]) return false;
  }
  return true;
}

// The capital that folds to `lower`, or `lower` itself.
char capital_of(char lower) { return (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 0x20) : lower; }

// The first offset from `pos` on whose byte folds to `lower` (itself
// folded), or the text's size. Scoring spends its time here: sixteen bytes
// are compared at once where the machine can.
[[gnu::always_inline]] inline std::size_t next_folded(std::string_view t, std::size_t pos, char lower) {
  // Folding maps only 'A'..'Z' onto 'a'..'z': a byte folds to `lower` when
  // it is `lower` or, for a letter, its capital.
  const char upper = capital_of(lower);
#if defined(__SSE2__)
  const __m128i want_lower = _mm_set1_epi8(lower);
  const __m128i want_upper = _mm_set1_epi8(upper);
  while (pos + 16 <= t.size()) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + pos));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, want_lower), _mm_cmpeq_epi8(block, want_upper));
    if (const int mask = _mm_movemask_epi8(hits); mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
    pos += 16;
  }
  if (pos < t.size() && t.size() >= 16) {
    // The last sixteen bytes, overlapping what was seen: no byte-wise tail.
    const std::size_t base = t.size() - 16;
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + base));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, want_lower), _mm_cmpeq_epi8(block, want_upper));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)) >> (pos - base);
    return mask != 0 ? pos + static_cast<std::size_t>(__builtin_ctz(mask)) : t.size();
  }
#endif
  while (pos < t.size() && t[pos] != lower && t[pos] != upper) ++pos;
  return pos;
}

// The first offset from `pos` on where the folded text holds `first` then
// `second`, or the text's size; the pair rules out most false starts of a
// substring at once.
[[gnu::always_inline]] inline std::size_t next_folded_pair(std::string_view t, std::size_t pos, char first,
                                                          char second) {
  if (t.size() < 2) return t.size();
  const std::size_t end = t.size() - 1;  // starts stop before the last byte
#if defined(__SSE2__)
  const __m128i a_lower = _mm_set1_epi8(first);
  const __m128i a_upper = _mm_set1_epi8(capital_of(first));
  const __m128i b_lower = _mm_set1_epi8(second);
  const __m128i b_upper = _mm_set1_epi8(capital_of(second));
  const auto starts = [&](std::size_t at) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + at + 1));
    const __m128i a = _mm_or_si128(_mm_cmpeq_epi8(here, a_lower), _mm_cmpeq_epi8(here, a_upper));
    const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(next, b_lower), _mm_cmpeq_epi8(next, b_upper));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, b)));
  };
  while (pos + 16 <= end) {
    if (const unsigned mask = starts(pos); mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
    pos += 16;
  }
  if (pos < end && end >= 16) {
    const std::size_t base = end - 16;
    const unsigned mask = starts(base) >> (pos - base);
    return mask != 0 ? pos + static_cast<std::size_t>(__builtin_ctz(mask)) : t.size();
  }
#endif
  for (; pos < end; ++pos) {
    if (fold_byte(t[pos]) == first && fold_byte(t[pos + 1]) == second) return pos;
  }
  return t.size();
}

// What score_against_folded gives for no match: a plain integer, since
// this runs for every field of every entry at each keystroke.
constexpr std::int32_t kNoMatch = std::numeric_limits<std::int32_t>::min();

// score_text of `t` against `q`, which is folded already (`t` is not: it
// is folded on the way, byte for byte as fold_ascii_into would).
std::int32_t score_against_folded(std::string_view t, std::string_view q) {
  if (q.empty()) return t.empty() ? kExact : kPrefix - clamp_i32(t.size());
  if (q.size() <= t.size() && folded_equal(t.data(), q.data(), q.size())) {
    return q.size() == t.size() ? kExact : kPrefix - clamp_i32(t.size());
  }
  if (q.size() <= t.size()) {
    const std::size_t last = t.size() - q.size();  // the last start that fits
    if (q.size() == 1) {
      if (const std::size_t at = next_folded(t, 1, q[0]); at <= last) return kSubstring - clamp_i32(at);
    } else {
      for (std::size_t at = next_folded_pair(t, 1, q[0], q[1]); at <= last;
           at = next_folded_pair(t, at + 1, q[0], q[1])) {
        if (folded_equal(t.data() + at + 2, q.data() + 2, q.size() - 2)) return kSubstring - clamp_i32(at);
      }
    }
  }
  // Folding changes no byte at or above 0x80 and keeps every byte below it
  // below it, so the text's characters are the same folded or not.
  std::size_t pos = 0;  // always the start of a character of `t`
  std::int32_t score = kSubsequence;
  std::optional<std::size_t> previous;
  for (std::size_t qi = 0; qi < q.size();) {
    const std::size_t q_len = character_length(q, qi);
    const std::string_view q_char = q.substr(qi, q_len);
    qi += q_len;
    std::size_t found = std::string_view::npos;
    if (q_len == 1 && static_cast<unsigned char>(q_char[0]) < 0x80) {
      // An ASCII byte is always a character of its own (never part of a
      // longer one), so a byte search lands where the character walk would.
      pos = next_folded(t, pos, q_char[0]);
      if (pos == t.size()) return kNoMatch;
      found = pos++;
    } else {
      // A character of bytes at or above 0x80: folding leaves both sides
      // alone, and no ASCII character of the text can equal it.
      while (pos < t.size()) {
        const std::size_t len = character_length(t, pos);
        const bool same = t.substr(pos, len) == q_char;
        pos += len;
        if (same) {
          found = pos - len;
          break;
        }
      }
      if (found == std::string_view::npos) return kNoMatch;
    }
    const std::size_t gap = previous ? found - *previous - 1 : found;
    score -= std::min<std::int32_t>(clamp_i32(gap), kGapCap);
    previous = found;
  }
  return score;
}

// 24 bytes of a title from `from` on, as three big-endian words,
// zero-padded: two titles whose words differ compare as their bytes do.
struct TitleHead {
  std::uint64_t words[3] = {0, 0, 0};
};
TitleHead title_head(std::string_view title, std::size_t from) {
  TitleHead head;
  for (int w = 0; w < 3; ++w, from += 8) {
    if (from + 8 <= title.size()) {
      std::uint64_t raw = 0;
      std::memcpy(&raw, title.data() + from, 8);
      head.words[w] = std::endian::native == std::endian::little ? __builtin_bswap64(raw) : raw;
      continue;
    }
    for (std::size_t i = 0; from + i < title.size(); ++i) {
      head.words[w] |= std::uint64_t{static_cast<unsigned char>(title[from + i])} << (56 - 8 * i);
    }
    break;
  }
  return head;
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

std::vector<PaletteEntry> collect_entries(std::vector<StaticPaletteSource>&& sources) {
  std::size_t total = 0;
  for (const StaticPaletteSource& source : sources) total += source.items.size();
  std::vector<PaletteEntry> out;
  out.reserve(total);
  for (StaticPaletteSource& source : sources) {
    for (auto& [item, action] : source.items) {
      out.push_back(PaletteEntry{source.id, source.title, std::move(item), std::move(action)});
    }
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
  std::string q;
  fold_ascii_into(q, query);
  const std::int32_t score = score_against_folded(text, q);
  if (score == kNoMatch) return std::nullopt;
  return score;
}

std::vector<PaletteMatch> search(const std::vector<PaletteEntry>& entries, std::string_view query,
                                 const std::optional<std::string>& source) {
  std::string q;
  fold_ascii_into(q, kelvo_base::trim(query));

  // The ranking's sort keys: the source title as its rank among the titles
  // met, the item title's first bytes as integers, the entry's index last,
  // so that one unstable sort gives the stable order of
  // (score, source title, title) without comparing most strings.
  struct Ranked {
    std::int32_t score;
    std::uint32_t source_rank;
    std::uint64_t order = 0;  // score (best first) then source rank, as one integer
    TitleHead head;
    std::uint32_t index;
    const PaletteEntry* entry;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(entries.size());
  std::vector<std::string_view> source_titles;  // distinct, in order met
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PaletteEntry& entry = entries[i];
    if (source && entry.source != *source) continue;
    std::int32_t best = 0;
    if (!q.empty()) {
      best = kNoMatch;
      auto consider = [&](std::string_view field, std::int32_t bonus) {
        if (const std::int32_t s = score_against_folded(field, q); s != kNoMatch) best = std::max(best, s + bonus);
      };
      consider(entry.item.title, kTitleBonus);
      if (entry.item.detail) consider(*entry.item.detail, kDetailBonus);
      for (const std::string& keyword : entry.item.keywords) consider(keyword, 0);
      if (best == kNoMatch) continue;
    }
    // Entries come source by source: the title met last is nearly always it.
    std::uint32_t title_slot = 0;
    if (!source_titles.empty() && source_titles.back() == entry.source_title) {
      title_slot = static_cast<std::uint32_t>(source_titles.size() - 1);
    } else {
      const auto known = std::find(source_titles.begin(), source_titles.end(), entry.source_title);
      title_slot = static_cast<std::uint32_t>(known - source_titles.begin());
      if (known == source_titles.end()) source_titles.push_back(entry.source_title);
    }
    ranked.push_back(Ranked{best, title_slot, 0, {}, static_cast<std::uint32_t>(i), &entry});
  }
  // The heads start after the prefix all titles share (a project's paths
  // often share a long one), so that they tell titles apart.
  std::size_t shared = ranked.empty() ? 0 : ranked.front().entry->item.title.size();
  for (const Ranked& r : ranked) {
    const std::string& a = ranked.front().entry->item.title;
    const std::string& b = r.entry->item.title;
    std::size_t k = 0;
    const std::size_t n = std::min(shared, b.size());
    while (k < n && a[k] == b[k]) ++k;
    shared = k;
  }
  for (Ranked& r : ranked) r.head = title_head(r.entry->item.title, shared);
  // Slots in order met become ranks in byte order of the titles.
  std::vector<std::uint32_t> order(source_titles.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return source_titles[a] < source_titles[b];
  });
  std::vector<std::uint32_t> rank_of(order.size());
  for (std::uint32_t r = 0; r < order.size(); ++r) {
    // Equal titles share a rank (distinct slots hold distinct titles).
    rank_of[order[r]] = r;
  }
  for (Ranked& r : ranked) {
    r.source_rank = rank_of[r.source_rank];
    // Higher scores first: the flipped sign bit orders scores as unsigned
    // numbers, and the complement puts the highest first.
    const std::uint32_t score_key = ~(static_cast<std::uint32_t>(r.score) ^ 0x80000000u);
    r.order = (std::uint64_t{score_key} << 32) | r.source_rank;
  }

  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.order != b.order) return a.order < b.order;
    for (int w = 0; w < 3; ++w) {
      if (a.head.words[w] != b.head.words[w]) return a.head.words[w] < b.head.words[w];
    }
    const int by_title = std::string_view(a.entry->item.title).compare(b.entry->item.title);
    if (by_title != 0) return by_title < 0;
    return a.index < b.index;
  });
  std::vector<PaletteMatch> hits;
  hits.reserve(ranked.size());
  for (const Ranked& r : ranked) hits.push_back({r.entry, r.score});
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
