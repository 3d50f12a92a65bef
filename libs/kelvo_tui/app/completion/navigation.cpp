/*
 * Drives the composer's two completion menus, one for files and skills and one for slash commands.
 * The matches are computed afresh from the composer text on each call; between keys only the
 * selection indexes and the text for which the menu was closed are kept. The list may therefore
 * have shrunk since an index was set, and the handlers clamp it before use. The key and step
 * handlers return whether the menu used the input, so the caller can handle it otherwise.
 */
#include "kelvo_tui/app/completion/navigation.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/completion/skill_sources.hpp"
#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/composer_commands.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

// (selection + step) mod window, wrapping both ways; 0 for an empty window.
std::size_t wrap_step(std::size_t selection, int step, std::size_t window) {
  if (window == 0) return 0;
  const auto w = static_cast<std::ptrdiff_t>(window);
  // The remainder keeps the sign of its left side in C++, so `w` is added before a second
  // remainder: selection 0, step -1 and window 5 give -1, then 4, then 4.
  return static_cast<std::size_t>(((static_cast<std::ptrdiff_t>(selection) + step) % w + w) % w);
}

}  // namespace

std::optional<std::vector<InlineCompletionItem>> Session::inline_completion_matches() const {
  // Must stay alive as long as `query`, whose text is a view into it.
  const std::string text = composer::composer_text(composer);
  std::optional<inline_completions::InlineCompletionQuery> query = inline_completions::inline_completion_query(text);
  // The menu stays closed only while the text equals the one it was closed for: closed at "@sr",
  // it opens again once the text is "@src".
  if (!query || completion_menu_closed_for == text) return std::nullopt;
  if (query->kind == InlineCompletionKind::Skill) {
    return inline_completions::matching_skill_completions(skills, query->text);
  }
  // The first file query collects the background listing and may block here until it is ready;
  // later ones use the stored list. The reset keeps take() from being called twice.
  if (pending_file_completions) {
    file_completions = pending_file_completions->take();
    pending_file_completions.reset();
  }
  return inline_completions::matching_file_completions(file_completions, query->text);
}

void Session::accept_inline_completion(const InlineCompletionItem& item) {
  // The query is the whole text: a fresh composer holds only the entry.
  composer = composer::composer_textarea(theme);
  composer.insert_text(insertion_text(item));
  inline_completion_selection = 0;
}

void Session::move_inline_completion_selection(int step) {
  std::optional<std::vector<InlineCompletionItem>> matches = inline_completion_matches();
  // With no menu or no matches the window is 0, and wrap_step then puts the selection back to 0.
  const std::size_t window = matches ? std::min(matches->size(), inline_completions::kMaxMatches) : 0;
  inline_completion_selection = wrap_step(inline_completion_selection, step, window);
}

std::optional<std::vector<kelvo_protocol::CommandDescriptor>> Session::slash_command_matches() const {
  // Pending attachments make the text a prompt, never a command.
  if (!attachments.empty()) return std::nullopt;
  std::string text = composer::composer_text(composer);
  if (completion_menu_closed_for == text) return std::nullopt;
  return commands::matching_commands(command_catalog, text);
}

void Session::move_slash_command_selection(int step) {
  std::optional<std::vector<kelvo_protocol::CommandDescriptor>> matches = slash_command_matches();
  const std::size_t window = matches ? std::min(matches->size(), commands::kMaxMenuRows) : 0;
  slash_selection = wrap_step(slash_selection, step, window);
}

bool accept_selected_inline_completion(Session& app) {
  std::optional<std::vector<InlineCompletionItem>> matches = app.inline_completion_matches();
  if (!matches || matches->empty()) return false;
  const std::size_t window = std::min(matches->size(), inline_completions::kMaxMatches);
  // An index left from a longer list falls on the last entry: 9 with 3 matches becomes 2. `window
  // - 1` cannot wrap below zero because an empty list returned above.
  app.inline_completion_selection = std::min(app.inline_completion_selection, window - 1);
  app.accept_inline_completion((*matches)[app.inline_completion_selection]);
  return true;
}

