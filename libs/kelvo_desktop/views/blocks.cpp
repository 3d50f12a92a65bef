// A message's markdown blocks and an open edit's patch as the transcript
// draws them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "kelvo_desktop/composer/composer.hpp"
#include "kelvo_desktop/conversation/progress.hpp"
#include "kelvo_desktop/conversation/mentions.hpp"
#include "kelvo_desktop/conversation/queue.hpp"
#include "kelvo_desktop/conversation/activity.hpp"
#include "kelvo_desktop/conversation/history.hpp"
#include "kelvo_desktop/conversation/rail.hpp"
#include "kelvo_desktop/conversation/rows.hpp"
#include "kelvo_desktop/conversation/scrollbar.hpp"
#include "kelvo_desktop/images/gallery.hpp"
#include "kelvo_desktop/images/thumbnails.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/parts.hpp"
#include "kelvo_desktop/markdown/selection.hpp"
#include "kelvo_desktop/tool_rows/details.hpp"
#include "kelvo_desktop/tool_rows/patch.hpp"
#include "kelvo_desktop/tool_rows/summary.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/panels.hpp"
#include "kelvo_desktop/views/pictures.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/syntax/syntax.hpp"

namespace kelvo_desktop::views {

// An open edit's patch: the session's preview lines, or on request the
// full patch rebuilt from the call's arguments; either way "Copy patch"
// copies the full one.
Element patch_block(const conv::SharedMessage& record, const conv::ToolCall& call,
                    const std::shared_ptr<TranscriptState>& st, const model::ChromeColors& c) {
  const std::string key = "full-patch/" + call.id;
  const bool full = st->open.contains(key);
  auto control = [&c](kelvo_ui::ElementId id, std::string text) {
    return small_control(std::move(id), std::move(text), c);
  };
  Element col = kelvo_ui::div();
  col.flex_col().gap(2);
  Element controls = kelvo_ui::div();
  controls.flex_row().items_center().gap(8);
  controls.child(control(kelvo_ui::ElementId(key), full ? "Show preview" : "Show full patch")
                     .on_click([st, key, full](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                       if (full) {
                         st->open.erase(key);
                       } else {
                         st->open.insert(key);
                       }
                       st->list->remeasure_all();
                       cx.window().refresh();
                     }));
  controls.child(control(kelvo_ui::ElementId("copy-patch/" + call.id), "Copy patch")
                     .on_click([record, input = std::string_view(call.input)](const kelvo_ui::ClickEvent&,
                                                                              kelvo_ui::EventContext& cx) {
                       if (auto* clip = cx.window().clipboard()) {
                         clip->write(kelvo_ui::ClipboardItem::from_text(tool_rows::patch::full_patch(input)));
                       }
                     }));
  col.child(std::move(controls));
  auto mono = [](std::string text) {
    kelvo_ui::TextHighlight h;
    h.end = text.size();
    h.monospace = true;
    return kelvo_ui::styled_text(std::move(text), {h});
  };
  if (full) {
    CallDetails& made = details_of(*st, record, call);
    if (!made.full_patch) made.full_patch = std::make_shared<const std::string>(tool_rows::patch::full_patch(call.input));
    col.child(kelvo_ui::div().id(kelvo_ui::ElementId("patch/" + call.id)).text_color(ui_color(c.text)).child(
        mono(*made.full_patch)));
    return col;
  }
  // The preview's lines come without their terminal colours: added and
  // removed lines are told by their marks.
  constexpr model::Rgba kLine{0xB3 / 255.0F, 0xBA / 255.0F, 0xC5 / 255.0F, 1};
  constexpr model::Rgba kAdded{0x7F / 255.0F, 0xC8 / 255.0F, 0x8A / 255.0F, 1};
  for (std::size_t n = 0; n < call.preview_lines.size(); ++n) {
    const std::string& line = call.preview_lines[n];
    const model::Rgba ink = line.starts_with('+') ? kAdded : line.starts_with("\u2212") ? kFailure : kLine;
    col.child(kelvo_ui::div().id(kelvo_ui::ElementId("diff-line", n)).text_color(ui_color(ink)).child(mono(line)));
  }
  return col;
}

CallDetails& details_of(TranscriptState& st, const conv::SharedMessage& record, const conv::ToolCall& call) {
  CallDetails& slot = st.details[call.id];
  if (slot.record == record && slot.call == &call) return slot;
  // A new record of the same call (the session rebuilt the message): the
  // details stand if its texts do, their views moved to the new record.
  const conv::ToolCall* was = slot.call;
  if (was && slot.sections && was->input == call.input && was->output == call.output &&
      was->preview_lines.empty() == call.preview_lines.empty()) {
    auto moved = std::make_shared<std::vector<tool_rows::details::Section>>(*slot.sections);
    for (auto& section : *moved) {
      section.text = section.name == "input" ? std::string_view(call.input) : std::string_view(call.output);
    }
    slot.sections = std::move(moved);
  } else {
    slot.sections = std::make_shared<const std::vector<tool_rows::details::Section>>(tool_rows::details::sections(call));
    slot.full_patch.reset();
  }
  slot.record = record;
  slot.call = &call;
  return slot;
}

namespace {

// Whether one of a block's fonts or links holds a run. The parser makes both
// in text order without overlaps, and the runs asked about come in order
// too, so a cursor walks each list once: a paragraph of many inline code
// spans or links costs runs + ranges, not their product. Ranges out of that
// order are searched in full, as a run before the cursor is looked up again.
template <typename Range>
class Cover {
 public:
  explicit Cover(const std::vector<Range>& ranges) : ranges_(ranges) {
    for (std::size_t i = 1; i < ranges_.size() && ordered_; ++i) {
      ordered_ = ranges_[i - 1].start <= ranges_[i].start && ranges_[i - 1].end <= ranges_[i].start;
    }
  }
  bool holds(std::size_t start, std::size_t end) {
    if (!ordered_ || end < start) {
      return std::any_of(ranges_.begin(), ranges_.end(),
                         [&](const Range& r) { return r.start <= start && end <= r.end; });
    }
    if (after_ > 0 && ranges_[after_ - 1].start > start) {
      after_ = static_cast<std::size_t>(
          std::upper_bound(ranges_.begin(), ranges_.end(), start,
                           [](std::size_t at, const Range& r) { return at < r.start; }) -
          ranges_.begin());
    }
    while (after_ < ranges_.size() && ranges_[after_].start <= start) ++after_;
    // Only the last range starting at or before the run can hold it: an
    // earlier one ends where the next begins.
    return after_ > 0 && end <= ranges_[after_ - 1].end;
  }

