/*
 * Builds plugin candidates from install records, merges their matches with file rows into one "@"
 * list, and formats a row's two-line label. The plugin_cache that reference_rows reads holds what
 * plugin_candidates returns. Its matches are joined by the file rows, both kinds are ranked again
 * by label on the one scale of file_score, and repeats are dropped by insert text.
 */
#include "kelvo_tui/app/mention/native.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::mention {

namespace {

// Every run of white space as one blank, none at either end.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (kelvo_base::is_whitespace(c.value)) {
      // The blank is only noted here and written when another character follows, which drops white
      // space at the end; an empty out drops it at the start.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace

std::vector<MentionCandidate> plugin_candidates(std::vector<kelvo_api::marketplace::InstalledPluginRecord> records) {
  std::vector<MentionCandidate> out;
  std::set<std::string, std::less<>> seen;
  for (auto& record : records) {
    // This test comes before the id is recorded, so a record in another state does not block a
    // later installed one with the same id.
    if (record.state != kelvo_api::marketplace::MarketplaceInstallState::Installed || record.plugin_id.empty()) continue;
    if (!seen.insert(record.plugin_id).second) continue;
    MentionCandidate candidate;
    candidate.insert_text = "@" + record.plugin_id;
    candidate.search_terms.push_back(kelvo_base::to_ascii_lower(record.plugin_id));
    candidate.detail = "Plugin · " + record.marketplace_id;
    // Moved last, because the lines above still read plugin_id.
    candidate.label = std::move(record.plugin_id);
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<MentionMatch> MentionState::reference_rows(std::string_view query,
                                                       std::vector<MentionMatch> file_rows) const {
  std::vector<MentionMatch> rows = candidate_matches(plugin_cache, query, kNativeRows);
  std::move(file_rows.begin(), file_rows.end(), std::back_inserter(rows));
  if (!query.empty() && rows.size() >= 2) {
    struct Ranked {
      std::optional<std::int32_t> score;
      MentionMatch row;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(rows.size());
    for (MentionMatch& row : rows) {
      // MentionMatch carries no score, so each label is scored afresh, and before the row is moved
      // away.
      std::optional<std::int32_t> score = file_score(row.label, query);
      ranked.push_back({score, std::move(row)});
    }
    // Unscored rows last; ties keep their order, so plugins stay ahead of
    // files at equal scores.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.score.has_value() != b.score.has_value()) return a.score.has_value();
      // Two unscored rows compare as equal here, which the sort needs for a consistent order.
      return a.score && *a.score > *b.score;
    });
    rows.clear();
    for (Ranked& r : ranked) rows.push_back(std::move(r.row));
  }
  std::vector<MentionMatch> out;
  std::set<std::string, std::less<>> inserts;
  for (MentionMatch& row : rows) {
    // Counts the rows kept, so duplicates do not use up the cap.
    if (out.size() >= kNativeRows) break;
    if (!inserts.insert(row.insert_text).second) continue;
    out.push_back(std::move(row));
  }
  return out;
}

std::string MentionMatch::native_label(bool skill) const {
  // Only an "@" row without detail is taken for a file: "src/a.cpp" gives "@a.cpp" above "File ·
  // src/a.cpp". A skill without detail shows "Skill" as its second line.
  if (detail || skill) {
    std::string second = detail ? collapse_whitespace(*detail) : std::string("Skill");
    return std::string(skill ? "$" : "@") + label + "\n" + second;
  }
  std::size_t slash = label.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(label) : std::string_view(label).substr(slash + 1);
  return "@" + std::string(name) + "\nFile · " + label;
}

}  // namespace kelvo_tui::app::mention