bool Session::take_inline_completion_key(ComposerKey key) {
  // Every key other than Escape accepts the entry, so Tab and Return act alike here. Escape is
  // used up only when there are matches to hide.
  if (key != ComposerKey::Escape) return accept_selected_inline_completion(*this);
  std::optional<std::vector<InlineCompletionItem>> matches = inline_completion_matches();
  if (!matches || matches->empty()) return false;
  close_completion_menu();
  return true;
}

bool Session::step_inline_completions(int step) {
  std::optional<std::vector<InlineCompletionItem>> matches = inline_completion_matches();
  if (!matches || matches->empty()) return false;
  const std::size_t window = std::min(matches->size(), inline_completions::kMaxMatches);
  // Clamped before the step so that movement starts from a real row: index 9 with 3 matches and
  // step 1 goes to 2 and wraps to 0, where 10 mod 3 would give 1.
  inline_completion_selection = std::min(inline_completion_selection, window - 1);
  move_inline_completion_selection(step);
  return true;
}

bool Session::take_slash_command_key(ComposerKey key) {
  std::optional<std::vector<kelvo_protocol::CommandDescriptor>> matches = slash_command_matches();
  if (!matches || matches->empty()) return false;
  const std::size_t window = std::min(matches->size(), commands::kMaxMenuRows);
  slash_selection = std::min(slash_selection, window - 1);
  switch (key) {
    case ComposerKey::Tab: complete_slash_command(); return true;
    case ComposerKey::Escape: close_completion_menu(); return true;
    // Return is left to the caller even though there are matches, but slash_selection has already
    // been clamped to a valid row by then.
    case ComposerKey::Return: return false;
  }
  return false;
}

bool Session::step_slash_commands(int step) {
  std::optional<std::vector<kelvo_protocol::CommandDescriptor>> matches = slash_command_matches();
  if (!matches || matches->empty()) return false;
  slash_selection = std::min(slash_selection, std::min(matches->size(), commands::kMaxMenuRows) - 1);
  move_slash_command_selection(step);
  return true;
}

void Session::close_completion_menu() {
  // Both menus compare the composer text with this one value, so closing either hides both for
  // this text.
  completion_menu_closed_for = composer::composer_text(composer);
  slash_selection = 0;
  inline_completion_selection = 0;
}

void Session::complete_slash_command() {
  // When there is nothing to complete the text stays as it is, but the selection still returns to
  // the first row.
  if (std::optional<std::string> text =
          commands::accepted_completion(composer::composer_text(composer), command_catalog, slash_selection)) {
    composer = composer::composer_textarea(theme);
    composer.insert_text(*text);
  }
  slash_selection = 0;
}

kelvo_base::Task<void> Session::edit_draft_text(std::optional<kelvo_term::TextEdit> edit) {
  composer::end_timeline_navigation(*this);
  // An edit that apply_composer_edit answers with false keeps the selected row. Without an edit,
  // the call only ends timeline navigation and refreshes the mention popup.
  if (edit && composer::apply_composer_edit(composer, *edit)) slash_selection = 0;
  auto refreshing = update_mention_popup();
  co_await std::move(refreshing);
}

void load_composer_completions(Session& app) {
  if (std::optional<std::filesystem::path> local = app.project_root.local_dir()) {
    // Constructing the object starts the listing thread, so this returns without waiting for the
    // files. A project without a local folder gets no file listing here.
    app.pending_file_completions.emplace(*local);
  }
  // Skills already present are kept, and a remote project never gets the local ones.
  if (app.skills.empty() && !app.project_root.is_remote()) {
    app.skills = inline_completions::local_skill_completion_items(app.project_root.local_dir());
  }
}

}  // namespace kelvo_tui::app
