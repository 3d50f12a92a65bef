// The pane area: the active project's pane tree laid out in the room under
// the tab bar, each pane holding its tab's conversation: the transcript as
// one virtual list that follows its end, the activity line and the composer
// with the session's draft, caret and any pending composition.
#include <algorithm>
#include <set>
#include <string>

#include "kelvo_desktop/composer/composer.hpp"
#include "kelvo_desktop/conversation/progress.hpp"
#include "kelvo_desktop/conversation/rows.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/tool_rows/summary.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace conv = kelvo_desktop::conversation;
namespace md = kelvo_desktop::markdown;

struct TranscriptState {
  std::shared_ptr<kelvo_ui::ListState> list = std::make_shared<kelvo_ui::ListState>(0, conv::kEstimatedRowHeight);
  std::string thread;
  std::vector<conv::SharedMessage> messages;  // as the list last took them
  std::vector<conv::progress::Row> rows;      // the list's items
  // Parsed markdown by message record; the record is held so that a reused
  // address never shows a stale parse.
  std::map<const conv::Message*, std::pair<conv::SharedMessage, std::shared_ptr<const std::vector<md::Block>>>> parsed;
  std::set<std::string> open;  // open disclosures
  bool resume_follow = false;  // the reader scrolled down since following stopped
  std::shared_ptr<kelvo_ui::ScrollHandle> draft_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
};

