#include "kelvo_tui/app/shortcuts.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_session/key_binding.hpp"
#include "kelvo_term/layout.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app::shortcuts {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr std::size_t kKeyColumn = 18;

// The keys the keymap binds to `action`, joined for display; the default
// table's text when nothing is bound (a binding list is never empty after
// loading, but a hand-built keymap may be).
std::string bound_keys(const keymap::Keymap& keymap, keymap::Action action, std::string_view fallback) {
  return kelvo_session::key_names(keymap.bindings(action), fallback);
}

Style key_style(const Theme& t) { return Style{}.with_fg(t.text).with_bg(t.dialog_key_bg).add(Modifier::Bold); }

}  // namespace

std::vector<ShortcutGroup> help_groups(const keymap::Keymap& keymap) {
  return help_groups(bound_keys(keymap, keymap::Action::CycleMode, kDefaultCycleModeKeys));
}

std::vector<ShortcutGroup> help_groups(std::string cycle_mode_keys) {
  return {
      {"Global",
       {{"?", "show shortcuts"},
        {"ctrl+p", "settings and menus"},
        {"ctrl+l", "toggle events"},
        {"left (empty input)", "agent overview; enter inspects, left/esc returns"},
        {std::move(cycle_mode_keys), "cycle mode"},
        {"esc", "interrupt or exit"},
        {"ctrl+c", "exit"}}},
      {"Composer",
       {{"enter", "send"},
        {"shift+enter", "newline"},
        {"ctrl+j", "newline"},
        {"/", "commands"},
        {"tab", "timeline"},
        {"paste/drag", "attach images"},
        {"!", "shell"}}},
      {"Running Turn",
       {{"enter", "steer"},
        {"tab", "queue message"},
        {"shift+enter", "newline"},
        {"ctrl+j", "newline"},
        {"paste/drag", "attach images"},
        {"esc", "interrupt"}}},
      {"Queue",
       {{"tab", "queue non-empty input during a run"}, {"up", "edit latest queued message when input is empty"}}},
      {"Timeline",
       {{"j/k or arrows", "navigate tools"},
        {"pgup/pgdn", "scroll"},
        {"enter", "expand selected tool"},
        {"click/wheel", "select and scroll tools"},
        {"esc", "return to composer"}}},
      {"Interactive Regions",
       {{"tab / shift+tab", "focus regions"},
        {"enter", "open or toggle focused region"},
        {"o", "open URL or file"},
        {"c", "copy selection"},
        {"p", "paste selection to composer"},
        {"a / r", "approve or reject hunk"},
        {"wheel / ctrl+wheel", "scroll or fast scroll"}}},
      {"Todos", {{"ctrl+t", "toggle todos"}}},
  };
}

std::string shortcut_hint(const Shortcut& shortcut) { return shortcut.key + " " + shortcut.description; }

std::vector<std::string> composer_hints(HintMode mode, bool has_todos) {
  std::vector<std::string> out;
  if (mode == HintMode::Running) {
    out.push_back(shortcut_hint({"tab", "queue"}));
  } else if (mode == HintMode::Timeline) {
    out.push_back(shortcut_hint({"j/k", "navigate"}));
    out.push_back(shortcut_hint({"enter", "expand"}));
  }
  out.emplace_back("? shortcuts");
  if (has_todos) out.push_back(shortcut_hint({"ctrl+t", "toggle todos"}));
  return out;
}

bool should_open_shortcuts_dialog(const kelvo_term::KeyEvent& key, bool composer_blank, bool timeline_unfocused) {
  return key.code.kind == kelvo_term::KeyCode::Kind::Char && key.code.ch == U'?' &&
         (key.modifiers == kelvo_term::kNone || key.modifiers == kelvo_term::kShift) && composer_blank &&
         timeline_unfocused;
}

std::string help_text(const keymap::Keymap& keymap) {
  return help_text(bound_keys(keymap, keymap::Action::CycleMode, kDefaultCycleModeKeys));
}

std::string help_text(std::string cycle_mode_keys) {
  std::string out;
  for (const ShortcutGroup& group : help_groups(std::move(cycle_mode_keys))) {
    if (!out.empty()) out += "\n\n";
    out += group.title;
    for (const Shortcut& row : group.shortcuts) out += "\n" + row.key + "    " + row.description;
  }
  return out;
}

Rect shortcuts_dialog_area(Rect area) {
  const auto fit = [](std::uint16_t size, std::uint16_t margin, std::uint16_t largest) -> std::uint16_t {
    if (size == 0) return 0;
    const std::uint16_t inside = size > margin ? static_cast<std::uint16_t>(size - margin) : 0;
    return std::max<std::uint16_t>(std::min(inside, largest), 1);
  };
  const std::uint16_t width = fit(area.width, 8, 86);
  const std::uint16_t height = fit(area.height, 4, 28);
  return Rect{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
              static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height};
}

void render_shortcuts_dialog(kelvo_term::Buffer& buf, Rect area, const Theme& t, const keymap::Keymap& keymap) {
  const Rect box = shortcuts_dialog_area(area).intersection(buf.area());
  if (box.empty()) return;
  // Nothing underneath may show through.
  for (std::uint16_t y = box.y; y < box.bottom(); ++y) {
    for (std::uint16_t x = box.x; x < box.right(); ++x) buf.at(x, y).reset();
  }

  Style border = Style{}.with_fg(t.dialog);
  Style inside = Style{}.with_fg(t.text);
  if (t.background) {
    border = border.with_bg(*t.background);
    inside = inside.with_bg(*t.background);
  }
  kelvo_term::Block block;
  block.borders(t.borders ? kelvo_term::borders::kAll : kelvo_term::borders::kNone)
      .border_type(t.border_shape)
      .border_style(border)
      .style(inside)
      .title(Line(Span(" shortcuts  [?] ", Style{}.with_fg(t.accent).add(Modifier::Bold))));
  block.render(box, buf);

  std::vector<Rect> parts;
  kelvo_term::Layout::vertical({kelvo_term::Constraint::min(1), kelvo_term::Constraint::length(1)})
      .split(block.inner(box), parts);
  if (parts.size() != 2) return;

  const Style muted = Style{}.with_fg(t.muted);
  std::vector<Line> body;
  for (const ShortcutGroup& group : help_groups(keymap)) {
    if (!body.empty()) body.emplace_back();
    body.emplace_back(Span(group.title, Style{}.with_fg(t.text).add(Modifier::Bold)));
    for (const Shortcut& row : group.shortcuts) {
      std::string key = "  " + frame::pad_cells(row.key, kKeyColumn);
      body.emplace_back(std::vector<Span>{Span(std::move(key), key_style(t)), Span(row.description, muted)});
    }
  }
  kelvo_term::Paragraph(kelvo_term::Text(std::move(body))).wrap({false}).render(parts[0], buf);

  const Line footer(std::vector<Span>{Span("Esc", key_style(t)), Span(" close   ", muted), Span("?", key_style(t)),
                                      Span(" close   ", muted), Span("Enter", key_style(t)), Span(" close", muted)});
  kelvo_term::Paragraph(kelvo_term::Text(footer)).render(parts[1], buf);
}

}  // namespace kelvo_tui::app::shortcuts
