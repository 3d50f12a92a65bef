// The palette's state in TuiApp: the current matches, the selection that
// stays inside them, the query, and the keys while the palette is open.
#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/frame/palette.hpp"
#include "kelvo_tui/app/palette/operations.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::KeyCode;
using Kind = KeyCode::Kind;
namespace pa = palette::palette_action;

// An unset optional matches no page, so callers need not check for one first.
bool on_page(const std::optional<std::string>& picker, std::string_view page) { return picker && *picker == page; }

// Whether the action is the option in effect, for a picker page's focus.
bool is_active_option(const Session& app, const palette::PaletteAction& action) {
  // Threads are compared by id with the focused thread; every other kind of action is left to
  // native_entry_active.
  if (const auto* open = std::get_if<pa::OpenThread>(&action)) return open->thread_id == app.focused_thread_id();
  return app.native_entry_active(action);
}

// The query without its last character (a whole UTF-8 character).
void pop_character(std::string& text) {
  // Without this return, size() - 1 would wrap round on an empty query.
  if (text.empty()) return;
  // Continuation bytes have the form 10xxxxxx, so the cut moves back to the lead byte. For "aé"
  // (61 C3 A9) it starts at 2, steps over A9 to C3 at 1, and the erase leaves "a".
  std::size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.erase(cut);
}

}  // namespace

// Worked out afresh on each call from the entries, the query and the filter. The selection is an
// index into this result, so after any of the three changes it must be refocused or clamped.
std::vector<palette::PaletteMatch> Session::palette_matches() const {
  if (on_page(native_picker, "effort")) return palette::unranked(palette_entries, palette_source_filter);
  // Threads and Pi's branch points keep their own order until a query ranks
  // them (the branch picker's clone entry first, then the saved prompts).
  const bool own_order = on_page(palette_source_filter, "threads") || on_page(palette_source_filter, "pi-branches");
  // The query is trimmed first, so one made only of blanks keeps the source's own order too.
  if (own_order && kelvo_base::trim(palette_query).empty()) {
    return palette::unranked(palette_entries, palette_source_filter);
  }
  return palette::search(palette_entries, palette_query, palette_source_filter);
}

// Puts the selection back on the first match after the query changes, since the old index may now
// name another row. On a picker page with an empty query it starts on the first option in effect,
// or on row 0 if none is.
void Session::focus_palette_query() {
  const std::vector<palette::PaletteMatch> matches = palette_matches();
  if (matches.empty()) {
    palette_list_state.select(std::nullopt);
    return;
  }
  std::size_t index = 0;
  if (native_picker && palette_query.empty()) {
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (is_active_option(*this, matches[i].entry->action)) {
        index = i;
        break;
      }
    }
  }
  palette_list_state.selected = index;
}

// Each line break or tab becomes one blank, so the query stays on one line; "a\r\nb" gives "a",
// two blanks and "b".
void Session::paste_palette_query(std::string_view text) {
  if (on_page(native_picker, "effort")) return;
  for (char c : text) palette_query += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  focus_palette_query();
}

void Session::move_palette_selection(std::int64_t delta) {
  const auto n = static_cast<std::int64_t>(palette_matches().size());
  if (n == 0) {
    palette_list_state.select(std::nullopt);
    return;
  }
  // The stored index may lie past a list that has shrunk, so it is first brought into range. With
  // 5 matches, row 0 and delta -1, the sum below is -1, adding 5 gives 4, and the last row is
  // selected.
  const auto base = static_cast<std::int64_t>(palette_list_state.selected.value_or(0) % static_cast<std::size_t>(n));
  // Euclidean remainder: up from the first row wraps to the last.
  const std::int64_t moved = ((base + delta % n) % n + n) % n;
  palette_list_state.selected = static_cast<std::size_t>(moved);
}

// Unlike focus_palette_query, this keeps the row if it still exists: selection 7 with 3 matches
// becomes 2, selection 1 stays 1.
void Session::clamp_palette_selection() {
  const std::size_t n = palette_matches().size();
  if (n == 0) {
    palette_list_state.select(std::nullopt);
    return;
  }
  palette_list_state.selected = std::min(palette_list_state.selected.value_or(0), n - 1);
}

// The query and the source filter are left as they are; open_palette sets both again.
void Session::close_palette() {
  palette_open = false;
  native_picker.reset();
  end_palette_theme_preview();
}

kelvo_base::Task<void> Session::open_palette(std::optional<std::string> source_filter) {
  palette_query.clear();
  provider_menu_open = false;
  palette_source_filter = std::move(source_filter);
  auto populating = populate_palette();
  co_await std::move(populating);
}

