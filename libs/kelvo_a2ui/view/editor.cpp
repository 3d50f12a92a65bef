/*
 * Implements a text field that keeps its text, a selection made of anchor and head, and an
 * optional marked range for input method composition. Keys, mouse events and EditorInput change
 * this state through insert, select and delete_selection, and commit passes a finished value to
 * the edit callback. Each paint shapes the displayed text and stores the layout, which pointer
 * hits and vertical movement then read. Offsets in the state are bytes of the real text, while
 * layout offsets belong to the displayed text; display_index and index_at convert between the two.
 */
#include "kelvo_a2ui/view/editor.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_ui/clipboard.hpp"

namespace kelvo_a2ui::inputs::editor {

using kelvo_base::Json;
using kelvo_ui::Range;

namespace {

// Serves as the line height for shaping, the caret and the viewport, and as the fallback when a
// layout reports none.
constexpr float LINE = 19;
// Takes three bytes in UTF-8. display_text, display_index and index_at all count on that 3, so
// another character of a different length would need changes there.
constexpr std::string_view BULLET = "\u2022";

// Code points with their byte offsets.
struct Cp {
  std::size_t at;
  utf8proc_int32_t cp;
};

std::vector<Cp> code_points(std::string_view text) {
  std::vector<Cp> out;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // An invalid byte becomes a replacement character of length one. The loop thus always moves
    // forward, and the offsets still match the original bytes.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back({i, cp});
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Every grapheme cluster boundary of the text, 0 and the end included.
std::vector<std::size_t> boundaries(std::string_view text) {
  std::vector<std::size_t> out{0};
  auto cps = code_points(text);
  // The state carries over from pair to pair, which the rules for flags and joined emoji need. The
  // pairs must therefore be visited in order from the start of the text.
  utf8proc_int32_t state = 0;
  for (std::size_t k = 1; k < cps.size(); ++k) {
    if (utf8proc_grapheme_break_stateful(cps[k - 1].cp, cps[k].cp, &state)) out.push_back(cps[k].at);
  }
  // Empty text yields just 0, so the start and the end are not listed as two equal boundaries.
  if (!text.empty()) out.push_back(text.size());
  return out;
}

// Turns CR LF and a lone CR into one LF, and in a single-line field into a space. "a\r\nb" becomes
// "a\nb" or "a b".
std::string normalise(std::string_view text, bool multi_line) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      c = '\n';
    }
    if (c == '\n' && !multi_line) c = ' ';
    out.push_back(c);
  }
  return out;
}

// Clamps an offset to the text and moves it back to the start of a code point, so that no edit
// splits a character. In "é", offset 1 becomes 0.
std::size_t floor_char(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  while (offset > 0 && !kelvo_ui::is_char_boundary(text, offset)) --offset;
  return offset;
}

// Connects the window's text input to an Editor. The window side counts in UTF-16 units and the
// editor in bytes, so ranges are converted on the way in and out. It holds the window by reference
// and must not outlive it; every focused paint registers a new one.
class EditorInput final : public kelvo_ui::InputHandler {
 public:
  EditorInput(std::shared_ptr<Editor> editor, kelvo_ui::Window& window) : editor_(std::move(editor)), window_(window) {}

