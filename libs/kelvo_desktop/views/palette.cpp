// A tab's command palette in place of its conversation: the search header
// with the session's query, the sources to filter by and the matching
// entries. Typed text reaches the session as keys (it edits the query);
// Up, Down, Return and Escape, and clicks, are commands naming the page, a
// source or an entry (`Workspace::own_key`).
#include <array>
#include <memory>

#include "kelvo_desktop/model/palette.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace pal = model::palette;

// What must survive between builds of one tab's palette. The elements are made anew each time,
// while the scroll positions live in these shared objects, which the elements also hold.
struct PaletteState {
  std::shared_ptr<kelvo_ui::UniformListState> results = std::make_shared<kelvo_ui::UniformListState>();
  std::shared_ptr<kelvo_ui::ScrollHandle> sources = std::make_shared<kelvo_ui::ScrollHandle>();
  // The selection the list was last scrolled for, kept only to notice a change; the session's view
  // holds the real one.
  std::optional<std::size_t> selected;
};

namespace {

// The list is given one height for all its rows, and palette_row sets the same constant on each
// row. The two must change together, or rows and scroll offsets no longer agree.
constexpr float kCommandRowHeight = 50;
constexpr float kModelRowHeight = 34;
constexpr float kSourcesWidth = 174;
// The highlight colour where the session's theme names none.
constexpr std::uint32_t kPaletteAccent = 0xF38ACE;

// Builds the documents for all marks on the first call and hands out the same shared strings
// afterwards, so drawing a row does not build the SVG text again. The marks' values must run from
// 0 to kMarkCount - 1, since they index the array directly.
const std::shared_ptr<const std::string>& mark_document(pal::Mark mark) {
  static const auto documents = [] {
    std::array<std::shared_ptr<const std::string>, pal::kMarkCount> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = std::make_shared<const std::string>(pal::vendor_svg(static_cast<pal::Mark>(i)));
    }
    return out;
  }();
  return documents[static_cast<std::size_t>(mark)];
}

// Each mark sits in a box of the same 17 pixels, which keeps the titles of the model rows aligned.
// Two marks use the application's own icons; the rest are drawn from their SVG documents.
Element mark_icon(pal::Mark mark, const model::Rgba& color) {
  Element box = kelvo_ui::div();
  box.size(px(17)).flex_none().items_center().justify_center();
  if (mark == pal::Mark::Route) return box.child(chrome::icon(model::Icon::Bolt, color, 17));
  if (mark == pal::Mark::Cube) return box.child(chrome::icon(model::Icon::Package, color, 17));
  return box.child(kelvo_ui::svg(mark_document(mark), ui_color(color), 17));
}

}  // namespace

