#include "kelvo_tui/app/native_commands.hpp"

#include <algorithm>

#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/stored_images.hpp"

namespace kelvo_tui::app {

namespace {

// The composer keeps its cursor on a 16-bit grid; a click past it lands on
// the last place the grid names.
constexpr std::uint64_t kComposerGridLimit = 65535;

void add_attachment_once(Session& app, PromptAttachment attachment) {
  if (std::find(app.attachments.begin(), app.attachments.end(), attachment) == app.attachments.end()) {
    app.attachments.push_back(std::move(attachment));
  }
}

// The theme a desktop preview replaced comes back.
void end_desktop_theme_preview(Session& app) {
  if (!app.desktop_theme_backup) return;
  app.theme = std::move(app.desktop_theme_backup->theme);
  app.active_theme_id = std::move(app.desktop_theme_backup->active_theme_id);
  app.desktop_theme_backup.reset();
}

void start_desktop_theme_preview(Session& app, const std::string& id) {
  TuiApp::PaletteThemePreview before{app.theme, app.active_theme_id, id};
  // A theme that does not load changes nothing and says nothing: the user
  // is only moving over the list.
  if (app.load_session_theme(id)) app.desktop_theme_backup = std::move(before);
}

}  // namespace

bool native_input_blocked_by_dialog(const Session& app, const NativeInput& input) {
  if (!app.confirm_dialog && !app.user_input_dialog && !app.tool_detail) return false;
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

bool is_native_view_command(const NativeInput& input) {
  return std::holds_alternative<native_input::ApplyTheme>(input) ||
         std::holds_alternative<native_input::PreviewTheme>(input) ||
         std::holds_alternative<native_input::ComposerClick>(input) ||
         std::holds_alternative<native_input::LoadOlderHistory>(input) ||
         std::holds_alternative<native_input::OpenToolDetail>(input) ||
         std::holds_alternative<native_input::DismissPopup>(input) ||
         std::holds_alternative<native_input::RestoreDraft>(input) ||
         std::holds_alternative<native_input::PasteImage>(input) ||
         std::holds_alternative<native_input::InsertCommand>(input) ||
         std::holds_alternative<native_input::OpenThreads>(input) ||
         std::holds_alternative<native_input::CopyFinished>(input);
}

kelvo_base::Task<void> handle_native_view_command(Session& app, NativeInput input) {
  if (native_input_blocked_by_dialog(app, input)) co_return;
  if (auto* copied = std::get_if<native_input::CopyFinished>(&input)) {
    app.finish_window_copy(copied->id, std::move(copied->error));
    co_return;
  }
  if (auto* apply = std::get_if<native_input::ApplyTheme>(&input)) {
    // For this session only: the desktop keeps its own choice of theme.
    end_desktop_theme_preview(app);
    if (!app.load_session_theme(apply->name)) {
      app.push_event("theme: cannot load " + apply->name + " (not found or bad CSS)");
    }
  } else if (auto* preview = std::get_if<native_input::PreviewTheme>(&input)) {
    end_desktop_theme_preview(app);
    if (preview->name) start_desktop_theme_preview(app, *preview->name);
  } else if (auto* click = std::get_if<native_input::ComposerClick>(&input)) {
    if (click->thread_id != app.focused_thread_id() || app.palette_open || app.native_panel()) co_return;
    app.composer.set_cursor(static_cast<std::size_t>(std::min(click->row, kComposerGridLimit)),
                            static_cast<std::size_t>(std::min(click->column, kComposerGridLimit)), click->extend);
    auto refreshing = app.update_mention_popup();
    co_await std::move(refreshing);
  } else if (auto* older = std::get_if<native_input::LoadOlderHistory>(&input)) {
    if (older->thread_id == app.thread_id) app.load_older_resume_history();
  } else if (auto* detail = std::get_if<native_input::OpenToolDetail>(&input)) {
    if (auto shown = app.timeline.detail_for_tool_id(detail->tool_call_id)) {
      app.tool_detail.emplace(std::move(*shown), app.timeline_settings.scroll_speed,
                              app.timeline_settings.scroll_acceleration);
    }
  } else if (std::holds_alternative<native_input::DismissPopup>(input)) {
    if (app.native_picker) {
      app.palette_open = false;
      app.native_picker.reset();
      app.native_effort_option.reset();
    } else {
      app.mentions.popup.reset();
    }
  } else if (auto* draft = std::get_if<native_input::RestoreDraft>(&input)) {
    // Only into an empty composer of the same thread: a draft never lands
    // on top of what the user has typed since.
    if (draft->thread_id != app.thread_id || !app.composer.is_empty()) co_return;
    app.mentions.popup.reset();
    app.composer.insert_text(draft->text);
    // The draft's files join those attached since; none is dropped or doubled.
    for (std::filesystem::path& path : draft->attachments) add_attachment_once(app, PromptAttachment::file(std::move(path)));
  } else if (auto* paste = std::get_if<native_input::PasteImage>(&input)) {
    try {
      // The app's own environment names the configuration folder the
      // desktop's attachments live in.
      add_attachment_once(app, PromptAttachment::file(stored_images::cache_clipboard_image(
                                   paste->extension, paste->bytes, app.theme_env)));
    } catch (const std::exception& error) {
      app.record_error(std::string("Paste image: ") + error.what());
    }
  } else if (auto* command = std::get_if<native_input::InsertCommand>(&input)) {
    if (app.desktop_queue.edit) co_return;
    const auto matches = app.slash_command_matches();
    if (!matches || std::none_of(matches->begin(), matches->end(),
                                 [&](const kelvo_protocol::CommandDescriptor& c) { return c.name == command->name; })) {
      co_return;
    }
    app.composer = composer::composer_textarea(app.theme);
    app.composer.insert_text("/" + command->name + " ");
  } else if (std::holds_alternative<native_input::OpenThreads>(input)) {
    if (app.desktop_queue.edit) co_return;
    auto opening = app.open_palette(std::string("threads"));
    co_await std::move(opening);
    app.group_native_options();
  }
}

}  // namespace kelvo_tui::app