  std::optional<std::pair<std::string, Range>> text_for_range(Range range) override {
    Range bytes = kelvo_ui::utf16_to_bytes(editor_->text(), range);
    return std::pair{editor_->text().substr(bytes.start, bytes.length()), kelvo_ui::bytes_to_utf16(editor_->text(), bytes)};
  }
  std::optional<Range> selected_text_range() override {
    // The head may lie before the anchor after a backward selection, so the two are put in order
    // first.
    Range bytes{std::min(editor_->anchor(), editor_->head()), std::max(editor_->anchor(), editor_->head())};
    return kelvo_ui::bytes_to_utf16(editor_->text(), bytes);
  }
  std::optional<Range> marked_text_range() override {
    if (!editor_->marked()) return std::nullopt;
    return kelvo_ui::bytes_to_utf16(editor_->text(), *editor_->marked());
  }
  void unmark_text() override {
    if (!editor_->marked()) return;
    // The composed text is already part of the editor's text; committing removes the mark and
    // reports the value.
    editor_->commit(window_);
  }
  void replace_text_in_range(std::optional<Range> range, std::string_view text) override {
    if (editor_->disabled()) return;
    editor_->insert(range, text);
    editor_->commit(window_);
  }
  void replace_and_mark_text_in_range(std::optional<Range> range, std::string_view text,
                                      std::optional<Range> selected) override {
    if (editor_->disabled()) return;
    // Text still being composed is inserted and marked but not committed, so the edit callback
    // does not see half-finished input.
    auto [start, end] = editor_->insert(range, text);
    if (end > start) {
      editor_->set_marked(Range{start, end});
      if (selected) {
        std::string_view piece = std::string_view(editor_->text()).substr(start, end - start);
        // The selection is relative to the inserted piece, so it is converted within the piece and
        // then shifted. For "éa" inserted at byte 4, units 1 to 2 are bytes 2 to 3 of the piece
        // and 6 to 7 of the text.
        Range s = kelvo_ui::utf16_to_bytes(piece, *selected);
        editor_->select(start + s.start, false);
        editor_->select(start + s.end, true);
      }
    } else {
      // An empty piece means that the composition was deleted, so no marked range remains.
      editor_->set_marked(std::nullopt);
    }
    window_.refresh();
  }
  std::optional<kelvo_ui::Bounds> bounds_for_range(Range range, kelvo_ui::Bounds) override {
    const kelvo_ui::ShapedText* layout = editor_->layout();
    if (!layout) return std::nullopt;
    Range bytes = kelvo_ui::utf16_to_bytes(editor_->text(), range);
    auto a = layout->position_for_index(editor_->display_index(bytes.start));
    auto b = layout->position_for_index(editor_->display_index(bytes.end));
    if (!a) return std::nullopt;
    kelvo_ui::Point origin = editor_->text_bounds().origin;
    // A range that ends on another line, or has no width, is reported as 1 wide at its start.
    float width = std::max(1.0f, b && b->y == a->y ? b->x - a->x : 1.0f);
    return kelvo_ui::Bounds{{origin.x + a->x, origin.y + a->y}, {width, layout->line_height > 0 ? layout->line_height : LINE}};
  }
  std::optional<std::size_t> character_index_for_point(kelvo_ui::Point point) override {
    return kelvo_ui::byte_to_utf16(editor_->text(), editor_->index_at(point));
  }
  bool accepts_text_input() override { return !editor_->disabled(); }

 private:
  std::shared_ptr<Editor> editor_;
  kelvo_ui::Window& window_;
};

}  // namespace

// Finds the next cluster boundary after the offset, or the end of the text. The boundaries are
// recomputed from the start on each call, so the cost grows with the length of the text.
std::size_t next(std::string_view text, std::size_t offset) {
  for (std::size_t b : boundaries(text)) {
    if (b > offset) return b;
  }
  return text.size();
}

// Finds the last boundary strictly before the offset, or 0. An offset inside a cluster leads to
// the start of that cluster.
std::size_t previous(std::string_view text, std::size_t offset) {
  std::size_t best = 0;
  for (std::size_t b : boundaries(text)) {
    if (b >= offset) break;
    best = b;
  }
  return best;
}

Editor::Editor() { focus_.tab_stop(true); }

// Takes over new properties while keeping the caret where possible. The state is compared before
// and after: if the remembered value, the kind or the text changed, the caret goes to the end and
// a composition is dropped; otherwise the selection survives.
void Editor::refresh(std::string_view component_kind, const Json& props, const render::SurfaceTheme& theme, OnEdit on_edit) {
  Json before = state_.remembered;
  EditorKind kind = state_.kind;
  std::string text = state_.text;
  state_.refresh(component_kind, props);
  if (!(before == state_.remembered) || kind != state_.kind || text != state_.text) {
    anchor_ = head_ = state_.text.size();
    marked_.reset();
  }
  anchor_ = floor_char(state_.text, anchor_);
  head_ = floor_char(state_.text, head_);
  theme_ = theme;
  on_edit_ = std::move(on_edit);
  // Ends a drag at once, since a disabled field gets no mouse handlers that could end it.
  if (state_.disabled) selecting = false;
}

// Replaces the marked range if there is one, else the given range, else the selection, and returns
// the byte range of the new text. Typing "a" over bytes 1 to 3 of "hello" gives "halo" with the
// caret at 2. The caller decides whether to commit.
std::pair<std::size_t, std::size_t> Editor::insert(std::optional<Range> utf16, std::string_view text) {
  Range range;
  if (marked_) {
    range = *marked_;
    marked_.reset();
  } else if (utf16) {
    range = kelvo_ui::utf16_to_bytes(state_.text, *utf16);
  } else {
    range = {std::min(anchor_, head_), std::max(anchor_, head_)};
  }
  range.start = floor_char(state_.text, range.start);
  // The end is never placed before the start, which keeps the length passed to replace from
  // wrapping around.
  range.end = std::max(range.start, floor_char(state_.text, range.end));
  std::string piece = normalise(text, multi_line());
  state_.text.replace(range.start, range.length(), piece);
  anchor_ = head_ = range.start + piece.size();
  reveal = true;
  return {range.start, head_};
}