 private:
  const std::vector<Range>& ranges_;
  bool ordered_ = true;
  std::size_t after_ = 0;  // the ranges starting at or before the last run asked about
};

}  // namespace

std::vector<kelvo_ui::TextHighlight> highlights(const md::Block& b, const std::vector<md::StyleRun>& runs,
                                               const model::Rgba& accent) {
  std::vector<kelvo_ui::TextHighlight> out;
  Cover<md::FontRun> fonts(b.fonts);
  Cover<md::Link> links(b.links);
  for (const md::StyleRun& r : runs) {
    kelvo_ui::TextHighlight h;
    h.start = r.start;
    h.end = r.end;
    if (r.style.weight) h.weight = *r.style.weight >= 700 ? kelvo_ui::FontWeight::Bold : kelvo_ui::FontWeight::Semibold;
    if (r.style.background) h.background = ui_color(*r.style.background);
    h.italic = r.style.italic.value_or(false);
    h.strikethrough = r.style.strikethrough.has_value();
    h.monospace = fonts.holds(r.start, r.end);
    // Underlined with dots, painted over the text (links.cpp).
    if (links.holds(r.start, r.end)) h.color = ui_color(accent);
    if (h.weight || h.background || h.italic || h.strikethrough || h.monospace || h.color) out.push_back(h);
  }
  return out;
}

std::vector<md::StyleRun> syntax_runs(std::string_view code, std::string_view language, const model::ChromeColors& c,
                                      const model::Rgba& accent) {
  if (language.empty() || code.size() > 65536) return {};
  const std::vector<kelvo_tui::syntax::SyntaxToken> tokens = kelvo_tui::syntax::fenced_code_tokens(code, language);
  if (tokens.empty()) return {};
  auto ink = [&c](std::uint32_t dark, std::uint32_t light) {
    return model::readable_ink(c.background, model::rgb_hex(dark), model::rgb_hex(light));
  };
  // A theme whose accent is its text colour would leave keywords unmarked.
  const model::Rgba keyword = accent != c.text ? model::readable_ink(c.background, accent, accent) : ink(0xC3A3FF, 0x7134AE);
  const model::Rgba string = ink(0xA9D8A5, 0x206038);
  const model::Rgba number = ink(0xE8BC8A, 0x965016);
  const model::Rgba comment = model::readable_ink(c.background, c.muted, c.muted);
  const model::Rgba function = ink(0x99C8F5, 0x195B96);
  std::vector<md::StyleRun> out;
  out.reserve(tokens.size());
  for (const kelvo_tui::syntax::SyntaxToken& t : tokens) {
    using Kind = kelvo_tui::syntax::SyntaxKind;
    md::StyleRun run{t.start, t.end, {}};
    switch (t.kind) {
      case Kind::Plain: run.style.color = c.text; break;
      case Kind::String: run.style.color = string; break;
      case Kind::Number: run.style.color = number; break;
      case Kind::Comment: run.style.color = comment; break;
      case Kind::Function:
      case Kind::Macro: run.style.color = function; break;
      default: run.style.color = keyword; break;
    }
    out.push_back(run);
  }
  return out;
}

std::vector<TableColumn> table_columns(const md::kind::Table& table) {
  const std::size_t n = md::selection::table_columns(table);
  std::vector<std::size_t> measure(n, 6);
  for (const auto& row : table.rows) {
    for (std::size_t i = 0; i < row.size() && i < n; ++i) {
      std::size_t chars = 0;
      const std::string& t = row[i].text;
      for (std::size_t at = 0; at < t.size() && chars < 32; ++chars) {
        at += std::max<std::size_t>(1, kelvo_base::decode_utf8(t, at).length);
      }
      measure[i] = std::max(measure[i], chars);
    }
  }
  std::vector<TableColumn> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float c = static_cast<float>(measure[i]);
    out.push_back({7.0F * std::min(c, 14.0F) + 22.0F, c, i < table.alignments.size() ? table.alignments[i] : md::Align::None});
  }
  return out;
}

