// The composer's mention popup: filled from the "@" or "$" token at the
// cursor, its keys, and what accepting a row writes into the composer.
#include <filesystem>
#include <system_error>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/marketplaces.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_protocol/workspace_files.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/mention/native.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using Kind = KeyCode::Kind;
using mention::MentionToken;

// The byte offset of grapheme column `column` of `line` (the text area
// counts graphemes), at most the line's length.
std::size_t grapheme_offset(std::string_view line, std::size_t column) {
  kelvo_term::GraphemeCursor cursor(line);
  std::string cluster;
  for (std::size_t n = 0; n < column && cursor.next(cluster); ++n) {
  }
  return cursor.offset();
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += kelvo_base::decode_utf8(text, i).length) ++n;
  return n;
}

// The token ending at the composer's cursor. The text area has no selection,
// so only the cursor decides.
std::optional<MentionToken> cursor_token(const kelvo_term::TextArea& area) {
  const auto [row, column] = area.cursor();
  if (row >= area.lines().size()) return std::nullopt;
  const std::string& line = area.lines()[row];
  const std::size_t end = grapheme_offset(line, column);
  return mention::active_mention_token(line, char_count(std::string_view(line).substr(0, end)));
}

bool matches_popup(const mention::MentionPopup& popup, const MentionToken& token) {
  return popup.skill == token.skill && popup.query == token.query;
}

bool popup_plain(const KeyEvent& key) { return key.modifiers == kelvo_term::kNone; }
bool control_char(const KeyEvent& key, char32_t c) {
  return (key.modifiers & kelvo_term::kControl) != 0 && key.code.kind == Kind::Char && key.code.ch == c;
}

}  // namespace

bool Session::native_panel_shown() const { return shortcuts_open || provider_menu_open || source_copy_active(); }

