#include "kelvo_tui/app/palette/native.hpp"

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/palette/operations.hpp"

namespace kelvo_tui::app {

namespace {

namespace pa = palette::palette_action;

bool is_active(const Session& app, const palette::PaletteAction& action) {
  if (const auto* mode = std::get_if<pa::SetPolicyMode>(&action)) return mode->mode == app.policy_mode;
  if (const auto* theme = std::get_if<pa::ApplyTheme>(&action)) return app.active_theme_id == theme->theme_id;
  if (const auto* open = std::get_if<pa::OpenThread>(&action)) return open->thread_id == app.focused_thread_id();
  return app.native_entry_active(action);
}

// The palette is open on this page and has the keys (no panel in front).
bool palette_has_keys(const Session& app, const std::optional<std::string>& page) {
  return app.palette_open && key_layer(app) == KeyLayer::Palette && app.native_picker == page;
}

// As a key would: a tool detail the timeline asked for comes in front, and
// then has the keys; else a source copy left behind ends.
bool take_palette_keys(Session& app, const std::optional<std::string>& page) {
  if (!palette_has_keys(app, page)) return false;
  app.adopt_tool_detail();
  if (!palette_has_keys(app, page)) return false;
  app.end_source_copy_elsewhere();
  return true;
}

// The desktop may act on a view that is already out of date: a dialog
// that opened since then keeps its commands from reaching the palette.
bool dialog_open(const Session& app) { return app.confirm_dialog || app.user_input_dialog || app.tool_detail; }

}  // namespace

kelvo_base::Task<void> Session::show_palette(std::optional<std::string> source) {
  if (dialog_open(*this)) co_return;
  auto opening = open_palette(std::move(source));
  co_await std::move(opening);
  // The desktop lists each model once, with the permissions' own names.
  group_native_options();
}

void Session::filter_palette(std::optional<std::string> source) {
  if (dialog_open(*this) || !palette_open || native_picker) return;
  palette_source_filter = std::move(source);
  palette_list_state.selected = 0;
  clamp_palette_selection();
}

kelvo_base::Task<void> Session::choose_palette_entry(std::string source, std::string entry) {
  if (dialog_open(*this) || !palette_open) co_return;
  std::optional<palette::PaletteAction> action;
  for (const palette::PaletteMatch& match : palette_matches()) {
    if (match.entry->source == source && match.entry->item.id == entry) {
      action = match.entry->action;
      break;
    }
  }
  if (!action) co_return;
  // A row named by the window is the choice itself: no efforts' page.
  auto accepting = carry_out_palette_action(std::move(*action), false);
  co_await std::move(accepting);
}

void Session::move_palette_choice(const std::optional<std::string>& page, bool down) {
  if (dialog_open(*this) || !take_palette_keys(*this, page)) return;
  palette::move_selection(*this, down ? 1 : -1);
}

kelvo_base::Task<void> Session::accept_palette_choice(std::optional<std::string> page) {
  if (dialog_open(*this) || !take_palette_keys(*this, page)) co_return;
  auto accepting = palette::accept_selection(*this);
  co_await std::move(accepting);
}

void Session::close_open_palette() {
  if (palette_open) close_palette();
}

std::optional<NativePalette> native_palette_view(const Session& app) {
  if (!app.palette_open) return std::nullopt;
  NativePalette view;
  view.query = app.palette_query;
  view.source = app.palette_source_filter;
  view.picker = app.native_picker;
  if (app.native_picker && (*app.native_picker == "models" || *app.native_picker == "effort")) {
    view.empty_text = app.model_list_loading  ? "Loading models..."
                      : app.model_list_failed ? "Could not load models. Reopen the picker to try again."
                      : *app.native_picker == "effort" ? "Model manages reasoning"
                                                       : "No matching entries";
  }
  const std::vector<palette::PaletteMatch> matches = app.palette_matches();
  for (const palette::PaletteMatch& match : matches) {
    const palette::PaletteEntry& entry = *match.entry;
    NativePaletteRow row;
    row.source = entry.source;
    row.id = entry.item.id;
    row.title = frame::display_safe(entry.item.title);
    if (entry.item.detail) row.detail = frame::display_safe(*entry.item.detail);
    row.source_title = entry.source_title;
    if (entry.item.icon) row.icon = kelvo_base::encode_utf8(*entry.item.icon);
    row.active = is_active(app, entry.action);
    view.rows.push_back(std::move(row));
  }
  for (const palette::PaletteEntry& entry : app.palette_entries) view.sources.emplace_back(entry.source, entry.source_title);
  std::sort(view.sources.begin(), view.sources.end());
  view.sources.erase(std::unique(view.sources.begin(), view.sources.end()), view.sources.end());
  if (app.palette_list_state.selected && *app.palette_list_state.selected < matches.size()) {
    view.selected = app.palette_list_state.selected;
  } else if (!matches.empty()) {
    view.selected = 0;
  }
  return view;
}

}  // namespace kelvo_tui::app
