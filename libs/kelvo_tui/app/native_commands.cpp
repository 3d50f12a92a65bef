/*
 * Carries out one input from the desktop window on the open session. handle_native_command offers
 * it to three stages in turn: the commands that check their own target, then, past the queue-edit
 * and dialog guards, the view commands and finally the session commands. The window may act on a
 * picture that is already out of date, so many Session methods below compare a thread, turn, path
 * or text with the present state and do nothing on a mismatch. Only the first stage can hand back
 * a SessionChange with content; the others end in an empty one.
 */
#include "kelvo_tui/app/native_commands.hpp"

#include <algorithm>

#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/stored_images.hpp"
#include "kelvo_tui/app/surface/desktop_queue.hpp"

namespace kelvo_tui::app {

namespace {

// The composer keeps its cursor on a 16-bit grid; a click past it lands on
// the last place the grid names.
constexpr std::uint64_t kComposerGridLimit = 65535;

// An attachment equal to one already in the list is dropped without a message, so attaching the
// same file twice leaves one entry. The order of the first additions is kept.
void add_attachment_once(Session& app, PromptAttachment attachment) {
  if (std::find(app.attachments.begin(), app.attachments.end(), attachment) == app.attachments.end()) {
    app.attachments.push_back(std::move(attachment));
  }
}

// The theme a desktop preview replaced comes back.
void end_desktop_theme_preview(Session& app) {
  // With no backup there is no preview running and nothing to restore, so callers may call this
  // unconditionally.
  if (!app.desktop_theme_backup) return;
  app.theme = std::move(app.desktop_theme_backup->theme);
  app.active_theme_id = std::move(app.desktop_theme_backup->active_theme_id);
  app.desktop_theme_backup.reset();
}

// The backup is copied before the load because a successful load replaces the session's theme, and
// it is stored only if the load succeeds. Callers must end a running preview first; otherwise the
// backup would hold the previewed theme instead of the user's own.
void start_desktop_theme_preview(Session& app, const std::string& id) {
  Session::PaletteThemePreview before{app.theme, app.active_theme_id, id};
  // A theme that does not load changes nothing and says nothing: the user
  // is only moving over the list.
  if (app.load_session_theme(id)) app.desktop_theme_backup = std::move(before);
}

PanelMove panel_move(native_input::PanelDirection direction) {
  using Direction = native_input::PanelDirection;
  // There is no default label, so a compiler can warn when a direction is added without a case.
  // The return after the switch covers a value outside the named ones.
  switch (direction) {
    case Direction::Up: return PanelMove::Up;
    case Direction::Down: return PanelMove::Down;
    case Direction::Left: return PanelMove::Left;
    case Direction::Right: return PanelMove::Right;
    case Direction::PageUp: return PanelMove::PageUp;
    case Direction::PageDown: return PanelMove::PageDown;
    case Direction::Home: return PanelMove::Home;
    case Direction::End: return PanelMove::End;
    case Direction::Next: return PanelMove::Next;
    case Direction::Previous: return PanelMove::Previous;
  }
  return PanelMove::Down;
}

// While a queued prompt of the shared queue is in the composer, nothing may
// start, steer, queue or replace it: only its Save or Cancel ends it.
bool held_by_queue_edit(const Session& app, const NativeInput& input) {
  // Send is not listed because run_owned_command takes it before this check is reached.
  // FinishQueueEdit is not listed either: it has to get through, since it is what ends the edit.
  return app.desktop_queue.edit &&
         (std::holds_alternative<native_input::ToggleDictation>(input) ||
          std::holds_alternative<native_input::FocusTeamMember>(input) ||
          std::holds_alternative<native_input::QueueAction>(input) ||
          std::holds_alternative<native_input::SteerNow>(input) ||
          std::holds_alternative<native_input::Submit>(input) ||
          std::holds_alternative<native_input::InsertCommand>(input) ||
          std::holds_alternative<native_input::OpenThreads>(input) ||
          std::holds_alternative<native_input::OpenPalette>(input));
}

// The composer's commands and the panel's: checked against the owner and
// the panel they name, and never held by a dialog or a queue edit.
kelvo_base::Task<std::optional<SessionChange>> run_owned_command(Session& session, NativeInput& input) {
  // Returns nullopt when the input is none of its commands, and an empty SessionChange when it ran
  // one that has no change to report. The input is moved from only inside the branch that matches,
  // so after nullopt it is still whole for the later stages.
  if (std::holds_alternative<native_input::Send>(input)) {
    auto sending = session.send();
    co_await std::move(sending);
  } else if (const auto* complete = std::get_if<native_input::CompleteCommand>(&input)) {
    session.complete_command(complete->name);
  } else if (const auto* suggestion = std::get_if<native_input::AnswerWorkflowSuggestion>(&input)) {
    auto answering = session.answer_workflow_suggestion(suggestion->text, suggestion->plan);
    co_await std::move(answering);
  } else if (const auto* choose = std::get_if<native_input::ChooseConfirmation>(&input)) {
    auto awaited = session.answer(choose->index, choose->answer);
    co_return co_await std::move(awaited);
  } else if (const auto* named = std::get_if<native_input::ChooseNamedConfirmation>(&input)) {
    // Title and request id together name the panel the user saw, so that the session can tell it
    // from another one that has opened in its place.
    const PanelName panel{named->title, named->request_id};
    auto awaited = session.answer(panel, named->index, named->answer);
    co_return co_await std::move(awaited);
  } else if (const auto* accept = std::get_if<native_input::AcceptPanelSelection>(&input)) {
    const PanelName panel{accept->title, accept->request_id};
    auto awaited = session.accept_selection(panel);
    co_return co_await std::move(awaited);
  } else if (std::holds_alternative<native_input::PanelBack>(input)) {
    auto awaited = session.panel_back();
    co_return co_await std::move(awaited);
  } else if (const auto* close = std::get_if<native_input::ClosePanel>(&input)) {
    const PanelName panel{close->title, close->request_id};
    auto awaited = session.close_panel(panel);
    co_return co_await std::move(awaited);
  } else if (const auto* move = std::get_if<native_input::MovePanelSelection>(&input)) {
    const PanelName panel{move->title, move->request_id};
    auto awaited = session.move_selection(panel, panel_move(move->direction));
    co_return co_await std::move(awaited);
  } else if (const auto* option = std::get_if<native_input::AcceptPanelOption>(&input)) {
    const PanelName panel{option->title, option->request_id};
    auto awaited = session.accept_option(panel, option->index, option->label);
    co_return co_await std::move(awaited);
  } else if (const auto* press = std::get_if<native_input::PanelKey>(&input)) {
    const PanelName panel{press->title, press->request_id};
    auto awaited = session.press_panel_key(panel, press->key);
    co_return co_await std::move(awaited);
  } else if (auto* edit = std::get_if<native_input::EditText>(&input)) {
    // Typing goes on under a dialog's key guard and into a queued prompt
    // being edited, as its keys would.
    auto editing = session.edit_text(std::move(edit->edit));
    co_return co_await std::move(editing);
  } else if (const auto* shortcut = std::get_if<native_input::Shortcut>(&input)) {
    // As the key it was pressed as, never held: a key is not.
    auto taking = session.take_shortcut(shortcut->shortcut, shortcut->key);
    // take_shortcut yields only the content of the change, so it is wrapped here; the other
    // branches return what the session gives them.
    co_return SessionChange{co_await std::move(taking)};
  } else if (const auto* step = std::get_if<native_input::QuestionStep>(&input)) {
    auto awaited = session.step_question(step->request_id, step->skip);
    co_return co_await std::move(awaited);
  } else if (const auto* choice = std::get_if<native_input::PanelOption>(&input)) {
    const PanelName panel{choice->title, choice->request_id};
    auto awaited = session.select(panel, choice->index, choice->label);
    co_return co_await std::move(awaited);
  } else {
    // Tells the caller that the input is still unhandled. An empty SessionChange here would end
    // the dispatch and swallow every view and session command.
    co_return std::nullopt;
  }
  co_return SessionChange{};
}

// The composer's contents, attachments, history and views.
kelvo_base::Task<bool> run_view_command(Session& session, NativeInput& input) {
  // True means the input was handled, even if the session chose to ignore it; false sends it on to
  // run_session_command. As in the first stage, only a matching branch moves anything out of the
  // input.
  if (auto* copied = std::get_if<native_input::CopyFinished>(&input)) {
    session.finish_window_copy(copied->id, std::move(copied->error));
  } else if (const auto* apply = std::get_if<native_input::ApplyTheme>(&input)) {
    session.apply_theme(apply->name);
  } else if (const auto* preview = std::get_if<native_input::PreviewTheme>(&input)) {
    session.preview_theme(preview->name);
  } else if (const auto* click = std::get_if<native_input::ComposerClick>(&input)) {
    auto awaited = session.click_composer(click->thread_id, click->row, click->column, click->extend);
    co_await std::move(awaited);
  } else if (const auto* older = std::get_if<native_input::LoadOlderHistory>(&input)) {
    session.load_older_history(older->thread_id);
  } else if (const auto* detail = std::get_if<native_input::OpenToolDetail>(&input)) {
    session.open_tool_detail(detail->tool_call_id);
  } else if (std::holds_alternative<native_input::DismissPopup>(input)) {
    session.dismiss_popup();
  } else if (auto* draft = std::get_if<native_input::RestoreDraft>(&input)) {
    session.restore_draft(draft->thread_id, draft->text, std::move(draft->attachments));
  } else if (const auto* paste = std::get_if<native_input::PasteImage>(&input)) {
    session.paste_image(paste->extension, paste->bytes);
  } else if (const auto* command = std::get_if<native_input::InsertCommand>(&input)) {
    session.insert_command(command->name);
  } else if (std::holds_alternative<native_input::OpenThreads>(input)) {
    auto awaited = session.open_threads();
    co_await std::move(awaited);
  } else if (const auto* attach = std::get_if<native_input::AttachFiles>(&input)) {
    session.attach_files(attach->paths);
  } else if (const auto* removing = std::get_if<native_input::RemoveAttachment>(&input)) {
    session.remove_attachment(removing->index, removing->path);
  } else if (const auto* picked = std::get_if<native_input::AcceptMention>(&input)) {
    session.accept_mention(picked->value);
  } else if (const auto* clear = std::get_if<native_input::ClearDraft>(&input)) {
    session.clear_draft(clear->text);
  } else {
    co_return false;
  }
  co_return true;
}

// The palette, the pickers, the turn, the queue and the session's modes.
kelvo_base::Task<void> run_session_command(Session& session, NativeInput& input) {
  // The last stage, so it reports nothing back. An input that no branch names, such as Event, ends
  // here without effect.
  if (std::holds_alternative<native_input::OpenPalette>(input)) {
    auto awaited = session.show_palette(std::nullopt);
    co_await std::move(awaited);
  } else if (auto* source = std::get_if<native_input::SetPaletteSource>(&input)) {
    session.filter_palette(std::move(source->source));
  } else if (const auto* entry = std::get_if<native_input::ChoosePaletteEntry>(&input)) {
    auto awaited = session.choose_palette_entry(entry->source, entry->entry);
    co_await std::move(awaited);
  } else if (const auto* move = std::get_if<native_input::MovePaletteSelection>(&input)) {
    session.move_palette_choice(move->page, move->down);
  } else if (const auto* accept = std::get_if<native_input::AcceptPaletteSelection>(&input)) {
    auto awaited = session.accept_palette_choice(accept->page);
    co_await std::move(awaited);
  } else if (std::holds_alternative<native_input::ClosePalette>(input)) {
    // Closing goes straight to the palette, whereas DismissPopup in the stage before closes either
    // a picker or the mention popup.
    session.close_open_palette();
  } else if (auto* title = std::get_if<native_input::SetThreadTitle>(&input)) {
    session.set_thread_title(title->backend_id, title->thread_id, std::move(title->title));
  } else if (const auto* focus = std::get_if<native_input::FocusTeamMember>(&input)) {
    session.focus_team_member(focus->member_id);
  } else if (std::holds_alternative<native_input::OpenModelPicker>(input)) {
    session.open_native_model_picker("models");
  } else if (std::holds_alternative<native_input::OpenEffortPicker>(input)) {
    session.open_native_model_picker("effort");
  } else if (std::holds_alternative<native_input::OpenPermissions>(input)) {
    session.open_native_permissions();
  } else if (std::holds_alternative<native_input::CancelDictation>(input)) {
    // Cancelling is not tied to the state of the panels, while toggling goes through
    // toggle_dictation_here, which refuses when one is open.
    session.voice.cancel();
  } else if (std::holds_alternative<native_input::ToggleDictation>(input)) {
    session.toggle_dictation_here();
  } else if (const auto* steer = std::get_if<native_input::SteerNow>(&input)) {
    session.steer_now(steer->turn_id);
  } else if (std::holds_alternative<native_input::Submit>(input)) {
    auto awaited = session.submit_draft();
    co_await std::move(awaited);
  } else if (std::holds_alternative<native_input::Interrupt>(input)) {
    session.interrupt();
  } else if (std::holds_alternative<native_input::ToggleEventLog>(input)) {
    session.toggle_event_log();
  } else if (std::holds_alternative<native_input::CyclePolicyMode>(input)) {
    auto awaited = session.press_policy_mode();
    co_await std::move(awaited);
  } else if (std::holds_alternative<native_input::TogglePlan>(input)) {
    session.toggle_plan_panel();
  } else if (const auto* queued = std::get_if<native_input::QueueAction>(&input)) {
    auto awaited = session.change_queued(queued->prompt_id, queued->action);
    co_await std::move(awaited);
  } else if (const auto* finish = std::get_if<native_input::FinishQueueEdit>(&input)) {
    auto awaited = session.finish_queue_edit(finish->prompt_id, finish->save);
    co_await std::move(awaited);
  }
}

}  // namespace

// Blocks by default: while a confirmation, a question or a tool detail is open, only the inputs
// named here pass. With a tool detail open, for example, ClearDraft is held and SetThreadTitle
// goes through. A new kind of input is therefore held until it is added to the list.
bool native_input_blocked_by_dialog(const Session& app, const NativeInput& input) {
  if (!app.confirm_dialog && !app.user_input_dialog && !app.tool_detail) return false;
  // The mode cycles over a tool approval as the terminal's mode key does;
  // press_policy_mode keeps it out of every other dialog.
  if (std::holds_alternative<native_input::CyclePolicyMode>(input)) return false;
  // CopyFinished has to pass. If it were dropped, finish_window_copy would not clear
  // source_copy.window, and start_clipboard_copy would discard later copies for as long as it
  // stays set.
  return !(std::holds_alternative<native_input::SetThreadTitle>(input) ||
           std::holds_alternative<native_input::ApplyTheme>(input) ||
           std::holds_alternative<native_input::PreviewTheme>(input) ||
           std::holds_alternative<native_input::CancelDictation>(input) ||
           std::holds_alternative<native_input::QuestionStep>(input) ||
           std::holds_alternative<native_input::PanelOption>(input) ||
           std::holds_alternative<native_input::Event>(input) ||
           std::holds_alternative<native_input::CopyFinished>(input) ||
           std::holds_alternative<native_input::LoadOlderHistory>(input));
}

// The input is taken by value so that it lives in this coroutine while the stages, which take it
// by reference, are suspended. The session is only referenced and must outlive the task.
kelvo_base::Task<SessionChange> handle_native_command(Session& session, NativeInput input) {
  {
    // This stage has to come before both guards. Moved after them, Send, typed text and the
    // answers to a dialog would be held by the very dialog or queue edit they are meant for.
    auto owned = run_owned_command(session, input);
    if (std::optional<SessionChange> change = co_await std::move(owned)) co_return *change;
  }
  // A held input is dropped, not kept for later: the caller gets an empty change and no error is
  // recorded.
  if (held_by_queue_edit(session, input)) co_return SessionChange{};
  // A dialog opened since the window acted: the click was not meant for it.
  if (native_input_blocked_by_dialog(session, input)) co_return SessionChange{};
  {
    auto viewing = run_view_command(session, input);
    if (co_await std::move(viewing)) co_return SessionChange{};
  }
  auto commanding = run_session_command(session, input);
  co_await std::move(commanding);
  co_return SessionChange{};
}

// --- the session's operations the commands above name

void Session::set_thread_title(const std::string& backend_id, const std::string& thread, std::string title) {
  // Both the backend and the thread must match, so a title that arrives after the user has moved
  // to another thread does not rename the one now in focus.
  if (backend_id == agent_backend_id(agent_backend) && thread == focused_thread_id()) thread_title = std::move(title);
}

// The order matters. The save belongs to the member in focus so far and must come before
// focus_member, the load belongs to the new one and must follow it, and the view is reset last so
// that it applies to the timeline just loaded.
void Session::focus_team_member(const std::string& member_id) {
  voice.cancel();
  save_focused_team_timeline();
  team.focus_member(member_id);
  load_focused_team_timeline();
  timeline.reset_view();
}

void Session::toggle_dictation_here() {
  // With a panel open the toggle is ignored rather than remembered.
  if (!native_panel()) toggle_dictation();
}

void Session::steer_now(const std::string& turn_id) {
  // A click made on a view of a turn that has ended since steers nothing:
  // the draft stays for the user to send.
  if (!active_turn_id || *active_turn_id != turn_id) return;
  // Taking the prompt removes it from the draft, so this comes after the turn check; the other way
  // round, a late click would cost the user the text. Nothing prepared gives nullopt, and nothing
  // is steered.
  std::optional<PendingPrompt> prompt = take_prepared_prompt();
  if (prompt) steer_prepared_prompt(std::move(*prompt));
}

kelvo_base::Task<void> Session::submit_draft() {
  auto queueing = queue_or_start_current_prompt();
  co_await std::move(queueing);
}

void Session::interrupt() { ask_to_interrupt(); }

kelvo_base::Task<void> Session::press_policy_mode() {
  // Where the terminal's mode key cycles: over the composer or the
  // workflow overlay, or over an approval; the roadmap and the layers
  // that take every key keep it.
  const KeyLayer layer = key_layer(*this);
  // The layer is tested first because confirm_dialog is dereferenced right after it: the
  // Confirmation layer stands for an open dialog. Of the confirmations only a tool approval lets
  // the mode cycle.
  const bool approval =
      layer == KeyLayer::Confirmation && confirm_dialog->kind == ConfirmDialogState::Kind::ToolApproval;
  // The roadmap is tested on its own, so it stops the cycling even when the layer below would
  // allow it.
  if (roadmap || !(layer == KeyLayer::Composer || layer == KeyLayer::Workflow || approval)) co_return;
  auto cycling = cycle_policy_mode();
  co_await std::move(cycling);
}

// Clears only the exact text the window saw. If it names "fix" and the user has typed on to "fix
// it", the texts differ and the draft stays. Attachments are not touched.
void Session::clear_draft(const std::string& text) {
  if (composer.is_empty() || composer.text() != text) return;
  composer.select_all();
  composer.delete_selection();
  // The popup's matches were made for the text just removed, so it goes with it.
  mentions.popup.reset();
}

kelvo_base::Task<void> Session::change_queued(std::uint64_t prompt_id, NativeQueueAction action) {
  // Editing brings the queued prompt into the composer, where it would meet an unsent draft; hence
  // the refusal. Other actions leave the composer alone and go ahead with a draft present.
  if (action.kind == NativeQueueActionKind::Edit && has_prepared_prompt()) {
    record_error("Send or clear the current draft before editing a queued message.");
  } else if (desktop_queue::in_use(*this)) {
    // When the shared queue is in use it alone is changed; the session's own queue is the fallback
    // and is not altered as well.
    auto changing = desktop_queue::change(*this, prompt_id, action);
    co_await std::move(changing);
  } else {
    // A prompt no longer queued (sent meanwhile) changes nothing.
    change_local_queue(prompt_id, action);
  }
}

kelvo_base::Task<void> Session::finish_queue_edit(std::uint64_t prompt_id, bool save) {
  auto finishing = desktop_queue::finish_edit(*this, prompt_id, save);
  co_await std::move(finishing);
}

void Session::attach_files(const std::vector<std::filesystem::path>& paths) {
  for (const std::filesystem::path& path : paths) {
    // The try sits inside the loop so that one bad path costs only itself. Of three paths with the
    // second failing, the first and third are attached and one error names the second.
    try {
      add_attachment_once(*this, PromptAttachment::file(stored_images::cache_attachment(path)));
    } catch (const std::exception& error) {
      record_error("Attach " + path.string() + ": " + error.what());
    }
  }
}

void Session::remove_attachment(std::size_t index, const std::filesystem::path& path) {
  // Only while the attachment at that index is still the one clicked.
  if (index < attachments.size() && attachments[index].path == path) {
    attachments.erase(attachments.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

void Session::accept_mention(const std::string& value) {
  // The first row inserting the picked text; a stale pick inserts nothing.
  if (!mentions.popup) return;
  const auto& rows = mentions.popup->matches;
  const auto row =
      std::find_if(rows.begin(), rows.end(), [&](const mention::MentionMatch& m) { return m.insert_text == value; });
  if (row == rows.end()) return;
  // The overload without arguments works from the popup's selection, so the row must be set before
  // that call. The end check above keeps the index within the list.
  mentions.popup->selected = static_cast<std::size_t>(row - rows.begin());
  accept_mention();
}

// The preview is ended before the load, since a backup left behind would later bring the old theme
// back over the one just applied. If the load fails, the session is left with the theme from
// before the preview, not the previewed one.
void Session::apply_theme(const std::string& name) {
  // For this session only: the desktop keeps its own choice of theme.
  end_desktop_theme_preview(*this);
  if (!load_session_theme(name)) push_event("theme: cannot load " + name + " (not found or bad CSS)");
}

// Each preview starts again from the user's own theme. Moving from A to B first restores the
// original and then backs it up anew, so ending the preview with no name brings back the original
// and not A.
void Session::preview_theme(const std::optional<std::string>& name) {
  end_desktop_theme_preview(*this);
  if (name) start_desktop_theme_preview(*this, *name);
}

kelvo_base::Task<void> Session::click_composer(std::string thread, std::uint64_t row, std::uint64_t column,
                                               bool extend) {
  // The position belongs to the composer as it was shown, so a click is dropped if another thread
  // is in focus or a palette or panel has opened over it.
  if (thread != focused_thread_id() || palette_open || native_panel()) co_return;
  // The limit is applied in 64 bits, before the casts, so a huge value cannot wrap to a small one
  // where size_t is narrower. Row 70000 becomes 65535, and column 12 stays 12.
  composer.set_cursor(static_cast<std::size_t>(std::min(row, kComposerGridLimit)),
                      static_cast<std::size_t>(std::min(column, kComposerGridLimit)), extend);
  // Moving the cursor can put it into or out of a mention without changing the text, so the popup
  // is worked out again.
  auto refreshing = update_mention_popup();
  co_await std::move(refreshing);
}

void Session::load_older_history(const std::string& thread) {
  // Compared with the session's own thread_id, not with focused_thread_id() as in click_composer;
  // a request naming a different thread loads nothing.
  if (thread == thread_id) load_older_resume_history();
}

// An unknown id leaves things as they are, including a detail already open. A known one replaces
// the open detail, with the scroll settings in force at this moment.
void Session::open_tool_detail(const std::string& tool_call_id) {
  if (auto shown = timeline.detail_for_tool_id(tool_call_id)) {
    tool_detail.emplace(std::move(*shown), timeline_settings.scroll_speed, timeline_settings.scroll_acceleration);
  }
}

void Session::dismiss_popup() {
  // One call closes one thing, the picker first. The picker is shown through the palette, so the
  // open flag and the effort option have to go with it; a mention popup stays until the next call.
  if (native_picker) {
    palette_open = false;
    native_picker.reset();
    native_effort_option.reset();
  } else {
    mentions.popup.reset();
  }
}

void Session::restore_draft(const std::string& thread, const std::string& text,
                            std::vector<std::filesystem::path> files) {
  // Only into an empty composer of the same thread: a draft never lands
  // on top of what the user has typed since.
  if (thread != thread_id || !composer.is_empty()) return;
  mentions.popup.reset();
  composer.insert_text(text);
  // The draft's files join those attached since; none is dropped or doubled.
  for (std::filesystem::path& path : files) add_attachment_once(*this, PromptAttachment::file(std::move(path)));
}

// Caching the image can throw before the attachment exists; the error is then recorded and the
// list stays as it was. An image equal to one already attached is not added again.
void Session::paste_image(const std::string& extension, const std::string& bytes) {
  try {
    // The app's own environment names the configuration folder the
    // desktop's attachments live in.
    add_attachment_once(*this,
                        PromptAttachment::file(stored_images::cache_clipboard_image(extension, bytes, theme_env)));
  } catch (const std::exception& error) {
    record_error(std::string("Paste image: ") + error.what());
  }
}

void Session::insert_command(const std::string& name) {
  // Checked here as well as in held_by_queue_edit, because the code below replaces the whole
  // composer and would lose the queued prompt being edited.
  if (desktop_queue.edit) return;
  const auto matches = slash_command_matches();
  // The name must still be among the matches for what is typed now. A click on a list that has
  // since changed, or with no command being typed, leaves the composer alone.
  if (!matches || std::none_of(matches->begin(), matches->end(),
                               [&](const kelvo_protocol::CommandDescriptor& c) { return c.name == name; })) {
    return;
  }
  // A new composer replaces the typed part instead of adding to it: with "/mo" typed, picking
  // "model" leaves "/model ", and the trailing space puts the cursor where arguments begin.
  composer = composer::composer_textarea(theme);
  composer.insert_text("/" + name + " ");
}

kelvo_base::Task<void> Session::open_threads() {
  if (desktop_queue.edit) co_return;
  auto opening = open_palette(std::string("threads"));
  // Grouping works on the options of the opened palette, so the opening must have finished first.
  co_await std::move(opening);
  group_native_options();
}

}  // namespace kelvo_tui::app