namespace {

// A code block's keyboard stops: Tab and Down go to the window's next stop,
// Shift+Tab and Up to the one before, Escape gives the keys back to the
// composer; `own` takes its keys first (true when it used one). A press with
// the pointer leaves the focus where it was (the composer keeps it). While
// `covered` says a menu, switcher or prompt lies over it, it takes no key.
void keyboard_stop(Element& e, const kelvo_ui::FocusHandle& focus, const kelvo_ui::FocusHandle& back,
                   std::function<bool()> covered, const model::ChromeColors& c,
                   std::function<bool(const kelvo_ui::Keystroke&, kelvo_ui::Window&)> own) {
  e.track_focus(focus)
      .border(1)
      .border_color(kelvo_ui::kTransparent)
      .focus_visible(kelvo_ui::StyleRefinement{{}, ui_color(c.text), {}, {}})
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase, kelvo_ui::EventContext& cx) {
                       cx.prevent_default();
                     })
      .on_key_down([back, covered = std::move(covered), own = std::move(own)](
                       const kelvo_ui::KeyDownEvent& ev, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble || (covered && covered())) return;
        const kelvo_ui::Keystroke& k = ev.keystroke;
        const kelvo_ui::Modifiers& m = k.modifiers;
        if (m.control || m.alt || m.platform) return;
        if (own(k, cx.window())) {
          cx.stop_propagation();
          return;
        }
        if (k.key == "tab" || ((k.key == "up" || k.key == "down") && !m.shift)) {
          if ((k.key == "tab" && m.shift) || k.key == "up") {
            cx.window().focus_prev();
          } else {
            cx.window().focus_next();
          }
          cx.stop_propagation();
        } else if (k.key == "escape" && !m.shift) {
          back.focus(cx.window());
          cx.window().refresh();
          cx.stop_propagation();
        }
      });
}

bool plain(const kelvo_ui::Keystroke& k) { return !k.modifiers.shift && !k.modifiers.function; }

}  // namespace