// Only DeleteBack and Type change the query; other edits leave it and the selection alone.
void Session::edit_palette_query(const kelvo_term::TextEdit& edit) {
  // The effort page lists a model's levels: there is nothing to filter.
  if (!on_page(native_picker, "effort")) {
    if (edit.kind == kelvo_term::TextEdit::Kind::DeleteBack) {
      pop_character(palette_query);
      focus_palette_query();
    } else if (edit.kind == kelvo_term::TextEdit::Kind::Type) {
      for (std::size_t pos = 0; pos < edit.text.size();) {
        const auto c = kelvo_base::decode_utf8(edit.text, pos);
        // Advancing by at least one byte keeps the loop from stalling on input that does not
        // decode; invalid sequences are skipped.
        pos += std::max<std::size_t>(1, c.length);
        if (c.valid) kelvo_base::append_utf8(palette_query, c.value);
      }
      focus_palette_query();
    }
  }
  // Runs after the selection has been refocused, so the preview follows the new row.
  if (features.palette_previews_highlighted_theme) sync_palette_theme_preview();
}

// Cases that return early leave the theme preview to the function they call; those that break
// reach the sync at the end.
kelvo_base::Task<void> Session::handle_palette_key(kelvo_term::KeyEvent key) {
  const bool control = (key.modifiers & kelvo_term::kControl) != 0;
  const auto is_ctrl = [&](char32_t c) { return control && key.code.kind == Kind::Char && key.code.ch == c; };
  switch (key.code.kind) {
    case Kind::Esc:
      close_palette();
      co_return;
    case Kind::Backspace:
      edit_palette_query(kelvo_term::TextEdit::of(kelvo_term::TextEdit::Kind::DeleteBack));
      co_return;
    case Kind::Enter: {
      auto accepting = palette::accept_selection(*this);
      co_await std::move(accepting);
      co_return;
    }
    case Kind::Up:
      palette::move_selection(*this, -1);
      co_return;
    case Kind::Down:
      palette::move_selection(*this, 1);
      co_return;
    case Kind::Tab:
      // A picker page keeps its filter, so Tab cycles sources only outside one. The new filter can
      // shorten the list, hence the clamp.
      if (!native_picker) {
        palette_source_filter = palette::cycle_source_filter(palette_source_filter, palette_entries);
        clamp_palette_selection();
      }
      break;
    case Kind::Char:
      if (is_ctrl(U'k') || is_ctrl(U'K')) {
        palette::move_selection(*this, -1);
        co_return;
      }
      if (is_ctrl(U'j') || is_ctrl(U'J')) {
        palette::move_selection(*this, 1);
        co_return;
      }
      // Other control combinations are not typed into the query.
      if (!control) {
        std::string typed;
        kelvo_base::append_utf8(typed, key.code.ch);
        edit_palette_query(kelvo_term::TextEdit::typed(std::move(typed)));
        co_return;
      }
      break;
    default:
      break;
  }
  if (features.palette_previews_highlighted_theme) sync_palette_theme_preview();
}

void palette::move_selection(Session& app, std::int64_t delta) {
  app.move_palette_selection(delta);
  if (app.features.palette_previews_highlighted_theme) app.sync_palette_theme_preview();
}

kelvo_base::Task<void> palette::accept_selection(Session& app) {
  const std::vector<PaletteMatch> matches = app.palette_matches();
  // With no selection stored, Enter takes the first match.
  const std::size_t index = app.palette_list_state.selected.value_or(0);
  if (index < matches.size()) {
    // The action is copied out of the entry, so the awaited task does not depend on the palette's
    // entries staying unchanged.
    PaletteAction action = matches[index].entry->action;
    auto accepting = app.accept_palette_action(std::move(action));
    co_await std::move(accepting);
    co_return;
  }
  // Reached when no match stands at the index, such as with an empty list; the models and effort
  // pages then stay open.
  if (!on_page(app.native_picker, "models") && !on_page(app.native_picker, "effort")) app.close_palette();
}

// True means the key was consumed. While the palette is open that holds for every key, even one
// that does nothing there.
kelvo_base::Task<bool> TuiApp::claim_palette_key(kelvo_term::KeyEvent key) {
  if (palette_open) {
    auto handling = handle_palette_key(key);
    co_await std::move(handling);
    co_return true;
  }
  if (!keymap.matches(keymap::Action::OpenPalette, key)) co_return false;
  auto opening = open_palette(std::nullopt);
  co_await std::move(opening);
  if (features.palette_groups_models) group_native_options();
  co_return true;
}

// Clamps again on each draw, because the entries may have changed since the last key. It uses the
// matches already at hand rather than clamp_palette_selection, which would compute them a second
// time.
void TuiApp::render_palette_overlay(kelvo_term::Buffer& buf, kelvo_term::Rect area) {
  const std::vector<palette::PaletteMatch> matches = palette_matches();
  if (matches.empty()) {
    palette_list_state.select(std::nullopt);
  } else {
    palette_list_state.selected = std::min(palette_list_state.selected.value_or(0), matches.size() - 1);
  }
  frame::render_palette(buf, area, matches, palette_query, palette_source_filter, palette_list_state, theme);
}

}  // namespace kelvo_tui::app