void Editor::commit(kelvo_ui::Window& window) {
  marked_.reset();
  // The state may yield no value, in which case the callback is skipped and the field is only
  // redrawn.
  if (auto value = state_.commit()) {
    if (on_edit_) on_edit_("value", *value, window);
  }
  window.refresh();
}

void Editor::type(std::string_view text, kelvo_ui::Window& window) {
  if (state_.disabled) return;
  insert(std::nullopt, text);
  commit(window);
}

void Editor::select(std::size_t offset, bool extend) {
  head_ = floor_char(state_.text, offset);
  // When extending, the anchor stays put and only the head moves, so the selection can grow,
  // shrink or turn round.
  if (!extend) anchor_ = head_;
  reveal = true;
}

void Editor::delete_selection(kelvo_ui::Window& window) {
  std::size_t lo = std::min(anchor_, head_), hi = std::max(anchor_, head_);
  if (lo == hi) return;
  state_.text.erase(lo, hi - lo);
  anchor_ = head_ = lo;
  commit(window);
}

// Returns true when the key was consumed, which makes the caller stop its propagation. The
// branches that return early leave the text and selection as they are.
bool Editor::key(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  if (marked_) return false;  // the input method has the keys
  const std::string& name = k.key;
  bool secondary = k.modifiers.control || k.modifiers.platform;
  bool shift = k.modifiers.shift;
  std::size_t lo = std::min(anchor_, head_), hi = std::max(anchor_, head_);
  auto copy = [&] {
    if (obscured() || lo == hi) return;
    if (kelvo_ui::Clipboard* c = window.clipboard()) c->write(kelvo_ui::ClipboardItem::from_text(state_.text.substr(lo, hi - lo)));
  };
  if (secondary && name == "a") {
    anchor_ = 0;
    head_ = state_.text.size();
  } else if (secondary && name == "c") {
    copy();
  } else if (secondary && name == "x") {
    // In an obscured field, cutting is consumed but neither copies nor deletes.
    if (obscured()) return true;
    copy();
    // A disabled field still allows the copy, and only the removal is skipped.
    if (!state_.disabled) delete_selection(window);
  } else if (secondary && name == "v") {
    if (kelvo_ui::Clipboard* c = window.clipboard()) {
      if (auto item = c->read()) type(item->text(), window);
    }
  } else if (secondary && (name == "left" || name == "right")) {
    select(name == "left" ? 0 : state_.text.size(), shift);
  } else if (name == "left" || name == "right") {
    // An arrow key without Shift collapses a selection to the edge on that side instead of moving
    // by a character.
    if (lo != hi && !shift) {
      select(name == "left" ? lo : hi, false);
    } else {
      select(name == "left" ? previous(state_.text, head_) : next(state_.text, head_), shift);
    }
  } else if (name == "home" || name == "end") {
    select(name == "home" ? 0 : state_.text.size(), shift);
  } else if (name == "up" || name == "down") {
    if (!layout_) return true;
    auto p = layout_->position_for_index(display_index(head_));
    if (!p) return true;
    float lh = layout_->line_height > 0 ? layout_->line_height : LINE;
    // The position is the top of the caret's line, so the target is the middle of the line above
    // or below. With a height of 19 that is 9.5 up or 28.5 down. The origin is added because
    // index_at subtracts it again.
    kelvo_ui::Point target{p->x, p->y + (name == "up" ? -0.5f : 1.5f) * lh};
    select(index_at(target + text_bounds_.origin), shift);
  } else if (name == "backspace" || name == "delete") {
    if (state_.disabled) return true;
    // Without a selection, one grapheme cluster is selected first and then deleted. At the edge of
    // the text anchor and head stay equal, and delete_selection returns without a commit.
    if (lo == hi) anchor_ = name == "backspace" ? previous(state_.text, head_) : next(state_.text, head_);
    delete_selection(window);
  } else if (name == "enter") {
    if (multi_line()) {
      type("\n", window);
    } else {
      window.focus_next();
    }
  } else if (name == "tab") {
    if (shift) {
      window.focus_prev();
    } else {
      window.focus_next();
    }
  } else if (name == "escape") {
    window.blur();
  } else {
    // Ordinary characters end up here and are left unconsumed; their text arrives through
    // EditorInput.
    return false;
  }
  window.refresh();
  return true;
}