// Expects view.palette to be set and reads it unchecked. One builder serves both pages: `models`
// selects the compact look with qualifiers, and otherwise the roomier command list is built.
Element WorkspaceView::palette_panel(const model::Tab& tab, const model::TabView& view) {
  const pal::View& p = *view.palette;
  const model::ChromeColors& c = colors_;
  const bool models = pal::models_page(p);
  // A reference to the tab's slot, so the state created here on first use stays in palettes_ for
  // the next build.
  auto& st = palettes_[tab.id];
  if (!st) st = std::make_shared<PaletteState>();
  // The session moves the selection; the list keeps it in sight.
  if (p.selected != st->selected) {
    // Scrolls only when the selection changed. Doing it on every build would pull the list back
    // whenever the user scrolled away from the selected entry. A new state holds no selection, so
    // a palette that opens with one scrolls to it at once.
    if (p.selected) st->results->scroll_to_item(*p.selected);
    // An empty selection is recorded too, so choosing the same entry again later counts as a
    // change and scrolls to it.
    st->selected = p.selected;
  }
  const std::uint64_t id = tab.id;

  Element header = kelvo_ui::div();
  header.flex_row().items_center().gap(8).border_color(ui_color(c.border)).style([](kelvo_ui::Style& s) {
    s.border.bottom = 1;
  });
  if (models) {
    header.h(px(36)).flex_none().padding({0, 0, 6, 10}).child(chrome::icon(model::Icon::Search, c.muted));
  } else {
    header.padding({0, 0, 8, 0});
  }
  const bool empty_query = p.query.empty();
  // This only displays the session's query and edits nothing itself. The caret stands after the
  // query's last byte, or before the placeholder when the query is empty.
  header.child(kelvo_ui::div()
                   .id("command-search")
                   .role(kelvo_ui::Role::TextInput)
                   .aria_label(std::string(pal::placeholder(p)))
                   .aria_description(p.query)
                   .flex_1()
                   .min_w(px(0))
                   .text_size(models ? 13 : 13.5F)
                   .text_color(ui_color(models && empty_query ? c.muted : c.text))
                   .truncate()
                   .child(kelvo_ui::text(empty_query ? std::string(pal::placeholder(p)) : p.query)
                              .caret(empty_query ? 0 : p.query.size(), ui_color(c.text))));
  Element dismiss = kelvo_ui::div();
  dismiss.id("dismiss")
      .role(kelvo_ui::Role::Button)
      .aria_label(std::string(pal::dismiss_name(p)))
      .flex_none()
      .px_pad(8)
      .py_pad(3)
      .rounded(6)
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.08F, c.background)), {}, {}, {}})
      .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        cx.stop_propagation();
        ws_.send(model::tab_input::ClosePalette{});
        finish(cx.window());
      })
      .child(kelvo_ui::text("Esc"));
  if (models) dismiss.text_size(11).text_color(ui_color(c.muted));
  header.child(std::move(dismiss));

  Element body = kelvo_ui::div();
  // The zero minimum height lets the body become smaller than its content; without it the lists
  // would push the panel taller instead of scrolling.
  body.flex_row().flex_1().min_h(px(0)).gap(8).padding({models ? 6.0F : 8.0F, 0, 0, 0});
  if (pal::shows_sources(p)) {
    // The column scrolls past the body's height: squeezed into it, many
    // sources in a short window were drawn over each other.
    Element sources = kelvo_ui::div();
    sources.id("sources")
        .w(px(kSourcesWidth))
        .flex_1()
        .min_h(px(0))
        .flex_col()
        .gap(4)
        .p(8)
        .overflow_y_scroll(st->sources)
        .style([](kelvo_ui::Style& s) { s.overflow_x = kelvo_ui::Overflow::Hidden; });
    const std::vector<pal::SourceRow> rows = pal::source_rows(p.sources, p.source_filter);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const pal::SourceRow& row = rows[i];
      Element r = kelvo_ui::div();
      r.id(kelvo_ui::ElementId("source", i))
          .role(kelvo_ui::Role::Button)
          .aria_label(row.title)
          .aria_selected(row.active)
          .px_pad(8)
          .py_pad(5)
          .rounded(6)
          .cursor(kelvo_ui::Cursor::PointingHand)
          .text_color(ui_color(row.active ? c.text : c.muted))
          .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.08F, c.background)), {}, {}, {}})
          .on_click([this, id, source = row.id](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
            cx.stop_propagation();
            // The handler has its own copy of the source's id, because `rows` ends with this
            // build. The tab is named by id, so the click reaches the palette it was drawn for.
            ws_.send_to(id, model::tab_input::SetPaletteSource{source});
            finish(cx.window());
          })
          .child(kelvo_ui::text(row.title).truncate());
      if (row.active) r.font_weight(kelvo_ui::FontWeight::Semibold);
      sources.child(std::move(r));
    }
    // The scrollbar is a sibling of the scrolling column, so it does not move away with the
    // content. Both use the same handle, which is how the bar knows the position.
    body.child(kelvo_ui::div()
                   .flex_none()
                   .flex_col()
                   .min_h(px(0))
                   .child(std::move(sources))
                   .child(small_scrollbar("sources-scrollbar", st->sources, c.muted)));
  }

  Element results = kelvo_ui::div();
  results.flex_col().flex_1().min_w(px(0));
  if (p.entries.empty()) {
    results.justify_center()
        .px_pad(8)
        .text_size(13)
        .text_color(ui_color(c.muted))
        .child(kelvo_ui::div().id("palette-empty").role(kelvo_ui::Role::StaticText).aria_label(p.empty_text).child(
            kelvo_ui::text(p.empty_text)));
  } else {
    // Rows are built from this snapshot, which the list holds.
    const model::SharedTabView snapshot = tab.view;
    // Worked out once for the whole list and shared with the row builder, which indexes it by
    // entry. On the commands page it stays empty and must not be indexed.
    auto qualifiers = std::make_shared<const std::vector<std::optional<std::string>>>(
        models ? pal::qualifiers(p.entries) : std::vector<std::optional<std::string>>{});
    const model::Rgba accent = model::rgb_hex(kPaletteAccent);
    // The list asks for a range of rows when it needs them, which can be after this method has
    // returned. The callback therefore holds the snapshot, qualifiers and colours itself and
    // refers to no local variable.
    results.child(kelvo_ui::uniform_list(
                      "results", st->results, p.entries.size(), models ? kModelRowHeight : kCommandRowHeight,
                      [this, id, snapshot, qualifiers, c, accent, models](kelvo_ui::Range range) {
                        const pal::View& pv = *snapshot->palette;
                        std::vector<Element> out;
                        // The second condition cuts off a range that reaches past the entries: for
                        // 8 to 14 with ten entries, rows 8 and 9 are built.
                        for (std::size_t i = range.start; i < range.end && i < pv.entries.size(); ++i) {
                          // A null pointer asks for a command row. Otherwise the pointer refers
                          // into the shared vector, which outlives the call.
                          out.push_back(palette_row(id, pv, i, models ? &(*qualifiers)[i] : nullptr, c, accent));
                        }
                        return out;
                      })
                      .role(kelvo_ui::Role::List)
                      .aria_label("Palette entries")
                      .flex_1()
                      .min_h(px(0)));
  }
  body.child(std::move(results));

  // The tab's id is part of the element's id, so the palettes of two tabs are separate elements.
  Element root = kelvo_ui::div();
  root.id(kelvo_ui::ElementId("palette", id))
      .role(kelvo_ui::Role::Group)
      .aria_label(models ? "Models" : "Commands")
      .flex_col()
      .size_full()
      .text_color(ui_color(c.text));
  if (models) {
    root.p(8);
  } else {
    // Only the commands page, which stands in for the conversation, fills its own background; the
    // model list adds none here.
    root.bg(ui_color(c.background)).p(12);
  }
  return root.child(std::move(header)).child(std::move(body));
}

