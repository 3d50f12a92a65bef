// Mentions typed in the composer: "@path" names a workspace file, "$name" a
// skill. This module is the pure part: finding the token that ends at the
// cursor, the candidate lists, scoring and ordering, and the text each
// candidate inserts. The popup that uses it lives with the application.
//
// Case folding is ASCII only; lengths and offsets in scores count bytes,
// cursor columns count characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/skills.hpp"

namespace kelvo_tui::app::mention {

// The walk of the project folder stops after this many files.
inline constexpr std::size_t kMaxWorkspaceFiles = 20000;
// Rows of a terminal popup and of a desktop popup.
inline constexpr std::size_t kTerminalRows = 12;
inline constexpr std::size_t kNativeRows = 80;

struct MentionToken {
  std::string query;   // text after the sigil; may be empty
  bool skill = false;  // "$" rather than "@"
  friend bool operator==(const MentionToken&, const MentionToken&) = default;
};

// A mentionable item other than a file.
struct MentionCandidate {
  std::string insert_text;
  std::string label;                      // shown, and the tie-break of the order
  std::vector<std::string> search_terms;  // the first one earns a bonus
  std::optional<std::string> detail;
  friend bool operator==(const MentionCandidate&, const MentionCandidate&) = default;
};

// One popup row; file rows have no detail.
struct MentionMatch {
  std::string insert_text;
  std::string label;
  std::optional<std::string> detail;

  // The desktop's two-line label: "@name" or "$name", then the detail (for
  // a file row "File · " and the path).
  std::string native_label(bool skill) const;
  friend bool operator==(const MentionMatch&, const MentionMatch&) = default;
};

struct MentionPopup {
  std::string query;
  std::vector<MentionMatch> matches;
  std::size_t selected = 0;
  bool skill = false;
  friend bool operator==(const MentionPopup&, const MentionPopup&) = default;
};

// The popup as it is shown: its rows, its sigil and the selected row.
struct MentionMatchList {
  std::vector<MentionMatch> rows;
  bool skill = false;
  std::size_t selected = 0;
  friend bool operator==(const MentionMatchList&, const MentionMatchList&) = default;
};

// What the application keeps for mentions; a default-constructed state drops
// every cache and closes the popup.
struct MentionState {
  std::vector<MentionCandidate> skill_cache;
  std::vector<MentionCandidate> plugin_cache;
  std::optional<MentionPopup> popup;
  std::optional<std::vector<std::string>> file_cache;

  // The desktop's "@" rows: the cached plugins' matches and the file rows
  // ranked again as one list, duplicates dropped, at most 80.
  std::vector<MentionMatch> reference_rows(std::string_view query, std::vector<MentionMatch> file_rows) const;
  friend bool operator==(const MentionState&, const MentionState&) = default;
};

// Alphanumeric (letters, numbers and the combining marks that belong to
// them) or one of "-", ".", "/", ":", "_".
bool is_token_char(char32_t c) noexcept;

// The mention token ending at `cursor_column` (characters) of `line`, if any.
std::optional<MentionToken> active_mention_token(std::string_view line, std::size_t cursor_column);

// Higher is better; none means no match. Can be negative.
std::optional<std::int32_t> score_text(std::string_view text, std::string_view query);
std::optional<std::int32_t> file_score(std::string_view path, std::string_view query);

// The best `limit` paths for `query`, as "@path" rows.
std::vector<MentionMatch> file_matches(const std::vector<std::string>& paths, std::string_view query,
                                       std::size_t limit);

// The best `limit` candidates for `query`.
std::vector<MentionMatch> candidate_matches(const std::vector<MentionCandidate>& candidates, std::string_view query,
                                            std::size_t limit);

// One candidate per skill name, ordered by name.
std::vector<MentionCandidate> skill_candidates(const std::vector<kelvo_api::skills::SkillDescriptor>& skills);

// "$name" for plain names, "${name}" for any other.
std::string skill_insert_text(std::string_view name);

// The relative paths ("/"-separated) of the regular files under `root`,
// hidden entries skipped, links not followed and ignore files honoured
// (".gitignore", the repository's exclude file and the global excludes only
// inside a git work tree), at most kMaxWorkspaceFiles, sorted by bytes.
// Unreadable folders are skipped.
std::vector<std::string> walk_workspace_files(const std::filesystem::path& root);

}  // namespace kelvo_tui::app::mention
