// Lists, places, tables and charts: pure functions of the resolved
// properties and the children the scene drew, cut at fixed limits.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "kelvo_a2ui/render/data/chart.hpp"
#include "kelvo_a2ui/render/display.hpp"
#include "kelvo_a2ui/view/surface_view.hpp"

namespace kelvo_a2ui::data {

using kelvo_base::Json;
using kelvo_ui::div;
using kelvo_ui::Element;
using kelvo_ui::px;
using render::member;
using render::rgba;
using render::SurfaceTheme;

namespace {

// The drawing loops stop at these limits, and table, list and places add a line saying so when the
// input was longer. cell_ids must use the same row and column limits as table.
constexpr std::size_t MAX_ITEMS = 128;
constexpr std::size_t MAX_ROWS = 128;
constexpr std::size_t MAX_COLUMNS = 16;

float length(const Json& value, float fallback) { return render::number(value, fallback); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, which leaves one count per
  // code point. An "é" stored in two bytes counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Turns a column span into a growth weight from 1 to 16. A span of 3 gives 3 and 40 gives 16,
// while 0, a negative number or a non-integer gives 1.
float span(const Json& value) {
  if (auto n = value.is_uint() ? value.as_u64() : std::nullopt) {
    if (*n == 0) return 1;
    return static_cast<float>(std::min<std::uint64_t>(*n, 16));
  }
  return 1;
}

Element muted_line(const SurfaceTheme& theme, std::string text) {
  return div().text_color(rgba(theme.muted)).child(kelvo_ui::text(std::move(text)));
}

}  // namespace

Element item(const Json& value, const SurfaceTheme& theme, std::vector<Element> children) {
  const Json* label_member = value.find("label");
  // An item may be an object with a "label" or a bare value, which is then displayed itself.
  std::string label = display(label_member ? *label_member : value);
  Element content = div().flex_col().flex_1().min_w(px(0)).gap(3);
  if (render::is_true(value, "disabled")) content.opacity(0.55f);
  const Json* v = value.find("value");
  if (!label.empty() || v) {
    Element line = div().flex_row().items_center().gap(8);
    line.child(div().flex_1().min_w(px(0)).child(kelvo_ui::text(label)));
    // A value that comes with an "action" is not printed here, although its presence still creates
    // the line.
    if (v && !value.contains("action")) {
      line.child(div()
                     .font_weight(kelvo_ui::FontWeight::Medium)
                     .text_color(rgba(theme.text))
                     .child(kelvo_ui::text(display(*v))));
    }
    content.child(std::move(line));
  }
  if (const Json* description = value.find("description")) {
    content.child(div().text_size(12).text_color(rgba(theme.muted)).child(kelvo_ui::text(display(*description))));
  }
  content.children(std::move(children));
  return content;
}

// Shared by the data-driven table and by standalone TableRow components, so a change here affects
// both.
Element row(std::size_t index, bool header, bool divider, const SurfaceTheme& theme) {
  Element r = div().id(kelvo_ui::ElementId("row", index)).flex_row().w(kelvo_ui::full()).min_h(px(30)).flex_none();
  if (header) r.bg(rgba(theme.surface)).font_weight(kelvo_ui::FontWeight::Semibold);
  if (divider) {
    // Only the top edge gets a width, so neighbouring rows are parted by a single line.
    r.style([&](kelvo_ui::Style& s) {
      s.border.top = 1;
      s.border_color = rgba(theme.border);
    });
  }
  return r;
}

// The basis is zero and growth follows the weight, so widths depend on the weights and not on the
// content. Weights 7 and 21 give a quarter and three quarters of the row. Rows are laid out
// separately, and their columns line up because table passes the same weights to each.
Element cell(std::size_t index, bool header, const Json& column, float weight) {
  Element c = div().id(kelvo_ui::ElementId("cell", index)).flex_col().min_w(px(0)).grow(weight).shrink(1).basis(
      kelvo_ui::relative(0));
  c.overflow_hidden();
  if (header) c.font_weight(kelvo_ui::FontWeight::Semibold);
  if (const Json* padding = column.find("padding")) {
    c.p(std::min(length(*padding, 6), 32.0f));
  } else {
    c.padding(kelvo_ui::Edges{6, 10, 6, 10});
  }
  if (const Json* width = column.find("width")) {
    // A fixed width leaves the weight sharing, since flex_none cancels growing and shrinking. It
    // is held between 42 and 1200: a width of 10 becomes 42 and 5000 becomes 1200.
    c.w(px(std::clamp(length(*width, 76), 42.0f, 1200.0f))).flex_none();
  }
  // The cell is a vertical flex box, so horizontal alignment is set on the cross axis with items,
  // and vertical alignment below on the main axis with justify.
  if (const std::string* align = member(column, "align").if_string()) {
    if (*align == "center") c.items(kelvo_ui::Align::Center);
    if (*align == "end") c.items(kelvo_ui::Align::End);
  }
  if (const std::string* valign = member(column, "vAlign").if_string()) {
    if (*valign == "center") c.justify(kelvo_ui::Justify::Center);
    if (*valign == "end") c.justify(kelvo_ui::Justify::End);
  }
  return c;
}

// Lists the component ids that appear in cells, in the order in which table consumes its children:
// the header first, then each row from left to right. Both functions must keep the same order,
// limits and "cellComponents" test, or children would end up in the wrong cells. An id used in two
// cells is listed twice.
std::vector<std::string> cell_ids(const Json& props) {
  std::vector<std::string> out;
  std::unordered_set<std::string> listed;
  if (const auto* components = member(props, "cellComponents").if_array()) {
    for (const Json& c : *components) {
      if (const std::string* s = c.if_string()) listed.insert(*s);
    }
  }
  // A "componentId" counts only when "cellComponents" names it too, so without that list there is
  // nothing to draw.
  if (listed.empty()) return out;
  auto walk = [&](const Json& line) {
    const auto* cells = line.if_array();
    if (!cells) return;
    for (std::size_t i = 0; i < cells->size() && i < MAX_COLUMNS; ++i) {
      if (const std::string* id = member((*cells)[i], "componentId").if_string()) {
        if (listed.count(*id)) out.push_back(*id);
      }
    }
  };
  walk(member(props, "columns"));
  if (const auto* rows = member(props, "rows").if_array()) {
    for (std::size_t r = 0; r < rows->size() && r < MAX_ROWS; ++r) walk((*rows)[r]);
  }
  return out;
}

// Works in passes: it checks the rows, finds the column count, derives one weight per column and
// then emits the rows. Children fill the cells that name a listed component, or form the body when
// there are no rows.
Element table(const Json& props, const SurfaceTheme& theme, std::vector<Element> children) {
  const Json& rows_json = member(props, "rows");
  const auto* rows = rows_json.if_array();
  if (rows) {
    // All rows are checked, including those past the row limit, and a single bad one replaces the
    // whole table. The later get_array calls rely on this check.
    for (const Json& r : *rows) {
      if (!r.is_array()) {
        return div().text_color(rgba(theme.danger)).child(kelvo_ui::text("Expected an array of cells for each table row."));
      }
    }
  }
  static const kelvo_base::JsonArray none;
  const auto& columns = member(props, "columns").is_array() ? member(props, "columns").get_array() : none;
  std::size_t row_count = rows ? std::min(rows->size(), MAX_ROWS) : 0;
  std::size_t longest = 0;
  bool truncated = columns.size() > MAX_COLUMNS || (rows && rows->size() > MAX_ROWS);
  for (std::size_t r = 0; r < row_count; ++r) {
    // Only rows that will be drawn are measured, so a long row past the limit does not widen the
    // table.
    longest = std::max(longest, (*rows)[r].size());
    if ((*rows)[r].size() > MAX_COLUMNS) truncated = true;
  }
  // The wider of the header and the longest row decides. Two columns with a row of five cells make
  // a table of five columns, and twenty cells are cut to sixteen.
  std::size_t ncols = std::min(std::max(columns.size(), longest), MAX_COLUMNS);

  std::vector<float> weights(ncols, 1.0f);
  const std::string* sizing = member(props, "columnSizing").if_string();
  // With "equal" sizing the weights stay at 1 and the text is not measured.
  if (!(sizing && *sizing == "equal")) {
    for (std::size_t c = 0; c < ncols; ++c) {
      std::size_t widest = 0;
      auto count = [&](const Json& v) {
        // Only plain strings are measured. Numbers, objects and nulls leave the width untouched,
        // so a column made of them gets the minimum weight below.
        if (const std::string* s = v.if_string()) widest = std::max(widest, std::min<std::size_t>(char_count(*s), 28));
      };
      if (c < columns.size()) count(columns[c]);
      for (std::size_t r = 0; r < row_count; ++r) {
        if (c < (*rows)[r].size()) count((*rows)[r][c]);
      }
      // Text lengths are held between 7 and 28, so no column outweighs another by more than four
      // to one. A longest text of "Id" gives 7, one of 12 characters gives 12 and one of 40 gives
      // 28.
      weights[c] = static_cast<float>(std::max<std::size_t>(widest, 7));
    }
  }

  Element container = div()
                          .id("table")
                          .role(kelvo_ui::Role::Group)
                          .flex_col()
                          .w(kelvo_ui::full())
                          .min_w(px(0))
                          .rounded(8)
                          .border(1)
                          .border_color(rgba(theme.border))
                          .overflow_hidden()
                          .text_size(12.5f)
                          .line_height(18)
                          .text_color(rgba(theme.text));
  if (const std::string* caption = member(props, "caption").if_string()) container.aria_label(*caption);

  std::unordered_set<std::string> listed;
  if (const auto* components = member(props, "cellComponents").if_array()) {
    for (const Json& c : *components) {
      if (const std::string* s = c.if_string()) listed.insert(*s);
    }
  }
  std::size_t next_child = 0;
  // Dividers are on unless the property is exactly the boolean false; a missing or differently
  // typed value keeps them.
  bool dividers = !(member(props, "dividers").is_bool() && !member(props, "dividers").get_bool());
  std::size_t drawn = 0;
  // Appends one row of exactly ncols cells and advances next_child and drawn, so it has to be
  // called in display order.
  auto add_row = [&](std::size_t index, bool header, const kelvo_base::JsonArray& cells) {
    // The first row gets no divider, as the container's border already closes the top. Each column
    // adds 76 to the minimum width, so five columns ask for 380, the same for every row.
    Element r = row(index, header, dividers && drawn > 0, theme).min_w(px(static_cast<float>(ncols) * 76));
    for (std::size_t c = 0; c < ncols; ++c) {
      static const Json null;
      // Short rows and columns without a definition are filled up with null, so each row has the
      // same number of cells and the columns stay aligned.
      const Json& value = c < cells.size() ? cells[c] : null;
      const Json& column = c < columns.size() ? columns[c] : null;
      Element e = cell(c, header, column, weights[c]);
      const std::string* component = member(value, "componentId").if_string();
      if (!listed.empty() && component && listed.count(*component)) {
        // Each child is moved out once, in the order given by cell_ids. When the children run out,
        // the cell stays empty and the rest of the table is unaffected.
        if (next_child < children.size()) e.child(std::move(children[next_child++]));
      } else {
        const Json* label = value.find("label");
        std::string text = display(label ? *label : value);
        if (!text.empty()) e.role(kelvo_ui::Role::StaticText).aria_label(text);
        e.child(kelvo_ui::text(std::move(text)));
      }
      r.child(std::move(e));
    }
    container.child(std::move(r));
    ++drawn;
  };
  std::size_t index = 0;
  // The header passes through the same function as the data rows, so its component cells take
  // their children first.
  if (!columns.empty()) add_row(index++, true, columns);
  for (std::size_t r = 0; r < row_count; ++r) add_row(index++, false, (*rows)[r].get_array());
  if (row_count == 0 && !(rows && !rows->empty())) {
    // Without row data, the children passed in serve as the body below the header. The empty label
    // appears only when there are no children either.
    if (!children.empty()) {
      container.children(std::move(children));
    } else {
      const std::string* empty = member(props, "emptyLabel").if_string();
      container.child(div().p(10).text_color(rgba(theme.muted)).child(kelvo_ui::text(empty ? *empty : "No rows")));
    }
  }
  if (truncated) container.child(div().p(8).text_color(rgba(theme.muted)).child(kelvo_ui::text("Table truncated")));
  return container;
}

namespace {

// Draws the data items first and the child components after them, in one numbered sequence. Only
// the data items are cut at the limit.
Element list(const Json& props, const SurfaceTheme& theme, std::vector<Element> children) {
  const std::string* direction = member(props, "direction").if_string();
  bool horizontal = direction && *direction == "horizontal";
  float gap = std::min(length(member(props, "gap"), 8), 40.0f);
  Element container = div().id("list").role(kelvo_ui::Role::List).w(kelvo_ui::full()).min_w(px(0)).gap(gap);
  if (horizontal) {
    container.flex_row().overflow_hidden();
  } else {
    container.flex_col();
  }
  if (const std::string* align = member(props, "align").if_string()) {
    if (*align == "start") container.items(kelvo_ui::Align::Start);
    if (*align == "center") container.items(kelvo_ui::Align::Center);
    if (*align == "end") container.items(kelvo_ui::Align::End);
  }
  const Json& items = member(props, "items");
  const auto* list = items.if_array();
  const std::string* marker = member(props, "marker").if_string();
  std::int64_t start = 1;
  const Json& start_json = member(props, "start");
  // A start that is not an integer, or does not fit in 64 signed bits, leaves the numbering at 1.
  if (start_json.is_integer()) {
    if (auto s = start_json.as_i64()) start = *s;
  }
  std::size_t shown = list ? std::min(list->size(), MAX_ITEMS) : 0;
  std::size_t total = shown + children.size();
  // Gives the marker for an entry, counted across items and children alike. An empty string means
  // that no marker element is added.
  auto marker_text = [&](std::size_t i) -> std::string {
    if (marker && *marker == "number") {
      std::int64_t v = start;
      std::int64_t add = static_cast<std::int64_t>(i);
      // With start 5 the third entry, where i is 2, is marked "7.". The sum stops at the largest
      // value because signed overflow would be undefined.
      v = v > std::numeric_limits<std::int64_t>::max() - add ? std::numeric_limits<std::int64_t>::max() : v + add;
      return std::to_string(v) + ".";
    }
    if (marker && *marker == "none") return {};
    // Only data items can carry a marker of their own, so children get none in this mode.
    if (marker && *marker == "rich") return i < shown ? display(member((*list)[i], "marker")) : std::string();
    return "\u2022";
  };
  for (std::size_t i = 0; i < total; ++i) {
    // Entries past the items map back to the children: with three items, entry 3 takes
    // children[0]. A child is moved from, so each index may be visited only once.
    Element content = i < shown ? item((*list)[i], theme, {}) : std::move(children[i - shown]);
    Element entry = div().id(kelvo_ui::ElementId("item", i)).role(kelvo_ui::Role::ListItem).flex_row().gap(7).min_w(px(0));
    if (horizontal) entry.min_w(px(150)).flex_none();
    std::string m = marker_text(i);
    if (!m.empty()) entry.child(div().text_color(rgba(theme.muted)).child(kelvo_ui::text(std::move(m))));
    entry.child(std::move(content));
    container.child(std::move(entry));
  }
  if (list && list->size() > MAX_ITEMS) {
    // The total counts the data items alone and leaves out the children.
    container.child(muted_line(theme, "Showing " + std::to_string(MAX_ITEMS) + " of " + std::to_string(list->size()) + " items"));
  }
  return container;
}

Element places(const Json& props, const SurfaceTheme& theme) {
  Element container = div().id("places").role(kelvo_ui::Role::List).flex_col().gap(8);
  const auto* markers = member(props, "markers").if_array();
  const std::string* selected = member(props, "selected").if_string();
  std::size_t shown = markers ? std::min(markers->size(), MAX_ITEMS) : 0;
  for (std::size_t i = 0; i < shown; ++i) {
    const Json& place = (*markers)[i];
    std::string label = display(member(place, "label"));
    // Places are matched by their displayed label, so two places with the same label are both
    // highlighted.
    bool is_selected = selected && *selected == label;
    Element badge = div()
                        .size(px(22))
                        .rounded(9999)
                        .items_center()
                        .justify_center()
                        .bg(rgba(is_selected ? theme.accent : theme.surface))
                        .text_size(11)
                        .text_color(rgba(is_selected ? theme.accent_text : theme.muted))
                        .child(kelvo_ui::text(std::to_string(i + 1)));
    Element details = div().flex_col().flex_1().min_w(px(0));
    Element name = div().child(kelvo_ui::text(label));
    if (is_selected) name.font_weight(kelvo_ui::FontWeight::Semibold);
    details.child(std::move(name));
    if (const Json* category = place.find("category")) details.child(muted_line(theme, display(*category)));
    const Json& lat = member(place, "lat");
    const Json& lng = member(place, "lng");
    // The position is printed only when both numbers exist, which is also what allows as_f64 to be
    // dereferenced. Very large numbers are cut at the size of the buffer.
    if (lat.is_number() && lng.is_number()) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.4f, %.4f", *lat.as_f64(), *lng.as_f64());
      details.child(div().text_size(12).text_color(rgba(theme.muted)).child(kelvo_ui::text(buf)));
    }
    container.child(div()
                        .id(kelvo_ui::ElementId("place", i))
                        .role(kelvo_ui::Role::ListItem)
                        .aria_label(label)
                        .flex_row()
                        .items_center()
                        .gap(8)
                        .child(std::move(badge))
                        .child(std::move(details)));
  }
  if (markers && markers->size() > MAX_ITEMS) {
    container.child(muted_line(theme, "Showing " + std::to_string(MAX_ITEMS) + " of " + std::to_string(markers->size()) + " places"));
  }
  return container;
}

// chart::build has already chosen the form and computed the bars; this function only draws the
// result. The table form goes through table without children, so its cells are text.
Element bar_chart(const Json& props, const SurfaceTheme& theme) {
  chart::Model model = chart::build(props);
  Element column = div().flex_col().gap(8).min_w(px(0)).w(kelvo_ui::full());
  if (model.title) column.child(div().font_weight(kelvo_ui::FontWeight::Semibold).child(kelvo_ui::text(*model.title)));
  if (model.form == chart::Form::NoData) {
    column.child(muted_line(theme, "No data"));
  } else if (model.form == chart::Form::Table) {
    column.child(table(model.table, theme, {}));
  } else {
    for (const chart::Bar& bar : model.bars) {
      Element track = div().flex_1().min_w(px(0)).h(px(10)).rounded(model.radius).bg(render::tint(theme.text, 0.06f));
      // The bar lies over its track, with left and width given relative to the track. A resized
      // track therefore needs no new model.
      track.child(div()
                      .absolute()
                      .top(px(0))
                      .bottom(px(0))
                      .left(kelvo_ui::relative(static_cast<float>(bar.left)))
                      .w(kelvo_ui::relative(static_cast<float>(bar.width)))
                      .rounded(model.radius)
                      .opacity(bar.opacity)
                      .bg(rgba(theme.accent)));
      column.child(div()
                       .id(kelvo_ui::ElementId("bar", bar.id))
                       .role(kelvo_ui::Role::Image)
                       .aria_label(bar.accessible_name)
                       .flex_row()
                       .items_center()
                       .gap(8)
                       .child(div().w(px(96)).min_w(px(0)).overflow_hidden().truncate().child(kelvo_ui::text(bar.label)))
                       .child(std::move(track))
                       .child(div().text_color(rgba(theme.muted)).child(kelvo_ui::text(bar.value_text))));
    }
  }
  if (model.note) column.child(muted_line(theme, *model.note));
  return column;
}

}  // namespace

// Maps a component kind to its drawing function. An unknown kind yields an empty element and drops
// its children.
Element render(std::string_view kind, const Json& props, const SurfaceTheme& theme, std::vector<Element> children) {
  if (kind == "List") return list(props, theme, std::move(children));
  if (kind == "Map") return places(props, theme);
  if (kind == "Table") return table(props, theme, std::move(children));
  if (kind == "Chart") return bar_chart(props, theme);
  if (kind == "ListItem") return item(props, theme, std::move(children));
  if (kind == "TableRow") {
    Element r = row(0, render::is_true(props, "header"), true, theme);
    if (const std::string* label = member(props, "label").if_string()) {
      // The row's own properties stand in for a column definition here, so padding, width and
      // alignment set on the row shape the label cell. A labelColSpan of 2 gives it twice the
      // growth of a cell with span 1.
      r.child(cell(0, true, props, span(member(props, "labelColSpan"))).child(kelvo_ui::text(*label)));
    }
    return std::move(r).children(std::move(children));
  }
  if (kind == "TableCell") {
    // The span acts as a growth weight within the cell's own row; nothing is merged across rows.
    Element c = cell(0, render::is_true(props, "header"), props, span(member(props, "colSpan")));
    if (const Json* text = props.find("text")) c.child(kelvo_ui::text(display(*text)));
    return std::move(c).children(std::move(children));
  }
  if (kind == "TableSection") {
    Element s = div().id("section").role(kelvo_ui::Role::Group).flex_col();
    if (render::is_true(props, "header")) s.bg(rgba(theme.surface)).font_weight(kelvo_ui::FontWeight::Semibold);
    return std::move(s).children(std::move(children));
  }
  return div();
}

}  // namespace kelvo_a2ui::data
