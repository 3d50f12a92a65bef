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

namespace kelvo_desktop::views {

// An open edit's patch: the session's preview lines, or on request the
// full patch rebuilt from the call's arguments; either way "Copy patch"
// copies the full one.
Element patch_block(const conv::ToolCall& call, const std::shared_ptr<TranscriptState>& st,
                    const model::ChromeColors& c) {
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
                     .on_click([input = call.input](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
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
    col.child(kelvo_ui::div().id(kelvo_ui::ElementId("patch/" + call.id)).text_color(ui_color(c.text)).child(
        mono(tool_rows::patch::full_patch(call.input))));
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

std::shared_ptr<const std::vector<tool_rows::details::Section>> details_of(TranscriptState& st,
                                                                            const conv::ToolCall& call) {
  auto& slot = st.details[call.id];
  if (!slot.second || slot.first.input != call.input || slot.first.output != call.output ||
      slot.first.preview_lines.empty() != call.preview_lines.empty()) {
    slot = {call, std::make_shared<const std::vector<tool_rows::details::Section>>(tool_rows::details::sections(call))};
  }
  return slot.second;
}

std::vector<kelvo_ui::TextHighlight> highlights(const md::Block& b, const std::vector<md::StyleRun>& runs,
                                               const model::Rgba& accent) {
  std::vector<kelvo_ui::TextHighlight> out;
  for (const md::StyleRun& r : runs) {
    kelvo_ui::TextHighlight h;
    h.start = r.start;
    h.end = r.end;
    if (r.style.weight) h.weight = *r.style.weight >= 700 ? kelvo_ui::FontWeight::Bold : kelvo_ui::FontWeight::Semibold;
    if (r.style.background) h.background = ui_color(*r.style.background);
    h.italic = r.style.italic.value_or(false);
    h.strikethrough = r.style.strikethrough.has_value();
    for (const md::FontRun& f : b.fonts) h.monospace = h.monospace || (f.start <= r.start && r.end <= f.end);
    for (const md::Link& l : b.links) {
      if (l.start <= r.start && r.end <= l.end) {
        h.color = ui_color(accent);
        h.underline = true;
      }
    }
    if (h.weight || h.background || h.italic || h.strikethrough || h.monospace || h.color) out.push_back(h);
  }
  return out;
}

Element block_element(const md::Block& b, std::size_t message, std::size_t index, const model::ChromeColors& c,
                      std::size_t& segment, const SegmentText& make_text) {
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
  if (const auto* table = std::get_if<md::kind::Table>(&b.kind)) {
    body = kelvo_ui::div();
    body.id(kelvo_ui::ElementId("table-" + std::to_string(message), index))
        .flex_col()
        .w(kelvo_ui::full())
        .border(1)
        .border_color(ui_color(c.border))
        .rounded(6)
        .overflow_hidden();
    const std::size_t columns = md::selection::table_columns(*table);
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
      Element row = kelvo_ui::div();
      row.flex_row().w(kelvo_ui::full());
      kelvo_ui::TextStyle::Resolved cell_style = style;
      if (r == 0) {
        row.font_weight(kelvo_ui::FontWeight::Semibold).bg(ui_color(model::over(c.text, 0.05F, c.background)));
        cell_style.weight = kelvo_ui::FontWeight::Semibold;
      }
      // Short rows are padded with empty cells, each a segment of its own.
      for (std::size_t col = 0; col < columns; ++col) {
        static const md::Block kEmptyCell;
        const md::Block& cell = col < table->rows[r].size() ? table->rows[r][col] : kEmptyCell;
        row.child(kelvo_ui::div().flex_1().min_w(px(0)).px_pad(8).py_pad(4).child(
            make_text(segment++, cell, cell.text, cell_style, false)));
      }
      body.child(std::move(row));
    }
  } else if (std::holds_alternative<md::kind::Rule>(b.kind)) {
    body = kelvo_ui::div();
    body.w(kelvo_ui::full()).h(px(1)).bg(ui_color(c.border));
  } else if (std::holds_alternative<md::kind::Code>(b.kind)) {
    // The text the copy takes: one final line break less.
    std::string code = b.text;
    if (code.ends_with('\n')) code.pop_back();
    kelvo_ui::TextStyle::Resolved code_style = style;
    code_style.font_size = 12.5F;
    code_style.line_height = 18;
    body = kelvo_ui::div();
    body.id(kelvo_ui::ElementId("code-" + std::to_string(message), index))
        .w(kelvo_ui::full())
        .rounded(8)
        .px_pad(12)
        .py_pad(8)
        .text_size(12.5F)
        .line_height(18)
        .bg(ui_color(model::over(c.text, 0.065F, c.background)));
    body.child(make_text(segment++, b, std::move(code), code_style, true));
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
    framed.padding({0, 0, 0, 10.0F * static_cast<float>(b.quote_depth)})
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