namespace {

constexpr model::Rgba kBodyText{0xE2 / 255.0F, 0xE3 / 255.0F, 0xE7 / 255.0F, 1};
constexpr model::Rgba kFailure{0xD9 / 255.0F, 0x6C / 255.0F, 0x78 / 255.0F, 1};

kelvo_ui::EdgesOf<kelvo_ui::Length> centred() {
  return {px(0), kelvo_ui::auto_length(), px(0), kelvo_ui::auto_length()};
}

Element label(kelvo_ui::ElementId id, std::string text) {
  Element e = kelvo_ui::div();
  e.id(std::move(id)).role(kelvo_ui::Role::StaticText).aria_label(text).child(kelvo_ui::text(std::move(text)));
  return e;
}

// The working status: bright while work runs, muted otherwise; cut to one
// line, the whole text in a tooltip when it is long.
Element status_label(kelvo_ui::ElementId id, const std::string& status, bool animated, const model::ChromeColors& c) {
  Element e = label(std::move(id), status);
  e.min_w(px(0)).max_w(kelvo_ui::full()).truncate().text_size(13).line_height(19).text_color(
      ui_color(animated ? c.text : c.muted));
  if (status.size() >= 33) {
    e.tooltip([status, c] {
      return kelvo_ui::div().px_pad(8).py_pad(4).rounded(6).bg(ui_color(c.background)).text_color(ui_color(c.text)).child(
          kelvo_ui::text(status));
    });
  }
  return e;
}

// Replaces the list's rows from the first that differs (or shows a changed
// message) on; the rows before it keep their measured heights.
void replace_rows(TranscriptState& st, std::vector<conv::progress::Row> rows, std::size_t first_changed_message) {
  std::size_t r = 0;
  const std::size_t common = std::min(st.rows.size(), rows.size());
  while (r < common && st.rows[r] == rows[r] && conv::progress::row_message(rows[r]) < first_changed_message) ++r;
  if (r < st.rows.size() || r < rows.size()) st.list->splice(r, st.rows.size() - r, rows.size() - r);
  st.rows = std::move(rows);
}

// Keeps the list in step with the snapshot: a new thread starts afresh at
// its end; otherwise only the rows from the first changed message on are
// replaced, so a streamed reply re-measures only itself.
void sync(TranscriptState& st, const model::TabView& v) {
  if (v.thread_id != st.thread) {
    st.thread = v.thread_id;
    st.messages.clear();
    st.rows.clear();
    st.parsed.clear();
    st.open.clear();
    st.list->reset(0);
    st.list->set_follow_tail(true);
  }
  const std::size_t first = conv::first_changed(st.messages, v.messages);
  if (first < st.messages.size() || first < v.messages.size() || st.rows.empty() != v.messages.empty()) {
    replace_rows(st, conv::progress::project(v.messages, st.rows), first);
  }
  st.messages = v.messages;
  for (auto it = st.parsed.begin(); it != st.parsed.end();) {
    const bool live = std::any_of(v.messages.begin(), v.messages.end(),
                                  [&](const conv::SharedMessage& m) { return m.get() == it->first; });
    it = live ? std::next(it) : st.parsed.erase(it);
  }
}

std::vector<kelvo_ui::TextHighlight> highlights(const md::Block& b, const model::Rgba& accent) {
  std::vector<kelvo_ui::TextHighlight> out;
  for (const md::StyleRun& r : b.runs) {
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
                      const model::Rgba& accent) {
  Element body;
  if (const auto* table = std::get_if<md::kind::Table>(&b.kind)) {
    body = kelvo_ui::div();
    body.id(kelvo_ui::ElementId("table-" + std::to_string(message), index))
        .flex_col()
        .w(kelvo_ui::full())
        .border(1)
        .border_color(ui_color(c.border))
        .rounded(6)
        .overflow_hidden();
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
      Element row = kelvo_ui::div();
      row.flex_row().w(kelvo_ui::full());
      if (r == 0) row.font_weight(kelvo_ui::FontWeight::Semibold).bg(ui_color(model::over(c.text, 0.05F, c.background)));
      for (const md::Block& cell : table->rows[r]) {
        row.child(kelvo_ui::div().flex_1().min_w(px(0)).px_pad(8).py_pad(4).child(
            kelvo_ui::styled_text(cell.text, highlights(cell, accent))));
      }
      body.child(std::move(row));
    }
  } else if (std::holds_alternative<md::kind::Rule>(b.kind)) {
    body = kelvo_ui::div();
    body.w(kelvo_ui::full()).h(px(1)).bg(ui_color(c.border));
  } else if (std::holds_alternative<md::kind::Code>(b.kind)) {
    std::string code = b.text;
    while (code.ends_with('\n')) code.pop_back();
    kelvo_ui::TextHighlight mono;
    mono.end = code.size();
    mono.monospace = true;
    body = kelvo_ui::div();
    body.id(kelvo_ui::ElementId("code-" + std::to_string(message), index))
        .w(kelvo_ui::full())
        .rounded(8)
        .px_pad(12)
        .py_pad(8)
        .text_size(12.5F)
        .line_height(18)
        .bg(ui_color(model::over(c.text, 0.065F, c.background)))
        .child(kelvo_ui::styled_text(std::move(code), {mono}));
  } else {
    body = kelvo_ui::div();
    body.min_w(px(0)).flex_1();
    if (const auto* heading = std::get_if<md::kind::Heading>(&b.kind)) {
      body.font_weight(kelvo_ui::FontWeight::Semibold).text_size(heading->level <= 1 ? 18 : heading->level == 2 ? 16 : 14);
    }
    body.child(kelvo_ui::styled_text(b.text, highlights(b, accent)));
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
    framed.child(kelvo_ui::div().w(px(b.marker_width)).flex_none().text_color(ui_color(c.muted)).child(
        kelvo_ui::text(b.marker.value_or(""))));
  }
  framed.child(std::move(body));
  return framed;
}

}  // namespace

