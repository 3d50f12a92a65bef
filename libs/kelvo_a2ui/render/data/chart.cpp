/*
 * Turns a chart's JSON properties into a plain model that a renderer can draw without looking at
 * the JSON again. build picks the category key and the series, then decides between bars and a
 * table, and sends every shown value through measure. Wrongly typed members read as null through
 * member, which lets each step fall back to its default. Rows and series are capped before any
 * output is built, so the caps also bound the table.
 */
#include "kelvo_a2ui/render/data/chart.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kelvo_a2ui/binding.hpp"
#include "kelvo_a2ui/render/display.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::data::chart {

using kelvo_base::JsonArray;
using kelvo_base::JsonObject;

namespace {

// The result refers either into the object or to one shared null, so the object passed in must
// outlive it.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  const Json* v = object.is_object() ? object.find(key) : nullptr;
  return v ? *v : null_value;
}

std::string cut(std::string_view text, std::size_t chars) {
  return std::string(kelvo_base::truncate_chars(text, chars));
}

// Without a category key, rows are numbered from 1. With a key that this row lacks, the text is
// empty, not the number.
std::string category_text(const Json& row, const std::string& key, std::size_t index) {
  return key.empty() ? std::to_string(index + 1) : display(member(row, key));
}

}  // namespace

std::string measure(const Json& props, const Json& value) {
  if (!value.is_number()) return display(value);
  const std::string* format = member(props, "format").if_string();
  bool percent = format && *format == "percent";
  bool currency = format && *format == "currency";
  Json number = value;
  if (percent) {
    double product = *value.as_f64() * 100;
    // Scaling a value near the top of the double range, such as 1e308, overflows to infinity; the
    // unscaled value is then shown without a percent sign.
    if (!std::isfinite(product)) return display(value);
    number = Json(product);
  }
  const std::string* code = member(props, "currency").if_string();
  JsonObject args;
  args.push_back_new("value", number);
  // A currency that is not exactly three bytes long is replaced by USD.
  args.push_back_new("currency", code && code->size() == 3 ? *code : std::string("USD"));
  Json call{{"@call", currency ? "formatCurrency" : "formatNumber"}, {"args", Json(std::move(args))}};
  Json empty = Json::object();
  binding::Resolver resolver(empty, "");
  std::string text = binding::text(resolver.walk(call).value_or(Json()));
  return percent ? text + "%" : text;
}

float bar_radius(const Json& props) {
  const Json& v = member(props, "barRadius");
  float r = 3;
  if (v.is_number()) {
    r = static_cast<float>(*v.as_f64());
  } else if (const std::string* s = v.if_string()) {
    std::string_view t = *s;
    while (t.size() >= 2 && t.substr(t.size() - 2) == "px") t.remove_suffix(2);
    double d = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole remaining text must be a number: "4px" and "4pxpx" give 4, while "4em" and a bare
    // "px" keep 3.
    if (!t.empty() && res.ec == std::errc() && res.ptr == t.data() + t.size()) r = static_cast<float>(d);
  }
  // from_chars also accepts "inf" and "nan", and clamp would pass a NaN through, so both return to
  // the default here.
  if (!std::isfinite(r)) r = 3;
  return std::clamp(r, 0.0f, 1200.0f);
}

