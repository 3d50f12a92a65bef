// Edits a front end names (kelvo_term::TextEdit) for the text field that
// has the session's focus: a question's answer, the palette's query, else
// the composer area, whose one claim order (edit_composer_area) the
// terminal's editing keys reach too (Session::handle_composer_area_key,
// composer::composer_area_edit_of_key).
#include <algorithm>
#include <string_view>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::TextEdit;
using Kind = TextEdit::Kind;

bool typed(const TextEdit& edit, std::string_view text) { return edit.kind == Kind::Type && edit.text == text; }

}  // namespace

kelvo_base::Task<SessionChange> Session::edit_text(TextEdit edit) {
  // Typed text goes in a character at a time, as its keys would: each may
  // change what takes the next ("/" opens the command menu, "?" the
  // shortcuts, a space may stop dictation).
  if (edit.kind == Kind::Type && kelvo_base::decode_utf8(edit.text, 0).length < edit.text.size()) {
    for (std::size_t pos = 0; pos < edit.text.size();) {
      const auto c = kelvo_base::decode_utf8(edit.text, pos);
      const std::size_t length = std::max<std::size_t>(1, c.length);
      auto one = edit_text(TextEdit::typed(edit.text.substr(pos, length)));
      co_await std::move(one);
      pos += length;
    }
    co_return SessionChange{};
  }
  // As a key would: a tool detail the timeline asked for comes in front,
  // and a code-copy mode left on another thread ends.
  adopt_tool_detail();
  const KeyLayer layer = key_layer(*this);
  if (layer > KeyLayer::ReviewPanel) end_source_copy_elsewhere();
  switch (layer) {
    case KeyLayer::Composer: {
      auto editing = edit_composer_area(ComposerEdit::of(std::move(edit)));
      co_await std::move(editing);
      break;
    }
    case KeyLayer::Palette: edit_palette_query(edit); break;
    case KeyLayer::Question: {
      auto editing = edit_answer(std::move(edit));
      co_await std::move(editing);
      break;
    }
    case KeyLayer::Confirmation: {
      // Typed over a tool approval that has only just opened: meant for the
      // composer, and the approval's guard restarts.
      ConfirmDialogState& dialog = *confirm_dialog;
      const Instant now = clock->now();
      if (!edit.types() || !dialog.still_typing(now)) break;
      dialog.typed_at = now;
      auto editing = edit_composer_area(ComposerEdit::of(std::move(edit)));
      co_await std::move(editing);
      break;
    }
    // A layer without a text field has come in front since the edit was
    // made: it was not meant for that layer.
    default: break;
  }
  co_return SessionChange{};
}

kelvo_base::Task<void> Session::edit_composer_area(ComposerEdit input) {
  TextEdit& edit = input.edit;
  const bool blank = kelvo_base::trim(composer.text()).empty();
  const bool backspace = edit.kind == Kind::DeleteBack && input.plain;
  const bool held_backspace = note_composer_backspace(backspace, input.repeat);
  // Dictation sees Space before the composer.
  if (typed(edit, " ") && input.plain && (voice.recording || voice.transcribing || features.space_dictates) &&
      handle_voice_space(input.repeat)) {
    co_return;
  }
  const bool plain_move = edit.is_move() && !edit.select && input.plain;
  // Left on an empty composer opens the background agents' activity.
  if (plain_move && edit.kind == Kind::MoveLeft && composer.text().empty() && !timeline.focus_follows()) {
    agent_activity.open();
    co_return;
  }
  // The lists over the draft take its vertical moves: the mention popup,
  // then (after a text field's shortcuts) the inline completions where the
  // surface lists them and the command menu.
  const bool vertical = plain_move && (edit.kind == Kind::MoveUp || edit.kind == Kind::MoveDown);
  const int step = edit.kind == Kind::MoveUp ? -1 : 1;
  if (vertical && move_mention_selection(step)) co_return;
  if (features.text_field_shortcuts && composer::text_field_edit(composer, edit)) {
    slash_selection = 0;
    auto refreshing = update_mention_popup();
    co_await std::move(refreshing);
    co_return;
  }
  if (vertical && features.inline_completions && step_inline_completions(step)) co_return;
  // "/" typed into a blank draft fetches the catalogue; the menu shows the
  // one held until the fresh one comes.
  if (typed(edit, "/") && input.plain && blank) request_command_catalog();
  if (vertical && step_slash_commands(step)) co_return;
  // Only a workflow suggestion dismissed for the same text stays dismissed.
  workflows.reset_ignored_trigger_if_changed(composer.text());
  if (typed(edit, "?") && blank && !timeline.focus_follows()) {
    shortcuts_open = true;
    co_return;
  }
  if (input.timeline && take_timeline_focus_key(*input.timeline)) co_return;
  // Up on the first line brings back a draft a palette row replaced; in an
  // empty composer it takes the newest queued prompt back to edit.
  if (plain_move && edit.kind == Kind::MoveUp && restore_kept_draft()) co_return;
  if (plain_move && edit.kind == Kind::MoveUp && can_edit_queued_prompt()) {
    edit_latest_queued_prompt();
    co_return;
  }
  if (backspace && take_attachment_backspace(held_backspace)) co_return;
  auto editing = edit_draft_text(std::move(edit));
  co_await std::move(editing);
}

}  // namespace kelvo_tui::app
