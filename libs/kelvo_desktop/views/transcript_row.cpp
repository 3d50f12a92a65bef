// One row of the transcript: a turn's progress group or a message with its
// bubble, markdown, tool rows and pictures; the selectable text and its copy.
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

namespace {

// Opens or closes a tool row or a raw section (by its key) and measures the
// rows again.
void toggle_open(TranscriptState& st, const std::string& key, bool open) {
  if (open) {
    st.open.erase(key);
  } else {
    st.open.insert(key);
  }
  st.list->remeasure_all();
}

}  // namespace

Element WorkspaceView::transcript_row(const model::Tab& tab, const model::SharedTabView& view,
                                      const std::shared_ptr<TranscriptState>& st, std::size_t row) {
  if (row >= st->history.rows.size()) return kelvo_ui::div();
  const model::ChromeColors& colors = colors_;
  if (const auto* group = std::get_if<conv::progress::ProgressRow>(&st->history.rows[row])) {
    const std::size_t key = group->last;
    const bool expanded = group->expanded;
    std::optional<std::uint64_t> secs;
    if (key < view->messages.size() && view->messages[key]->completion) secs = view->messages[key]->completion->elapsed_secs;
    const std::string action = conv::progress::action_text(expanded);
    auto toggle = [this, st, key] {
      st->list->set_follow_tail(false);
      selection_.clear();
      update_rows(*st,
                  with_parts(*st, conv::progress::project(st->messages, st->history.rows, 0, key), st->messages,
                             st->messages, 0, colors_.text),
                  st->messages, 0);
    };
    Element button = kelvo_ui::div();
    button.id(kelvo_ui::ElementId("turn-progress", key))
        .role(kelvo_ui::Role::Button)
        .aria_label(action)
        .aria_description(conv::progress::label(secs, expanded))
        .flex_row()
        .items_center()
        .rounded(8)
        .margin({px(0), px(0), px(0), px(6)})
        .px_pad(5)
        .h(px(26))
        .gap(4)
        .text_size(13)
        .text_color(ui_color(colors.muted))
        .cursor(kelvo_ui::Cursor::PointingHand)
        .hover(kelvo_ui::StyleRefinement{ui_color(model::over(colors.text, 0.065F, colors.background)), {}, {}, {}})
        .tooltip([action, colors] {
          return kelvo_ui::div().px_pad(8).py_pad(4).rounded(6).bg(ui_color(colors.background)).child(kelvo_ui::text(action));
        })
        .on_click([toggle](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          toggle();
          cx.window().refresh();
        })
        .child(kelvo_ui::text(conv::progress::label(secs, expanded)))
        .child(kelvo_ui::div().text_size(11).child(kelvo_ui::text(expanded ? "▾" : "▸")));
    keyboard_button(button, "turn-progress#" + std::to_string(key) + "@" + std::to_string(tab.id),
                    [toggle](kelvo_ui::Window&) { toggle(); }, true, Ring::Over);
    Element inner = kelvo_ui::div();
    // Its words in the text column (12 px in, the button's own 5 px of padding included).
    inner.w(kelvo_ui::full()).max_w(px(conv::kReadingWidth)).margin(centred()).flex_row().padding({0, 0, 0, 7}).child(
        std::move(button));
    return kelvo_ui::div().w(kelvo_ui::full()).padding({3, 30, 3, 30}).child(std::move(inner));
  }
  const conv::progress::MessageRow mrow = std::get<conv::progress::MessageRow>(st->history.rows[row]);
  const std::size_t ix = mrow.message;
  if (ix >= view->messages.size()) return kelvo_ui::div();
  // A part of a long reply: the first draws the header, the last the
  // pictures and detail; between parts the blocks' gap.
  const bool first_part = mrow.part == 0;
  const bool last_part = mrow.last_part();
  const conv::SharedMessage& shared = view->messages[ix];
  const conv::Message& m = *shared;
  const model::ChromeColors& c = colors_;
  const model::Rgba accent = accent_;
  const conv::RowLook look = conv::row_look(m);
  Element content = kelvo_ui::div();
  if (look.body == conv::Body::Tools) {
    // In the text column, as a reply's text is (12 px in).
    content.w(kelvo_ui::full()).flex_col().min_w(px(0)).text_size(13).padding({1, 12, 1, 12});
    const bool group = m.tool_calls.size() > 1;
    const std::string group_key = tool_rows::group_key(m.tool_calls);
    const bool group_open = group && st->open.contains(group_key);
    // The calls are seen, not copied: a call's arguments can run to megabytes.
    const std::string in_tab = "@" + std::to_string(tab.id);
    auto trigger = [this, st, &c, &in_tab](const std::string& key, const std::string& text, bool open,
                                           std::span<const conv::ToolCall> calls) {
      const auto suffix = tool_rows::suffix(calls);
      Element row = kelvo_ui::div();
      row.id(kelvo_ui::ElementId(key))
          .role(kelvo_ui::Role::Button)
          .aria_label(tool_rows::trigger_label(text, suffix))
          .w(kelvo_ui::full())
          .min_w(px(0))
          .h(px(24))
          .flex_row()
          .items_center()
          .gap(6)
          .rounded(6)
          .text_color(ui_color(c.muted))
          .cursor(kelvo_ui::Cursor::PointingHand)
          .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.selection, 0.4F, c.background)), ui_color(c.text), {}, {}})
          .on_click([st, key, open](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
            toggle_open(*st, key, open);
            cx.window().refresh();
          })
          // One line: the brackets wrapped into a column in 15 px.
          .child(kelvo_ui::div().w(px(15)).flex_none().whitespace_nowrap().text_size(open ? 13 : 9).child(
              kelvo_ui::text(open ? "\u25BE" : "</>")))
          .child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(text)));
      if (suffix) {
        row.child(kelvo_ui::div().flex_none().text_size(11).text_color(ui_color(suffix->failed ? kFailure : c.muted)).child(
            kelvo_ui::text(suffix->text)));
      }
      keyboard_button(row, key + in_tab, [st, key, open](kelvo_ui::Window&) { toggle_open(*st, key, open); }, true, Ring::Over);
      return row;
    };
    auto call_row = [&](const conv::ToolCall& call) {
      const std::string key = tool_rows::call_key(call);
      const bool open = st->open.contains(key);
      Element col = kelvo_ui::div();
      col.w(kelvo_ui::full()).min_w(px(0)).flex_col();
      col.child(trigger(key, tool_rows::summary::single(call, group), open, std::span(&call, 1)));
      if (open) {
        // The panel scrolls past its height: squeezed into it, its parts
        // were drawn over each other.
        constexpr float kPanelHeight = 240;
        CallDetails& details = details_of(*st, shared, call);
        const std::shared_ptr<kelvo_ui::ScrollHandle> scroll = details.scroll;
        Element panel = kelvo_ui::div();
        panel.id(kelvo_ui::ElementId("output/" + call.id))
            .margin({px(0), px(0), px(0), px(8)})
            .padding({4, 0, 4, 16})
            .border_color(ui_color(c.border))
            .max_h(px(kPanelHeight))
            .overflow_y_scroll(scroll)
            .style([](kelvo_ui::Style& s) {
              s.border.left = 1;
              s.overflow_x = kelvo_ui::Overflow::Hidden;
            })
            .text_size(12)
            .line_height(18)
            .text_color(ui_color(c.muted));
        panel.flex_col().gap(4);
        auto mono_text = [](std::string text) {
          kelvo_ui::TextHighlight mono;
          mono.end = text.size();
          mono.monospace = true;
          return kelvo_ui::styled_text(std::move(text), {mono});
        };
        // The pictures the call's message carries: caption, size once
        // known, and a control that opens each.
        for (std::size_t i = 0; i < m.images.size(); ++i) {
          const std::string& path = m.images[i];
          const std::string caption = images::caption(path, i);
          Element line = kelvo_ui::div();
          line.flex_row().items_center().gap(8).child(
              kelvo_ui::div().flex_1().min_w(px(0)).truncate().text_color(ui_color(c.text)).child(kelvo_ui::text(caption)));
          if (window_ && pictures_ && images::raster(path)) {
            const auto shown = pictures_->thumbnail(path, *window_);
            if (shown.image) {
              line.child(label(kelvo_ui::ElementId("result-size", i),
                               std::to_string(shown.full.width) + " \u00D7 " + std::to_string(shown.full.height))
                             .flex_none());
            }
          }
          Element open_result = small_control(kelvo_ui::ElementId("open-result", i), "Open \u2197", c);
          open_result.aria_label("Open " + caption).on_click(
              [this, path](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                if (pictures_) pictures::open(pictures_, path, cx.window());
              });
          keyboard_button(open_result, "open-result#" + std::to_string(i) + "/" + call.id + in_tab,
                          [this, path](kelvo_ui::Window& w) {
                            if (pictures_) pictures::open(pictures_, path, w);
                          }, true, Ring::Over);
          line.child(std::move(open_result));
          panel.child(std::move(line));
        }
        if (!call.preview_lines.empty()) panel.child(patch_block(shared, call, st, c));
        const auto sections = details.sections;
        for (const tool_rows::details::Section& section : *sections) {
          const std::string raw_key = tool_rows::details::raw_key(section.name, call.id);
          const bool raw_open = st->open.contains(raw_key);
          // The pictures stand for a picture call's output: no field list.
          const bool pictured = section.name == "output" && !m.images.empty();
          if (section.structured && !raw_open && !pictured) {
            Element fields = kelvo_ui::div();
            fields.flex_col().gap(4);
            for (const auto& [key, value] : section.fields) {
              fields.child(kelvo_ui::div()
                               .flex_row()
                               .gap(12)
                               .child(kelvo_ui::div().flex_none().max_w(kelvo_ui::relative(0.35F)).truncate().child(
                                   kelvo_ui::text(key)))
                               .child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().text_color(ui_color(c.text)).child(
                                   kelvo_ui::text(value))));
            }
            if (section.more) fields.child(kelvo_ui::text(*section.more));
            if (section.array_line) fields.child(kelvo_ui::div().text_color(ui_color(c.text)).child(kelvo_ui::text(*section.array_line)));
            panel.child(std::move(fields));
          }
          auto control = [&c](kelvo_ui::ElementId id, std::string text) {
            return small_control(std::move(id), std::move(text), c);
          };
          Element controls = kelvo_ui::div();
          controls.flex_row().items_center().gap(8);
          if (section.structured) {
            // A picture call's output toggle always reads "Show": its open
            // state shows the raw text in place of the pictures' fields.
            const char* verb = raw_open && !pictured ? "Hide raw " : "Show raw ";
            Element raw_toggle = control(kelvo_ui::ElementId(raw_key), verb + section.name);
            raw_toggle.on_click([st, raw_key, raw_open](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
              toggle_open(*st, raw_key, raw_open);
              cx.window().refresh();
            });
            keyboard_button(raw_toggle, raw_key + in_tab,
                            [st, raw_key, raw_open](kelvo_ui::Window&) { toggle_open(*st, raw_key, raw_open); }, true, Ring::Over);
            controls.child(std::move(raw_toggle));
          }
          // Read from the record when pressed: a copy made every frame was
          // the call's size again.
          auto copy = [shared, text = section.text](kelvo_ui::Window& w) {
            if (auto* clip = w.clipboard()) clip->write(kelvo_ui::ClipboardItem::from_text(std::string(text)));
          };
          Element copy_button = control(kelvo_ui::ElementId("copy-" + section.name + "/" + call.id), "Copy " + section.name);
          copy_button.on_click([copy](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) { copy(cx.window()); });
          keyboard_button(copy_button, "copy-" + section.name + "/" + call.id + in_tab, copy, true, Ring::Over);
          controls.child(std::move(copy_button));
          panel.child(std::move(controls));
          if (!section.structured || raw_open) {
            // Its text leaf is what assistive technology reads: no copy of a
            // long output in an accessible name.
            Element raw = kelvo_ui::div();
            raw.id(kelvo_ui::ElementId(section.name + "/" + call.id))
                .text_color(ui_color(section.name == "input" ? c.text : c.muted))
                .child(mono_text(section.raw));
            panel.child(std::move(raw));
            if (section.cut_line) panel.child(kelvo_ui::text(*section.cut_line));
          }
        }
        if (call.is_command) {
          // The session's own view of a command: its whole output, live.
          const std::uint64_t tab_id = tab.id;
          auto inspect = [this, tab_id, id = call.id](kelvo_ui::Window&) {
            ws_.send_to(tab_id, model::tab_input::OpenToolDetail{id});
          };
          Element inspect_button = small_control(kelvo_ui::ElementId("inspect/" + call.id), "Inspect command \u2197", c);
          inspect_button.aria_label("Inspect command")
              .self_align(kelvo_ui::Align::Start)
              .on_click([this, inspect](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                inspect(cx.window());
                finish(cx.window());
              });
          keyboard_button(inspect_button, "inspect/" + call.id + in_tab, inspect, true, Ring::Over);
          panel.child(std::move(inspect_button));
        } else if (call.input.empty() && call.output.empty() && call.preview_lines.empty() && m.images.empty()) {
          panel.child(kelvo_ui::text("No output"));
        }
        col.child(kelvo_ui::div().flex_col().child(std::move(panel)).child(
            small_scrollbar(kelvo_ui::ElementId("output-scrollbar/" + call.id), scroll, c.muted, kPanelHeight)));
      }
      return col;
    };
    if (!group) {
      content.child(call_row(m.tool_calls.front()));
    } else {
      content.child(trigger(group_key, tool_rows::summary::group(m.tool_calls), group_open, m.tool_calls));
      if (group_open) {
        // The list scrolls past its height: squeezed into it, its rows were
        // drawn over each other.
        constexpr float kListHeight = 300;
        const std::shared_ptr<kelvo_ui::ScrollHandle> scroll = st->group_scroll(group_key);
        Element list = kelvo_ui::div();
        list.id(kelvo_ui::ElementId("activity-list", ix))
            .flex_col()
            .max_h(px(kListHeight))
            .overflow_y_scroll(scroll)
            .padding({0, 0, 0, 16})
            .style([](kelvo_ui::Style& s) {
              s.border.left = 1;
              s.overflow_x = kelvo_ui::Overflow::Hidden;
            })
            .border_color(ui_color(c.border));
        for (const conv::ToolCall& call : m.tool_calls) list.child(call_row(call));
        content.child(kelvo_ui::div().flex_col().child(std::move(list)).child(
            small_scrollbar(kelvo_ui::ElementId("activity-scrollbar", ix), scroll, c.muted, kListHeight)));
      }
    }
  } else {
    content.flex_none()
        .flex_col()
        .gap(3)
        .text_size(13.5F)
        .line_height(19)
        .text_color(ui_color(m.role == "Error" ? kFailure : kBodyText))
        .rounded(8)
        .min_w(px(0));
    if (look.user) {
      content.px_pad(16).py_pad(10).rounded(14).bg(ui_color(c.selection)).text_color(ui_color(c.selection_text)).max_w(
          kelvo_ui::relative(0.85F));
    } else {
      content.w(kelvo_ui::full()).padding({first_part ? 3.0F : 8.0F, 12, last_part ? 3.0F : 0.0F, 12});
    }
    if (look.header && first_part) {
      content.child(kelvo_ui::div()
                        .text_size(11)
                        .line_height(16)
                        .font_weight(kelvo_ui::FontWeight::Semibold)
                        .text_color(ui_color(c.muted))
                        .child(kelvo_ui::text(m.role.str())));
    }
    if (look.body == conv::Body::Markdown) {
      const ParsedMessage& parsed = parsed_of(*st, shared, accent);
      const auto blocks = parsed.blocks;
      // The row's blocks: all of them, or its part's.
      md::parts::Part range{0, blocks->size(), 0};
      if (mrow.parts == parsed.parts.size() && mrow.part < parsed.parts.size()) range = parsed.parts[mrow.part];
      Element md_col = kelvo_ui::div();
      md_col.id(first_part ? kelvo_ui::ElementId("markdown", ix)
                           : kelvo_ui::ElementId("markdown-" + std::to_string(ix), mrow.part))
          .flex_col()
          .gap(8)
          .w(kelvo_ui::full())
          .min_w(px(0));
      const std::uint64_t tab_id = tab.id;
      const SegmentText make_text = [this, tab_id, ix, accent, blocks](std::size_t segment, const md::Block& styles,
                                                                       const std::string& text,
                                                                       const kelvo_ui::TextStyle::Resolved& style,
                                                                       bool monospace) {
        // As wide as its block, so that a drag past the end of a line still
        // lands in the text.
        Element e = selectable_segment(tab_id, ix, segment, styles, text, style, monospace, accent, blocks);
        e.w(kelvo_ui::full());
        return e;
      };
      std::size_t segment = range.first_segment;
      for (std::size_t b = range.first_block; b < range.end_block; ++b) {
        // An "a2ui" block of the assistant is a live surface; its row is
        // measured again when the surface changes.
        auto remeasure = [weak = std::weak_ptr<TranscriptState>(st), ix] {
          auto s = weak.lock();
          if (!s) return;
          for (std::size_t r = 0; r < s->history.rows.size(); ++r) {
            const auto* mr = std::get_if<conv::progress::MessageRow>(&s->history.rows[r]);
            if (mr && mr->message == ix) s->list->remeasure(r);
          }
        };
        if (auto surface = surfaces::code_block(*surfaces_, tab.id, *view, ix, b, (*blocks)[b], c, remeasure)) {
          // Drawn as a surface, the block still takes its segment numbers,
          // so a selection after it copies what it shows.
          segment += md::selection::segments((*blocks)[b]);
          md_col.child(std::move(*surface));
          continue;
        }
        st->composer_focus = focus_;
        if (!st->covered) st->covered = [this] { return overlay_takes_keys(); };
        md_col.child(block_element((*blocks)[b], ix, b, c, accent, *st, segment, make_text));
      }
      content.child(std::move(md_col));
    } else {
      kelvo_ui::TextStyle::Resolved plain;
      plain.font_size = 13.5F;
      plain.line_height = 19;
      static const md::Block kPlainBlock;
      content.child(kelvo_ui::div().id(kelvo_ui::ElementId("message", ix)).child(
          selectable_segment(tab.id, ix, 0, kPlainBlock, m.text, plain, false, accent)));
    }
    if (m.detail && last_part) {
      kelvo_ui::TextHighlight mono;
      mono.end = m.detail->size();
      mono.monospace = true;
      content.child(kelvo_ui::div()
                        .id(kelvo_ui::ElementId("detail", ix))
                        .role(kelvo_ui::Role::StaticText)
                        .aria_label(*m.detail)
                        .text_size(12)
                        .line_height(18)
                        .child(kelvo_ui::styled_text(*m.detail, {mono})));
    }
  }
  // The message's pictures (pasted, attached or made by a tool) as a grid.
  if (!m.images.empty() && window_ && pictures_ && last_part) {
    const float room = std::min(conv::kReadingWidth, ws_.window_width) - 84;
    // A tile that takes the focus scrolls into the transcript's viewport.
    auto reveal = [weak = std::weak_ptr<TranscriptState>(st), tab_id = tab.id](kelvo_ui::Bounds b, kelvo_ui::Window& w) {
      auto s = weak.lock();
      const auto viewport = w.bounds_of_id(kelvo_ui::ElementId("transcript-list", tab_id));
      if (!s || !viewport) return;
      const float top = viewport->origin.y;
      const float bottom = top + viewport->size.height;
      float delta = 0;
      if (b.origin.y < top) {
        delta = b.origin.y - top;
      } else if (b.origin.y + b.size.height > bottom) {
        delta = std::min(b.origin.y + b.size.height - bottom, b.origin.y - top);
      }
      if (delta == 0) return;
      s->list->scroll_by(delta);
      w.refresh();
    };
    content.child(pictures::gallery(pictures_, m.images, tab.id, ix, c, focus_, *window_, std::max(0.0F, room), reveal)
                      .max_w(kelvo_ui::full()));
  }
  Element inner = kelvo_ui::div();
  inner.w(kelvo_ui::full()).max_w(px(conv::kReadingWidth)).margin(centred()).flex_row().min_w(px(0));
  if (look.user) inner.justify(kelvo_ui::Justify::End);
  if (look.user && last_part && st->interrupted == ix) {
    // The prompt whose turn was cut off: its bubble, and under it the mark.
    const std::string mark(conv::kInterruptedMark);
    inner.child(kelvo_ui::div()
                    .flex_col()
                    .items(kelvo_ui::Align::End)
                    .gap(4)
                    .max_w(kelvo_ui::relative(0.85F))
                    .min_w(px(0))
                    .child(std::move(content.max_w(kelvo_ui::full())))
                    .child(kelvo_ui::div()
                               .id(kelvo_ui::ElementId("interrupted-mark", ix))
                               .role(kelvo_ui::Role::StaticText)
                               .aria_label(mark)
                               .text_size(11)
                               .line_height(16)
                               .text_color(ui_color(kFailure))
                               .child(kelvo_ui::text(mark))));
  } else {
    inner.child(std::move(content));
  }
  Element outer = kelvo_ui::div();
  outer.w(kelvo_ui::full()).px_pad(30);
  // With older history still above, the first row is not the start: no gap.
  const conv::RowPadding pad = conv::row_padding(look.user, row, view->has_older_history);
  outer.padding({pad.top, 30, pad.bottom, 30});
  (void)tab;
  outer.child(std::move(inner));
  return outer;
}