Element WorkspaceView::transcript_row(const model::Tab& tab, const model::SharedTabView& view,
                                      const std::shared_ptr<TranscriptState>& st, std::size_t row) {
  if (row >= st->rows.size()) return kelvo_ui::div();
  const model::ChromeColors& colors = colors_;
  if (const auto* group = std::get_if<conv::progress::ProgressRow>(&st->rows[row])) {
    const std::size_t key = group->last;
    const bool expanded = group->expanded;
    std::optional<std::uint64_t> secs;
    if (key < view->messages.size() && view->messages[key]->completion) secs = view->messages[key]->completion->elapsed_secs;
    const std::string action = conv::progress::action_text(expanded);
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
        .on_click([st, key](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          st->list->set_follow_tail(false);
          replace_rows(*st, conv::progress::project(st->messages, st->rows, 0, key), st->messages.size());
          cx.window().refresh();
        })
        .child(kelvo_ui::text(conv::progress::label(secs, expanded)))
        .child(kelvo_ui::div().text_size(11).child(kelvo_ui::text(expanded ? "▾" : "▸")));
    Element inner = kelvo_ui::div();
    inner.w(kelvo_ui::full()).max_w(px(conv::kReadingWidth)).margin(centred()).flex_row().child(std::move(button));
    return kelvo_ui::div().w(kelvo_ui::full()).padding({3, 30, 3, 30}).child(std::move(inner));
  }
  const std::size_t ix = std::get<conv::progress::MessageRow>(st->rows[row]).message;
  if (ix >= view->messages.size()) return kelvo_ui::div();
  const conv::SharedMessage& shared = view->messages[ix];
  const conv::Message& m = *shared;
  const model::ChromeColors& c = colors_;
  const model::Rgba accent = c.text;
  const conv::RowLook look = conv::row_look(m);
  Element content = kelvo_ui::div();
  if (look.body == conv::Body::Tools) {
    content.w(kelvo_ui::full()).flex_col().min_w(px(0)).text_size(13).py_pad(1);
    const bool group = m.tool_calls.size() > 1;
    const std::string group_key = tool_rows::group_key(m.tool_calls);
    const bool group_open = group && st->open.contains(group_key);
    auto trigger = [this, st, &c](const std::string& key, const std::string& text, bool open,
                                  const std::vector<conv::ToolCall>& calls) {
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
          .on_click([this, st, key, open](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
            if (open) {
              st->open.erase(key);
            } else {
              st->open.insert(key);
            }
            st->list->remeasure_all();
            cx.window().refresh();
          })
          .child(kelvo_ui::div().w(px(15)).flex_none().child(kelvo_ui::text(open ? "\u25BE" : "</>")))
          .child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(text)));
      if (suffix) {
        row.child(kelvo_ui::div().flex_none().text_size(11).text_color(ui_color(suffix->failed ? kFailure : c.muted)).child(
            kelvo_ui::text(suffix->text)));
      }
      return row;
    };
    auto call_row = [&](const conv::ToolCall& call) {
      const std::string key = tool_rows::call_key(call);
      const bool open = st->open.contains(key);
      Element col = kelvo_ui::div();
      col.w(kelvo_ui::full()).min_w(px(0)).flex_col();
      col.child(trigger(key, tool_rows::summary::single(call, group), open, {call}));
      if (open) {
        Element panel = kelvo_ui::div();
        panel.id(kelvo_ui::ElementId("output/" + call.id))
            .margin({px(0), px(0), px(0), px(8)})
            .padding({4, 0, 4, 16})
            .style([](kelvo_ui::Style& s) { s.border.left = 1; })
            .border_color(ui_color(c.border))
            .max_h(px(240))
            .overflow_hidden()
            .text_size(12)
            .line_height(18)
            .text_color(ui_color(c.muted));
        const std::string shown = call.output.empty() ? call.input : call.output;
        kelvo_ui::TextHighlight mono;
        mono.end = shown.size();
        mono.monospace = true;
        if (!shown.empty()) panel.child(kelvo_ui::styled_text(shown, {mono}));
        if (shown.empty() && call.preview_lines.empty() && !call.is_command) panel.child(kelvo_ui::text("No output"));
        col.child(std::move(panel));
      }
      return col;
    };
    if (!group) {
      content.child(call_row(m.tool_calls.front()));
    } else {
      content.child(trigger(group_key, tool_rows::summary::group(m.tool_calls), group_open, m.tool_calls));
      if (group_open) {
        Element list = kelvo_ui::div();
        list.id(kelvo_ui::ElementId("activity-list", ix))
            .flex_col()
            .max_h(px(300))
            .overflow_hidden()
            .padding({0, 0, 0, 16})
            .style([](kelvo_ui::Style& s) { s.border.left = 1; })
            .border_color(ui_color(c.border));
        for (const conv::ToolCall& call : m.tool_calls) list.child(call_row(call));
        content.child(std::move(list));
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
      content.w(kelvo_ui::full()).px_pad(12).py_pad(3);
    }
    if (look.header) {
      content.child(kelvo_ui::div().text_size(11).line_height(16).font_weight(kelvo_ui::FontWeight::Semibold).text_color(
          ui_color(c.muted)).child(kelvo_ui::text(m.role)));
    }
    if (look.body == conv::Body::Markdown) {
      auto& slot = st->parsed[shared.get()];
      if (slot.first != shared) slot = {shared, std::make_shared<const std::vector<md::Block>>(md::parse(m.text, accent))};
      const auto blocks = slot.second;
      Element md_col = kelvo_ui::div();
      md_col.id(kelvo_ui::ElementId("markdown", ix)).flex_col().gap(8).w(kelvo_ui::full()).min_w(px(0));
      for (std::size_t b = 0; b < blocks->size(); ++b) md_col.child(block_element((*blocks)[b], ix, b, c, accent));
      content.child(std::move(md_col));
    } else {
      content.child(kelvo_ui::div().id(kelvo_ui::ElementId("message", ix)).child(kelvo_ui::text(m.text)));
    }
    if (m.detail) {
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
  Element inner = kelvo_ui::div();
  inner.w(kelvo_ui::full()).max_w(px(conv::kReadingWidth)).margin(centred()).flex_row().min_w(px(0));
  if (look.user) inner.justify(kelvo_ui::Justify::End);
  inner.child(std::move(content));
  Element outer = kelvo_ui::div();
  outer.w(kelvo_ui::full()).px_pad(30);
  const conv::RowPadding pad = conv::row_padding(look.user, row, false);
  outer.padding({pad.top, 30, pad.bottom, 30});
  (void)tab;
  outer.child(std::move(inner));
  return outer;
}

Element WorkspaceView::composer_field(const model::Tab& tab, const model::TabView& v, float height) {
  const model::ChromeColors& c = colors_;
  const bool live = tab.id == ws_.active_tab && !ws_.switcher_open && !v.picker_open && !v.panel;
  const composer::Document doc =
      composer::document(v.composer, v.composer_cursor, live ? composition_ : std::optional<std::string>());
  const composer::Shown shown = composer::shown(doc, live);
  std::vector<kelvo_ui::TextHighlight> marks;
  if (shown.underline) {
    kelvo_ui::TextHighlight h;
    h.start = shown.underline->start;
    h.end = shown.underline->end;
    h.underline = true;
    marks.push_back(h);
  }
  const float max_h = composer::max_height(height, v.queued, v.attachments.size());
  const bool compact = height < conv::kCompactHeight;
  Element block = kelvo_ui::div();
  block.id(kelvo_ui::ElementId("draft", tab.id))
      .text_size(13)
      .line_height(19)
      .margin({px(0), px(6), px(0), px(6)})
      .min_h(px(compact ? 19 : 38))
      .text_color(ui_color(shown.placeholder ? c.muted : c.selection_text))
      .child(kelvo_ui::styled_text(shown.text, std::move(marks)));
  if (shown.caret) {
    const std::size_t caret = *shown.caret;
    const std::string text = shown.text;
    const model::Rgba accent = c.text;
    block.on_paint([text, caret, accent](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window& w) {
      kelvo_ui::TextStyle::Resolved style;
      style.font_size = 13;
      style.line_height = 19;
      const auto shaped = w.text_system().shape(text, style, b.size.width);
      const auto at = shaped->position_for_index(caret);
      if (!at) return;
      kelvo_ui::QuadPrimitive q;
      q.bounds = kelvo_ui::Bounds{{b.origin.x + at->x, b.origin.y + at->y}, {1.5F, 19}};
      q.background = ui_color(accent);
      scene.push(q);
    });
  }
  return kelvo_ui::div().child(kelvo_ui::div().id("draft-scroll").max_h(px(max_h)).overflow_hidden().child(std::move(block)));
}

Element WorkspaceView::conversation(const model::Tab& tab) {
  const model::ChromeColors& c = colors_;
  Element conv = kelvo_ui::div();
  conv.id(kelvo_ui::ElementId("conversation", tab.id))
      .role(kelvo_ui::Role::Group)
      .aria_label(tab.title())
      .flex_col()
      .size_full()
      .overflow_hidden();
  if (tab.attach_error) {
    const std::uint64_t id = tab.id;
    conv.p(16).gap(8);
    conv.child(kelvo_ui::div().text_size(15).font_weight(kelvo_ui::FontWeight::Semibold).child(
               kelvo_ui::text("Connection failed")))
        .child(kelvo_ui::div().text_color(ui_color(c.muted)).child(kelvo_ui::text(*tab.attach_error)))
        .child(kelvo_ui::div()
                   .id(kelvo_ui::ElementId("reconnect", id))
                   .role(kelvo_ui::Role::Button)
                   .aria_label("Reconnect")
                   .self_align(kelvo_ui::Align::Start)
                   .px_pad(12)
                   .py_pad(6)
                   .rounded(8)
                   .border(1)
                   .border_color(ui_color(c.border))
                   .bg(ui_color(c.selection))
                   .text_color(ui_color(c.selection_text))
                   .cursor(kelvo_ui::Cursor::PointingHand)
                   .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.12F, c.selection)), {}, {}, {}})
                   .on_click([this, id](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                     ws_.reconnect(id);
                     focus_.focus(cx.window());
                     finish(cx.window());
                   })
                   .child(kelvo_ui::text("Reconnect")));
    return conv;
  }
  if (!tab.view) {
    conv.p(16).child(kelvo_ui::div().text_color(ui_color(c.muted)).child(kelvo_ui::text("Opening thread\u2026")));
    return conv;
  }
  const model::SharedTabView view = tab.view;
  const model::TabView& v = *view;
  auto& st = transcripts_[tab.id];
  if (!st) st = std::make_shared<TranscriptState>();
  // Scrolled back down to the end, the list follows it again (checked
  // against the last layout, which has taken the wheel by now); scrolled up,
  // new rows leave the reader where they are.
  if (st->resume_follow && !st->list->follow_tail() && st->list->at_tail()) {
    st->list->set_follow_tail(true);
    st->resume_follow = false;
  }
  sync(*st, v);
  const bool activity = conv::activity_wanted(v.working, v.status);

  conv.child(kelvo_ui::div()
                 .w(kelvo_ui::full())
                 .max_w(px(conv::kReadingWidth))
                 .margin(centred())
                 .px_pad(12)
                 .padding({10, 12, 2, 12})
                 .text_size(13)
                 .font_weight(kelvo_ui::FontWeight::Semibold)
                 .text_color(ui_color(c.muted))
                 .truncate()
                 .child(kelvo_ui::text(tab.title())));
  Element column = kelvo_ui::div();
  column.on_scroll_wheel([st](const kelvo_ui::ScrollWheelEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext&) {
    if (phase == kelvo_ui::DispatchPhase::Bubble && e.delta.y != 0) st->resume_follow = e.delta.y > 0;
  });
  column.id("transcript")
      .flex_col()
      .flex_1()
      .min_h(px(0))
      .w(kelvo_ui::full())
      .padding({v.messages.empty() ? 8.0F : 0.0F, 0, activity ? 8.0F : 12.0F, 0});
  if (v.messages.empty()) {
    column.child(kelvo_ui::div().flex_1().flex_col().justify_center().items_center().text_color(ui_color(c.muted)).child(
        kelvo_ui::text(v.working ? "Starting\u2026" : "What should we work on?")));
  } else {
    const std::uint64_t id = tab.id;
    auto state = st;
    column.child(kelvo_ui::list(kelvo_ui::ElementId("transcript-list", id), st->list,
                                [this, id, view, state](std::size_t ix) {
                                  const model::Tab* t = ws_.tab(id);
                                  if (!t) return kelvo_ui::div();
                                  return transcript_row(*t, view, state, ix);
                                })
                     .flex_1()
                     .min_h(px(0))
                     .w(kelvo_ui::full()));
  }
  conv.child(std::move(column));

  const float height = ws_.window_height;
  const bool compact = height < conv::kCompactHeight;
  Element dock = kelvo_ui::div();
  dock.flex_col()
      .flex_1()
      .min_w(px(0))
      .max_w(px(conv::kReadingWidth))
      .margin(centred())
      .gap(compact ? 4 : 8);
  if (activity) {
    dock.child(kelvo_ui::div()
                   .id(kelvo_ui::ElementId("activity", tab.id))
                   .flex_row()
                   .items_center()
                   .gap(8)
                   .px_pad(12)
                   .text_color(ui_color(c.muted))
                   // A still dot: the host item polishes again at once for a frame
                   // asked while drawing, so a repeating animation never lets the
                   // event loop rest.
                   .child(kelvo_ui::div().w(px(6)).h(px(6)).rounded(3).bg(ui_color(c.text)))
                   .child(status_label(kelvo_ui::ElementId("status", tab.id), v.status, v.working, c)));
  }
  if (v.pending == model::PendingInteraction::Approval) dock.child(label("needs-approval", "Needs approval"));
  if (v.pending == model::PendingInteraction::Question) dock.child(label("needs-answer", "Needs answer"));
  const std::uint64_t id = tab.id;
  dock.child(kelvo_ui::div()
                 .id("composer")
                 .role(kelvo_ui::Role::TextInput)
                 .aria_label("Message")
                 .aria_description(v.composer)
                 .flex_none()
                 .flex_col()
                 .w(kelvo_ui::full())
                 .cursor(kelvo_ui::Cursor::IBeam)
                 .rounded(compact ? 16 : 22)
                 .border(1)
                 .border_color(ui_color(c.border))
                 .bg(ui_color(c.selection))
                 .text_color(ui_color(c.selection_text))
                 .px_pad(8)
                 .py_pad(compact ? 6 : 10)
                 .gap(compact ? 4 : 8)
                 .on_click([this, id](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                   if (id != ws_.active_tab) {
                     ws_.select_thread(id);
                     ws_.persist();
                   }
                   focus_.focus(cx.window());
                   finish(cx.window());
                 })
                 .child(composer_field(tab, v, height)));
  conv.child(kelvo_ui::div()
                 .flex_row()
                 .flex_none()
                 .items(kelvo_ui::Align::End)
                 .w(kelvo_ui::full())
                 .padding({0, 14, compact ? 8.0F : 12.0F, 44})
                 .child(std::move(dock)));
  return conv;
}