// The order matters: the category key is settled first because series inference skips it, and the
// series count must be final before the bar limit is tested.
Model build(const Json& props) {
  Model m;
  if (const Json* title = props.find("title")) m.title = display(*title);
  m.radius = std::min(bar_radius(props), 6.0f);
  const JsonArray* data = member(props, "data").if_array();
  std::size_t total = data ? data->size() : 0;
  std::size_t used = std::min(total, MAX_ROWS);

  if (const std::string* x = member(props, "xKey").if_string()) {
    m.category_key = *x;
  } else if (used > 0 && (*data)[0].is_object()) {
    // Only the first row is searched, and its first string member becomes the category.
    for (const auto& [key, value] : *(*data)[0].if_object()) {
      if (value.is_string()) {
        m.category_key = key;
        break;
      }
    }
  }
  // Series given by the caller keep their order. Entries that are neither a string nor an object
  // with a string "key" are skipped and do not count towards the cap.
  if (const JsonArray* series = member(props, "series").if_array()) {
    for (const Json& s : *series) {
      if (m.series.size() == MAX_SERIES) break;
      if (const std::string* name = s.if_string()) {
        m.series.push_back({*name, *name});
      } else if (const std::string* key = member(s, "key").if_string()) {
        const std::string* label = member(s, "label").if_string();
        m.series.push_back({*key, label ? *label : *key});
      }
    }
  }
  // With no usable series given, every numeric member of the used rows becomes one, in order of
  // first appearance. Rows {"m":"Jan","a":1} and {"m":"Feb","b":2} give category m and series a
  // and b.
  if (m.series.empty()) {
    for (std::size_t i = 0; i < used && m.series.size() < MAX_SERIES; ++i) {
      const JsonObject* row = (*data)[i].if_object();
      if (!row) continue;
      for (const auto& [key, value] : *row) {
        if (m.series.size() == MAX_SERIES) break;
        if (!value.is_number() || key == m.category_key) continue;
        if (std::none_of(m.series.begin(), m.series.end(), [&](const Series& s) { return s.key == key; })) {
          m.series.push_back({key, key});
        }
      }
    }
  }
  // The form is still NoData here, but title, radius and any keys found are kept.
  if (used == 0 || m.series.empty()) return m;
  if (total > MAX_ROWS) m.note = "Showing " + std::to_string(MAX_ROWS) + " of " + std::to_string(total) + " points";

  const Json& type = member(props, "chartType");
  // A missing or non-string chartType counts as bars. The limit applies to rows times series: 16
  // rows of 3 series make 48 bars and still fit, 17 rows make 51 and become a table.
  bool table = (type.is_string() && *type.if_string() != "bar") || member(props, "stacked") == Json(true) ||
               used * m.series.size() > MAX_BARS;
  if (table) {
    m.form = Form::Table;
    JsonArray columns;
    columns.emplace_back(m.category_key.empty() ? std::string("#") : m.category_key);
    for (const Series& s : m.series) columns.emplace_back(s.label);
    JsonArray rows;
    for (std::size_t i = 0; i < used; ++i) {
      const Json& row = (*data)[i];
      JsonArray cells;
      cells.emplace_back(category_text(row, m.category_key, i));
      for (const Series& s : m.series) cells.emplace_back(measure(props, member(row, s.key)));
      rows.emplace_back(std::move(cells));
    }
    m.table = Json{{"columns", Json(std::move(columns))}, {"rows", Json(std::move(rows))}};
    return m;
  }

  m.form = Form::Bars;
  // Starting both ends at 0 keeps zero on the axis unless yAxis moves it, so bars grow from a
  // visible baseline.
  double lo = 0, hi = 0;
  for (std::size_t i = 0; i < used; ++i) {
    for (const Series& s : m.series) {
      const Json& v = member((*data)[i], s.key);
      if (!v.is_number()) continue;
      lo = std::min(lo, *v.as_f64());
      hi = std::max(hi, *v.as_f64());
    }
  }
  const Json& axis = member(props, "yAxis");
  if (const Json& a = member(axis, "min"); a.is_number()) lo = *a.as_f64();
  if (const Json& a = member(axis, "max"); a.is_number()) hi = *a.as_f64();
  // When all values are 0, or yAxis puts max at or below min, the range cannot be divided by;
  // every fraction is then 0 and the bars have no width.
  bool usable = hi > lo && std::isfinite(hi - lo);
  auto fraction = [&](double v) { return usable ? std::clamp((v - lo) / (hi - lo), 0.0, 1.0) : 0.0; };
  // With values -5 and 15 the baseline is 5/20 = 0.25. The bar for 15 has left 0.25 and width
  // 0.75, the one for -5 has left 0 and width 0.25.
  m.baseline = fraction(0);
  for (std::size_t i = 0; i < used; ++i) {
    const Json& row = (*data)[i];
    std::string category = category_text(row, m.category_key, i);
    for (std::size_t s = 0; s < m.series.size(); ++s) {
      const Json& v = member(row, m.series[s].key);
      // A missing or non-numeric value leaves a gap, not a zero bar; the ids of the other bars do
      // not shift.
      if (!v.is_number()) continue;
      Bar bar;
      // The ids are unique because MAX_SERIES is 15, below the factor 16. Raising it past 16 would
      // make ids of neighbouring rows collide.
      bar.id = 16 * i + s;
      std::string series_label = cut(m.series[s].label, 80);
      bar.label = m.series.size() == 1 ? category : category + " \u00b7 " + series_label;
      bar.value_text = measure(props, v);
      bar.accessible_name = bar.label + ", " + series_label + " " + bar.value_text;
      double f = fraction(*v.as_f64());
      bar.left = std::min(m.baseline, f);
      bar.width = std::fabs(f - m.baseline);
      // The opacity steps through 1, 0.85, 0.7 and 0.55, then repeats from the fifth series on.
      bar.opacity = 1.0f - 0.15f * static_cast<float>(s % 4);
      m.bars.push_back(std::move(bar));
    }
  }
  return m;
}

}  // namespace kelvo_a2ui::data::chart