// Builds the string that is drawn: the placeholder, one bullet per code point, or the text itself.
// The added space keeps the string from being empty, so there is always something to shape.
std::string Editor::display_text() const {
  std::string out;
  if (state_.text.empty()) {
    out = state_.placeholder;
  } else if (obscured()) {
    std::size_t n = kelvo_base::char_count(state_.text);
    out.reserve(n * 3 + 1);
    for (std::size_t i = 0; i < n; ++i) out.append(BULLET);
  } else {
    out = state_.text;
  }
  out.push_back(' ');
  return out;
}

// Maps an offset in the text to one in the displayed string. In an obscured field the end of "é1",
// byte 3, follows two characters and maps to 6. While the placeholder is shown, the answer is 0.
std::size_t Editor::display_index(std::size_t offset) const {
  if (state_.text.empty()) return 0;
  if (!obscured()) return offset;
  return 3 * kelvo_base::char_count(std::string_view(state_.text).substr(0, std::min(offset, state_.text.size())));
}

// Maps a window position to the nearest cluster boundary of the real text, using the layout stored
// by the last paint. Before the first paint it returns 0.
std::size_t Editor::index_at(kelvo_ui::Point position) const {
  if (!layout_) return 0;
  std::size_t i = layout_->closest_index_for_point(position - text_bounds_.origin);
  if (state_.text.empty()) return 0;
  if (obscured()) {
    // Three display bytes stand for one code point, so the hit is counted in characters and then
    // walked through the real text.
    std::size_t chars = i / 3;
    std::size_t at = 0;
    for (std::size_t n = 0; n < chars && at < state_.text.size(); ++n) {
      ++at;
      while (at < state_.text.size() && !kelvo_ui::is_char_boundary(state_.text, at)) ++at;
    }
    i = at;
  }
  i = floor_char(state_.text, i);
  // previous looks strictly before its argument, so passing i + 1 finds the last boundary at or
  // before i.
  std::size_t before = previous(state_.text, i + 1 > state_.text.size() ? state_.text.size() : i + 1);
  if (before == i || i == state_.text.size()) return i;
  std::size_t after = next(state_.text, i);
  // For a cluster over bytes 0 to 4 and a hit at 3, the distances are 3 and 1 and the result is 4.
  // A tie goes to the later boundary.
  return (i - before) < (after - i) ? before : after;
}

void Editor::mouse(kelvo_ui::Point position, int clicks, bool shift) {
  if (marked_) return;
  selecting = true;
  std::size_t at = index_at(position);
  // In an obscured field a double click selects everything, so the selection does not show where
  // words begin and end.
  if (clicks >= 3 || (clicks == 2 && obscured())) {
    anchor_ = 0;
    head_ = state_.text.size();
  } else if (clicks == 2) {
    // A run of letters and digits, or the one character under the pointer.
    auto word = [](unsigned char c) { return std::isalnum(c) || c >= 0x80 || c == '_'; };
    // A click past the last character examines the character before it, so a double click at the
    // end of a line of text still selects its last word.
    std::size_t probe = at == state_.text.size() && at > 0 ? previous(state_.text, at) : at;
    std::size_t lo = probe, hi = probe;
    if (probe < state_.text.size() && word(static_cast<unsigned char>(state_.text[probe]))) {
      while (lo > 0 && word(static_cast<unsigned char>(state_.text[lo - 1]))) --lo;
      while (hi < state_.text.size() && word(static_cast<unsigned char>(state_.text[hi]))) ++hi;
    } else {
      hi = next(state_.text, probe);
    }
    anchor_ = floor_char(state_.text, lo);
    head_ = floor_char(state_.text, hi);
  } else {
    select(at, shift);
  }
}