Element block_element(const md::Block& b, std::size_t message, std::size_t index, const model::ChromeColors& c,
                      const model::Rgba& accent, TranscriptState& st, std::size_t& segment,
                      const SegmentText& make_text) {
  Element body;
  kelvo_ui::TextStyle::Resolved style;
  style.font_size = 13.5F;
  style.line_height = 19;
  // Segments in drawing order: the marker, then the block's text.
  const bool has_text = !std::holds_alternative<md::kind::Table>(b.kind) && !std::holds_alternative<md::kind::Rule>(b.kind);
  // A flag and a number, not an optional: GCC 12 at -O2 reports the optional
  // as maybe uninitialized.
  const bool marker_has_segment = has_text && b.marker.has_value();
  const std::size_t marker_segment = marker_has_segment ? segment++ : 0;
  const std::string where = std::to_string(message);
  if (const auto* table = std::get_if<md::kind::Table>(&b.kind)) {
    // The grid keeps its columns' widths; a narrow column scrolls the frame
    // sideways instead of wrapping every cell.
    const std::vector<TableColumn> columns = table_columns(*table);
    float grid_width = 0;
    for (const TableColumn& col : columns) grid_width += col.min_width;
    body = kelvo_ui::div();
    body.id(kelvo_ui::ElementId("table-" + where, index))
        .role(kelvo_ui::Role::Table)
        .aria_grid(table->rows.size(), columns.size())
        .flex_col()
        .w(kelvo_ui::full())
        .min_w(px(0))
        .border(1)
        .border_color(ui_color(c.border))
        .rounded(8)
        .overflow_x_scroll(st.sideways_of(message, index));
    Element grid = kelvo_ui::div();
    grid.id(kelvo_ui::ElementId("table-grid")).flex_col().flex_none().min_w(px(grid_width)).text_size(12.5F).line_height(18);
    kelvo_ui::TextStyle::Resolved cell_style = style;
    cell_style.font_size = 12.5F;
    cell_style.line_height = 18;
    const model::Rgba rule{c.border.r, c.border.g, c.border.b, c.border.a * 0.75F};
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
      Element row = kelvo_ui::div();
      row.id(kelvo_ui::ElementId("table-row", r)).role(kelvo_ui::Role::Row).flex_row().flex_none().w(kelvo_ui::full()).min_h(px(34));
      kelvo_ui::TextStyle::Resolved text_style = cell_style;
      if (r == 0) {
        row.font_weight(kelvo_ui::FontWeight::Semibold)
            .text_color(ui_color(c.text))
            .bg(ui_color(model::over(c.text, 0.035F, c.background)));
        text_style.weight = kelvo_ui::FontWeight::Semibold;
      } else {
        row.border_color(ui_color(rule)).style([](kelvo_ui::Style& s) { s.border.top = 1; });
      }
      // Short rows are padded with empty cells, each a segment of its own.
      for (std::size_t col = 0; col < columns.size(); ++col) {
        static const md::Block kEmptyCell;
        const md::Block& cell = col < table->rows[r].size() ? table->rows[r][col] : kEmptyCell;
        Element box = kelvo_ui::div();
        // Assistive technology reads the cell's text by its place; the
        // first row heads the columns.
        box.id(kelvo_ui::ElementId("table-cell", col))
            .role(r == 0 ? kelvo_ui::Role::ColumnHeader : kelvo_ui::Role::Cell)
            .aria_cell(r, col)
            .aria_label(cell.text)
            .flex_row()
            .min_w(px(0))
            .basis(px(columns[col].min_width))
            .grow(columns[col].weight)
            .shrink(0)
            .items(kelvo_ui::Align::Start)
            .padding({8, 11, 8, 11});
        if (columns[col].align == md::Align::Center) box.justify(kelvo_ui::Justify::Center);
        if (columns[col].align == md::Align::Right) box.justify(kelvo_ui::Justify::End);
        Element text = make_text(segment++, cell, cell.text, text_style, false);
        // As wide as its words, not as the cell, so that alignment shows.
        text.w(kelvo_ui::Length());
        box.child(kelvo_ui::div().min_w(px(0)).max_w(kelvo_ui::full()).child(std::move(text)));
        row.child(std::move(box));
      }
      grid.child(std::move(row));
    }
    body.child(std::move(grid));
  } else if (std::holds_alternative<md::kind::Rule>(b.kind)) {
    body = kelvo_ui::div();
    body.w(kelvo_ui::full()).h(px(1)).bg(ui_color(c.border));
  } else if (const auto* fence = std::get_if<md::kind::Code>(&b.kind)) {
    // Shown without its final line break; "Copy code" copies it as parsed.
    std::string code = b.text;
    if (code.ends_with('\n')) code.pop_back();
    kelvo_ui::TextStyle::Resolved code_style = style;
    code_style.font_size = 12;
    code_style.line_height = 18;
    code_style.color = ui_color(c.text);
    code_style.white_space = kelvo_ui::WhiteSpace::NoWrap;
    md::Block coloured;
    coloured.text = code;
    coloured.runs = syntax_runs(code, fence->language, c, accent);
    body = kelvo_ui::div();
    body.id(kelvo_ui::ElementId("code-" + where, index))
        .flex_col()
        .w(kelvo_ui::full())
        .min_w(px(0))
        .rounded(8)
        .bg(ui_color(c.background))
        .border(1)
        .border_color(ui_color(c.border))
        .overflow_hidden();
    Element header = kelvo_ui::div();
    header.flex_row()
        .items_center()
        .justify(kelvo_ui::Justify::SpaceBetween)
        .padding({4, 4, 4, 12})
        .text_size(11)
        .line_height(16)
        .text_color(ui_color(c.muted));
    header.child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(fence->language)));
    auto copy_text = [text = b.text](kelvo_ui::Window& w) {
      if (auto* clip = w.clipboard()) clip->write(kelvo_ui::ClipboardItem::from_text(text));
    };
    // Reached with the keys as well: Enter or Space copies.
    Element copy = small_control(kelvo_ui::ElementId("copy-code-" + where, index), "Copy code", c);
    copy.px_pad(5).on_click([copy_text](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) { copy_text(cx.window()); });
    keyboard_stop(copy, st.stop_of("copy", message, index), st.composer_focus, st.covered, c,
                  [copy_text](const kelvo_ui::Keystroke& k, kelvo_ui::Window& w) {
                    if ((k.key != "enter" && k.key != "space") || !plain(k)) return false;
                    copy_text(w);
                    return true;
                  });
    header.child(std::move(copy));
    body.child(std::move(header));
    Element lines = make_text(segment++, coloured, std::move(code), code_style, true);
    lines.w(kelvo_ui::Length());
    // The body is a keyboard stop of its own: Left and Right move a long line
    // sideways, Home and End to its start and end. Its 1 px ring comes out
    // of the padding, so the code sits where it would without one.
    const std::shared_ptr<kelvo_ui::ScrollHandle> sideways = st.sideways_of(message, index);
    Element code_body = kelvo_ui::div();
    code_body.id(kelvo_ui::ElementId("code-body-" + where, index))
        .role(kelvo_ui::Role::ScrollArea)
        .aria_label(fence->language.empty() ? "Code" : fence->language + " code")
        .flex_row()
        .w(kelvo_ui::full())
        .min_w(px(0))
        .rounded(7)
        .padding({2, 11, 9, 11})
        .overflow_x_scroll(sideways)
        .child(kelvo_ui::div()
                   .flex_none()
                   .text_size(12)
                   .line_height(18)
                   .text_color(ui_color(c.text))
                   .whitespace_nowrap()
                   .child(std::move(lines)));
    keyboard_stop(code_body, st.stop_of("body", message, index), st.composer_focus, st.covered, c,
                  [sideways](const kelvo_ui::Keystroke& k, kelvo_ui::Window& w) {
                    constexpr float kStep = 40;
                    if (!plain(k)) return false;
                    if (k.key == "left" || k.key == "right") {
                      sideways->scroll_by({k.key == "left" ? -kStep : kStep, 0});
                    } else if (k.key == "home" || k.key == "end") {
                      sideways->offset.x = k.key == "home" ? 0 : std::max(0.0F, sideways->max_offset.x);
                    } else {
                      return false;
                    }
                    w.refresh();
                    return true;
                  });
    body.child(std::move(code_body));
  } else {
    // Full width in the markdown column; beside a marker or a quote bar it
    // takes the rest of the row (below).
    body = kelvo_ui::div();
    body.min_w(px(0)).w(kelvo_ui::full());
    kelvo_ui::TextStyle::Resolved text_style = style;
    if (const auto* heading = std::get_if<md::kind::Heading>(&b.kind)) {
      body.font_weight(kelvo_ui::FontWeight::Semibold).text_size(heading->level <= 1 ? 18 : heading->level == 2 ? 16 : 14);
      text_style.weight = kelvo_ui::FontWeight::Semibold;
      text_style.font_size = heading->level <= 1 ? 18 : heading->level == 2 ? 16 : 14;
    }
    if (has_text) body.child(make_text(segment++, b, b.text, text_style, false));
  }
  if (b.marker_width <= 0 && b.quote_depth == 0) return body;
  Element framed = kelvo_ui::div();
  framed.flex_row().w(kelvo_ui::full()).min_w(px(0));
  if (b.quote_depth > 0) {
    // One bar however deep; the indent stops at four levels so that a quote
    // nested hundreds deep keeps its text inside the column.
    framed.padding({0, 0, 0, 10.0F * static_cast<float>(std::min<std::size_t>(b.quote_depth, 4))})
        .border_color(ui_color(c.border))
        .style([](kelvo_ui::Style& s) { s.border.left = 2; })
        .text_color(ui_color(c.muted));
  }
  if (b.marker_width > 0) {
    framed.child(kelvo_ui::div().w(px(b.indent)).flex_none());
    Element marker = kelvo_ui::div();
    marker.w(px(b.marker_width)).flex_none().text_color(ui_color(c.muted));
    if (marker_has_segment) {
      static const md::Block kMarkerBlock;
      marker.child(make_text(marker_segment, kMarkerBlock, *b.marker, style, false));
    } else {
      marker.child(kelvo_ui::text(b.marker.value_or("")));
    }
    framed.child(std::move(marker));
  }
  body.flex_1();
  framed.child(std::move(body));
  return framed;
}

}  // namespace kelvo_desktop::views