kelvo_base::Task<std::vector<kelvo_api::skills::SkillDescriptor>> Session::skills_list() {
  // The skills of the folder the UI works in; a remote project without a
  // workspace names none.
  kelvo_protocol::SkillsListParams params{workspace_id, root_id, std::nullopt};
  if (std::optional<std::filesystem::path> folder = project_root.local_dir()) {
    params.cwd = folder->string();
  } else if (workspace_id) {
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (!error) params.cwd = current.string();
  }
  auto sending = client->send_request(make_request("skills/list", kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kelvo_protocol::SkillsListResult>(std::move(response)).skills;
}

kelvo_base::Task<void> Session::update_mention_popup() {
  std::optional<MentionToken> token = cursor_token(composer);
  if (!token) {
    mentions.popup.reset();
    co_return;
  }
  // The same token: nothing to redo, and the selection stays.
  if (mentions.popup && matches_popup(*mentions.popup, *token)) co_return;
  const std::size_t limit = features.mention_rows;
  std::vector<mention::MentionMatch> rows;
  if (token->skill) {
    if (mentions.skill_cache.empty()) {
      std::vector<kelvo_api::skills::SkillDescriptor> listed;
      try {
        auto listing = skills_list();
        listed = co_await std::move(listing);
      } catch (const std::exception&) {
        listed.clear();  // the skills loaded at start-up stand in
      }
      mentions.skill_cache = mention::skill_candidates(listed.empty() ? skills : listed);
    }
    rows = mention::candidate_matches(mentions.skill_cache, token->query, limit);
  } else {
    if (features.mention_references && (!mentions.popup || mentions.popup->skill)) {
      auto asking = request_or_none<kelvo_protocol::PluginListInstalledResult>(
          *client, make_request("plugins/list_installed", kelvo_base::Json::object()));
      std::optional<kelvo_protocol::PluginListInstalledResult> installed = co_await std::move(asking);
      mentions.plugin_cache = installed ? mention::plugin_candidates(std::move(installed->plugins))
                                        : std::vector<mention::MentionCandidate>{};
    }
    if (project_root.is_remote()) {
      // The server knows the files: ask on every new query.
      kelvo_base::JsonObject params;
      params.push_back_new("workspaceId", workspace_id ? kelvo_base::Json(*workspace_id) : kelvo_base::Json());
      params.push_back_new("rootId", root_id ? kelvo_base::Json(*root_id) : kelvo_base::Json());
      params.push_back_new("query", kelvo_base::Json(token->query));
      params.push_back_new("limit", kelvo_base::Json(static_cast<std::uint64_t>(mention::kNativeRows)));
      auto asking = request_or_none<kelvo_protocol::WorkspaceFilesQueryResult>(
          *client, make_request("workspace/files/query", kelvo_base::Json(std::move(params))));
      std::optional<kelvo_protocol::WorkspaceFilesQueryResult> found = co_await std::move(asking);
      std::vector<std::string> paths;
      if (found) {
        for (auto& match : found->matches) paths.push_back(std::move(match.entry.path));
      }
      mentions.file_cache = std::move(paths);
    } else if (!mentions.file_cache) {
      // Walked once; later keystrokes only re-score the list. Without a
      // folder the next update tries again.
      if (std::optional<std::filesystem::path> local = project_root.local_dir()) {
        mentions.file_cache = mention::walk_workspace_files(*local);
      }
    }
    static const std::vector<std::string> kNoFiles;
    rows = mention::file_matches(mentions.file_cache ? *mentions.file_cache : kNoFiles, token->query, limit);
    if (features.mention_references) rows = mentions.reference_rows(token->query, std::move(rows));
  }
  // Kept even without rows (then not shown), so the same query is not redone.
  mentions.popup = mention::MentionPopup{std::move(token->query), std::move(rows), 0, token->skill};
}

std::optional<mention::MentionMatchList> Session::mention_matches() const {
  if (!mentions.popup || mentions.popup->matches.empty()) return std::nullopt;
  std::optional<MentionToken> token = cursor_token(composer);
  if (!token || !matches_popup(*mentions.popup, *token)) return std::nullopt;
  return mention::MentionMatchList{mentions.popup->matches, mentions.popup->skill, mentions.popup->selected};
}

bool Session::handle_mention_key(const KeyEvent& key) {
  if (!mention_matches()) return false;
  const Kind kind = key.code.kind;
  if ((kind == Kind::Enter || kind == Kind::Tab) && popup_plain(key)) {
    accept_mention();
    return true;
  }
  int step = 0;
  if ((kind == Kind::Up && popup_plain(key)) || control_char(key, U'k')) step = -1;
  if ((kind == Kind::Down && popup_plain(key)) || control_char(key, U'j')) step = 1;
  if (step != 0) return move_mention_selection(step);
  if (kind == Kind::Esc) {
    mentions.popup.reset();
    return true;
  }
  return false;
}

bool Session::move_mention_selection(int step) {
  if (!mention_matches()) return false;
  mention::MentionPopup& popup = *mentions.popup;
  const auto count = static_cast<std::ptrdiff_t>(popup.matches.size());
  popup.selected = count == 0 ? 0
                              : static_cast<std::size_t>(
                                    ((static_cast<std::ptrdiff_t>(popup.selected) + step) % count + count) % count);
  return true;
}

void Session::accept_mention() {
  if (!mentions.popup) return;
  mention::MentionPopup popup = std::move(*mentions.popup);
  mentions.popup.reset();
  std::optional<MentionToken> token = cursor_token(composer);
  if (!token || !matches_popup(popup, *token) || popup.selected >= popup.matches.size()) return;
  const std::string& insert = popup.matches[popup.selected].insert_text;
  // Back over the query and its sigil. The sigil follows white space or the
  // line start, so it begins a grapheme of its own.
  const std::size_t row = composer.cursor().first;
  auto cursor_byte = [&] { return grapheme_offset(composer.lines()[row], composer.cursor().second); };
  const std::size_t sigil = cursor_byte() - (token->query.size() + 1);
  while (cursor_byte() > sigil && composer.delete_before()) {
  }
  const std::string& line = composer.lines()[row];
  const std::size_t at = cursor_byte();
  if (at >= line.size()) {
    composer.insert_text(insert + " ");
    return;
  }
  const bool blank_follows = line[at] == ' ';
  composer.insert_text(insert);
  if (blank_follows) composer.move_right();
}

}  // namespace kelvo_tui::app