// The handlers capture the shared pointer and so keep the editor alive for as long as the element
// exists.
kelvo_ui::Element Editor::element(kelvo_ui::ElementId id, kelvo_ui::Window& window, const std::shared_ptr<Editor>& self) {
  using kelvo_ui::px;
  bool focused = !state_.disabled && focus_.is_focused(window);
  bool placeholder = state_.text.empty();
  kelvo_ui::Rgba border = render::rgba(state_.invalid ? theme_.danger : focused ? theme_.accent : theme_.border);
  std::string shown = display_text();
  std::vector<kelvo_ui::TextHighlight> highlights;
  if (!placeholder) {
    // While composing, the marked range is underlined and the selection is not highlighted.
    if (marked_) {
      kelvo_ui::TextHighlight h;
      h.start = display_index(marked_->start);
      h.end = display_index(marked_->end);
      h.underline = true;
      h.color = render::rgba(theme_.accent);
      if (h.end > h.start) highlights.push_back(h);
    } else if (focused && anchor_ != head_) {
      kelvo_ui::TextHighlight h;
      h.start = display_index(std::min(anchor_, head_));
      h.end = display_index(std::max(anchor_, head_));
      h.background = render::tint(theme_.accent, 0.28f);
      highlights.push_back(h);
    }
  }
  kelvo_ui::Element text = kelvo_ui::styled_text(shown, highlights);
  if (!multi_line()) text.whitespace_nowrap();
  text.on_paint([self, shown, focused](kelvo_ui::Bounds bounds, kelvo_ui::Scene& scene, kelvo_ui::Window& w) {
    // Size, line height and wrapping must match those of the drawn text element, or the caret and
    // pointer hits would drift away from the glyphs.
    kelvo_ui::TextStyle::Resolved style;
    style.font_size = 13;
    style.line_height = LINE;
    if (!self->multi_line()) style.white_space = kelvo_ui::WhiteSpace::NoWrap;
    auto layout = w.text_system().shape(shown, style,
                                        self->multi_line() ? std::optional<float>(bounds.size.width) : std::nullopt);
    // The layout is stored even without focus, so that the click that focuses the field can
    // already be mapped to a character.
    self->set_layout(layout, bounds);
    if (!focused) return;
    w.set_input_handler(std::make_shared<EditorInput>(self, w), bounds);
    // The caret is drawn only when nothing is selected.
    if (self->anchor() != self->head()) return;
    auto at = layout->position_for_index(self->display_index(self->head()));
    if (!at) return;
    kelvo_ui::QuadPrimitive caret;
    caret.bounds = {{bounds.origin.x + at->x, bounds.origin.y + at->y}, {1.5f, LINE}};
    caret.background = render::rgba(self->theme_.accent);
    scene.push(caret);
    self->reveal = false;
  });
  kelvo_ui::Element viewport = kelvo_ui::div().id("viewport").flex_col().min_w(px(0)).w(kelvo_ui::full());
  if (multi_line()) {
    viewport.h(px(static_cast<float>(state_.rows) * LINE)).overflow_y_scroll(scroll_);
  } else {
    // No horizontal scroller in the element layer: a long line is clipped.
    viewport.h(px(LINE)).overflow_hidden();
  }
  viewport.child(std::move(text));

  kelvo_ui::Element box = kelvo_ui::div()
                              .id(std::move(id))
                              .role(kelvo_ui::Role::TextInput)
                              .aria_label(state_.accessible_name)
                              .flex_col()
                              .w(kelvo_ui::full())
                              .min_w(px(0))
                              .bg(render::rgba(theme_.background))
                              .border(1)
                              .border_color(border)
                              .rounded(8)
                              .padding(kelvo_ui::Edges{6, 9, 6, 9})
                              .text_size(13)
                              .line_height(LINE)
                              .text_color(render::rgba(placeholder ? theme_.muted : theme_.text))
                              .cursor(kelvo_ui::Cursor::IBeam)
                              .child(std::move(viewport));
  // A disabled field is returned without focus tracking or handlers, and so takes no input.
  if (state_.disabled) return box;
  box.track_focus(focus_)
      .on_key_down([self](const kelvo_ui::KeyDownEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        if (self->key(e.keystroke, cx.window())) {
          cx.stop_propagation();
          cx.prevent_default();
        }
      })
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [self](const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       self->focus().focus(cx.window());
                       self->mouse(e.position, e.click_count, e.modifiers.shift);
                       cx.stop_propagation();
                       cx.window().refresh();
                     })
      .on_mouse_move([self](const kelvo_ui::MouseMoveEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble || !self->selecting) return;
        // The button may have been released where this element got no mouse-up event. The first
        // move without the left button then ends the drag.
        if (e.pressed_button != kelvo_ui::MouseButton::Left) {
          self->selecting = false;
          return;
        }
        // Extends from the anchor that the mouse press set, so the pointer drags only the head.
        self->select(self->index_at(e.position), true);
        cx.window().refresh();
      })
      .on_mouse_up(kelvo_ui::MouseButton::Left,
                   [self](const kelvo_ui::MouseUpEvent&, kelvo_ui::DispatchPhase, kelvo_ui::EventContext&) {
                     self->selecting = false;
                   });
  return box;
}

}  // namespace kelvo_a2ui::inputs::editor