// `qualifier` has three states: null gives a two-line command row, a pointer to an empty optional
// a model row without a qualifier, and a pointer to a string a model row that shows it. `index`
// must be below the number of entries.
Element WorkspaceView::palette_row(std::uint64_t tab, const pal::View& p, std::size_t index,
                                   const std::optional<std::string>* qualifier, const model::ChromeColors& c,
                                   const model::Rgba& accent) {
  const pal::Entry& e = p.entries[index];
  // With no selection the comparison is false for every index, so no row is highlighted.
  const bool selected = p.selected == index;
  Element row = kelvo_ui::div();
  // The border is transparent but already one pixel wide, so the selected row's rim only recolours
  // it and the content does not move.
  row.id(kelvo_ui::ElementId("result", index))
      .role(kelvo_ui::Role::Button)
      .aria_label(e.title)
      .w(kelvo_ui::full())
      .rounded(6)
      .border(1)
      .border_color(kelvo_ui::Rgba{0, 0, 0, 0})
      .cursor(kelvo_ui::Cursor::PointingHand)
      .on_click([this, tab, source = e.source, entry = e.id](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        cx.stop_propagation();
        // Names the entry by source and id, not by its position, so the message does not depend on
        // the order the rows had when this one was built.
        ws_.send_to(tab, model::tab_input::ChoosePaletteEntry{source, entry});
        finish(cx.window());
      });
  if (qualifier) {
    const model::Rgba ink = selected ? c.selection_text : c.text;
    // A model row reports the model in use as selected, while a command row further down reports
    // the highlighted entry. The highlight of a model row is visible only in its colours.
    row.aria_selected(e.current)
        .h(px(kModelRowHeight))
        .flex_row()
        .items_center()
        .gap(10)
        .px_pad(9)
        .text_size(13)
        .text_color(ui_color(ink));
    if (selected) {
      // Scales the ink's alpha for a faint outline: an opaque ink gives a rim at 0.22.
      model::Rgba rim = ink;
      rim.a *= 0.22F;
      row.bg(ui_color(c.selection)).border_color(ui_color(rim));
    } else {
      // Only rows that are not selected get a hover colour, which would otherwise replace the
      // selection's background under the pointer.
      row.hover(kelvo_ui::StyleRefinement{ui_color(model::over(ink, 0.07F, c.background)), {}, {}, {}});
    }
    if (e.detail) {
      row.aria_description(*e.detail);
      // This row has a single line and no room for the detail, so it goes into the tooltip, under
      // the full title that may be cut in the row.
      row.tooltip([c, tip = e.title + "\n" + *e.detail] { return chrome::tooltip(tip, c); });
    }
    row.child(mark_icon(pal::model_mark(e.id, e.title), ink));
    Element title = kelvo_ui::div();
    // The title takes the remaining width and may shrink to nothing, so a long one is cut before
    // it pushes the qualifier or the check mark out of the row.
    title.flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(e.title));
    if (e.current) title.font_weight(kelvo_ui::FontWeight::Semibold);
    row.child(std::move(title));
    if (*qualifier) {
      // Quieter than the title in both states: the muted colour normally, and the selection's text
      // colour at three quarters of its alpha on the highlighted row.
      model::Rgba q = selected ? c.selection_text : c.muted;
      if (selected) q.a *= 0.75F;
      row.child(kelvo_ui::div()
                    .flex_none()
                    .max_w(kelvo_ui::relative(0.42F))
                    .text_size(11)
                    .text_color(ui_color(q))
                    .truncate()
                    .child(kelvo_ui::text(**qualifier)));
    }
    if (e.current) row.child(chrome::icon(model::Icon::Check, ink));
    return row;
  }
  // The hover is a fixed grey at about 19% opacity (0x30 / 255), so whatever background the row
  // has shows through it.
  row.aria_selected(selected)
      .h(px(kCommandRowHeight))
      .flex_col()
      .justify_center()
      .px_pad(12)
      .hover(kelvo_ui::StyleRefinement{kelvo_ui::Rgba{0x88 / 255.0F, 0x88 / 255.0F, 0x88 / 255.0F, 0x30 / 255.0F},
                                       {}, {}, {}});
  if (e.detail) row.aria_description(*e.detail);
  if (selected) {
    model::Rgba rim = accent;
    rim.a *= 0.8F;
    row.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text)).border_color(ui_color(rim));
  }
  // The title and its tick form the first line and the detail, if there is one, the second.
  // Without a detail the column's centring puts the title in the middle of the row, whose height
  // stays the same.
  Element first = kelvo_ui::div();
  first.flex_row().items_center().gap(8).text_size(13).child(
      kelvo_ui::div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(e.title)));
  if (e.current) first.font_weight(kelvo_ui::FontWeight::Semibold).child(kelvo_ui::text("\u2713"));
  row.child(std::move(first));
  if (e.detail) {
    row.child(kelvo_ui::div()
                  .text_size(11)
                  .text_color(ui_color(selected ? c.selection_text : c.muted))
                  .truncate()
                  .child(kelvo_ui::text(*e.detail)));
  }
  return row;
}

}  // namespace kelvo_desktop::views