Element WorkspaceView::selectable_segment(std::uint64_t tab, std::size_t message, std::size_t segment,
                                          const md::Block& styles, const std::string& text,
                                          const kelvo_ui::TextStyle::Resolved& style, bool monospace,
                                          const model::Rgba& accent, std::shared_ptr<const void> owner) {
  const model::Rgba highlight{accent.r, accent.g, accent.b, accent.a * 0.35F};
  static const md::selection::Selection kNone;
  const md::selection::Selection& selection =
      tab == selection_tab_ && tab == ws_.active_tab ? selection_ : kNone;
  // The block's own runs are read where they are, not copied: a long reply
  // has one per line and this runs for every segment of every frame.
  // Its block's own text, most often: known without comparing a long reply.
  const bool block_text = &text == &styles.text;
  const bool own_text = block_text || text == styles.text;
  static const std::vector<md::StyleRun> kNoRuns;
  std::vector<md::StyleRun> plain_code;
  const std::vector<md::StyleRun>* base = &kNoRuns;
  if (monospace) {
    // Code keeps its syntax colours (runs over the text it was given).
    if (!styles.runs.empty() && own_text) {
      base = &styles.runs;
    } else {
      plain_code.push_back(md::StyleRun{0, text.size(), {}});
      base = &plain_code;
    }
  } else if (own_text) {
    base = &styles.runs;
  }
  // The selection is painted over the shaped text, not shaped with it: a
  // drag over a long reply lays nothing out again.
  const auto selected = md::selection::selected_range(selection, message, segment, text);
  const std::vector<md::StyleRun>& runs = *base;
  std::vector<kelvo_ui::TextHighlight> marks;
  if (monospace) {
    // The whole block is in the fixed-width font: the text between coloured
    // tokens (blanks, punctuation the highlighter leaves alone) too.
    std::size_t covered = 0;
    auto plain_up_to = [&marks, &covered](std::size_t end) {
      if (end <= covered) return;
      kelvo_ui::TextHighlight h;
      h.start = covered;
      h.end = end;
      h.monospace = true;
      marks.push_back(h);
      covered = end;
    };
    for (const md::StyleRun& r : runs) {
      plain_up_to(r.start);
      kelvo_ui::TextHighlight h;
      h.start = std::max(r.start, covered);
      h.end = r.end;
      if (h.end <= h.start) continue;
      h.monospace = true;
      if (r.style.color) h.color = ui_color(*r.style.color);
      if (r.style.background) h.background = ui_color(*r.style.background);
      marks.push_back(h);
      covered = h.end;
    }
    plain_up_to(text.size());
  } else {
    marks = highlights(styles, runs, accent);
  }
  // Hit tests shape the text again as it was laid out: at the bounds it got.
  // The handlers below each hold the shaper, so it holds the text and marks
  // shared: a long reply is copied once for them, not once per handler.
  auto where = std::make_shared<kelvo_ui::Bounds>();
  // The text is read in its block when the block's owner is held (a
  // streamed reply's paragraph is not copied once more per frame), else
  // from a copy of its own.
  struct Shaped {
    std::shared_ptr<const void> owner;
    std::string copy;
    std::string_view text;
    std::vector<kelvo_ui::TextHighlight> marks;
    kelvo_ui::TextStyle::Resolved style;
  };
  auto shaped_text = std::make_shared<Shaped>();
  if (owner && block_text) {
    shaped_text->owner = std::move(owner);
    shaped_text->text = styles.text;
  } else {
    shaped_text->copy = text;
    shaped_text->text = shaped_text->copy;
  }
  shaped_text->marks = marks;
  shaped_text->style = style;
  std::shared_ptr<const Shaped> held = std::move(shaped_text);
  Shaper shape = [where, held](kelvo_ui::Window& w) {
    // Unwrapped text (code) is shaped as drawn: on one line however wide.
    const std::optional<float> wrap = held->style.white_space == kelvo_ui::WhiteSpace::NoWrap
                                          ? std::nullopt
                                          : std::optional<float>(where->size.width);
    return w.text_system().shape(held->text, held->style, wrap, held->marks);
  };
  IndexAt index_at = [where, shape](kelvo_ui::Window& w, kelvo_ui::Point p) {
    const auto shaped = shape(w);
    const kelvo_ui::Point local{p.x - where->origin.x, p.y - where->origin.y};
    return std::min(shaped->closest_index_for_point(local), shaped->text.size());
  };
  const bool has_links = !monospace && !styles.links.empty() && own_text;
  Element e = kelvo_ui::styled_text(text, std::move(marks));
  if (selected) e.text_selection({selected->first, selected->second, ui_color(highlight)});
  if (has_links) add_links(e, tab, message, segment, styles.links, {where, shape, index_at});
  e.cursor(kelvo_ui::Cursor::IBeam)
      .on_bounds([where](kelvo_ui::Bounds b) { *where = b; })
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [this, tab, message, segment, index_at](const kelvo_ui::MouseDownEvent& ev,
                                                             kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       const bool extend = ev.modifiers.shift && selection_tab_ == tab;
                       selection_tab_ = tab;
                       selection_.press({message, segment, index_at(cx.window(), ev.position)}, extend);
                       cx.window().refresh();
                     })
      .on_mouse_move([this, tab, message, segment, index_at](const kelvo_ui::MouseMoveEvent& ev,
                                                             kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble || ev.pressed_button != kelvo_ui::MouseButton::Left) return;
        if (selection_tab_ != tab) return;
        if (selection_.drag({message, segment, index_at(cx.window(), ev.position)})) cx.window().refresh();
      });
  return e;
}

std::optional<std::string> WorkspaceView::copy_selection() const {
  if (selection_.empty() || selection_tab_ != ws_.active_tab) return std::nullopt;
  const model::Tab* tab = ws_.tab(ws_.active_tab);
  const auto found = transcripts_.find(ws_.active_tab);
  if (!tab || !tab->view || found == transcripts_.end() || !found->second) return std::nullopt;
  const TranscriptState& st = *found->second;
  std::set<std::size_t> shown;
  for (const auto& row : st.history.rows) {
    if (const auto* m = std::get_if<conv::progress::MessageRow>(&row)) shown.insert(m->message);
  }
  return md::selection::copy(selection_, tab->view->messages, [&](std::size_t i) { return shown.contains(i); },
                             colors_.text);
}

}  // namespace kelvo_desktop::views