Element WorkspaceView::pane_area(const model::Project* project, float width, float height) {
  // Transcripts of tabs that have gone are dropped with them.
  for (auto it = transcripts_.begin(); it != transcripts_.end();) {
    it = ws_.tab(it->first) ? std::next(it) : transcripts_.erase(it);
  }
  Element area = kelvo_ui::div();
  area.id("panes").flex_1().min_w(px(0)).h(kelvo_ui::full()).overflow_hidden();
  if (!project) return area;
  const model::Layout layout = project->zoomed ? model::Layout(project->focused_tab) : project->layout;
  std::vector<bool> path;
  std::vector<model::PlacedPane> panes;
  std::vector<model::PlacedDivider> dividers;
  layout.place(model::Rect{0, 0, width, height}, path, panes, dividers);
  const bool several = panes.size() > 1;
  for (const model::PlacedPane& placed : panes) {
    const model::Tab* t = ws_.tab(placed.id);
    Element pane = kelvo_ui::div();
    pane.id(kelvo_ui::ElementId("pane", placed.id))
        .absolute()
        .left(px(placed.rect.x))
        .top(px(placed.rect.y))
        .w(px(placed.rect.w))
        .h(px(placed.rect.h))
        .overflow_hidden();
    if (several) {
      pane.border(1).border_color(
          ui_color(placed.id == ws_.active_tab ? colors_.selection : colors_.border));
      const std::uint64_t id = placed.id;
      pane.on_mouse_down(kelvo_ui::MouseButton::Left,
                         [this, id](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase,
                                    kelvo_ui::EventContext& cx) {
                           if (phase != kelvo_ui::DispatchPhase::Bubble || id == ws_.active_tab) return;
                           ws_.select_thread(id);
                           ws_.persist();
                           finish(cx.window());
                         });
    }
    if (t) pane.child(conversation(*t));
    area.child(std::move(pane));
  }
  for (const model::PlacedDivider& d : dividers) {
    area.child(kelvo_ui::div()
                   .absolute()
                   .left(px(d.rect.x))
                   .top(px(d.rect.y))
                   .w(px(d.rect.w))
                   .h(px(d.rect.h))
                   .bg(ui_color(colors_.border)));
  }
  return area;
}

}  // namespace kelvo_desktop::views
