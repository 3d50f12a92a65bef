// The "Chart" component without drawing: rows, series, the value axis and
// the bars it shows, or the table it falls back to. It never fails: missing
// or malformed properties take their defaults.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::data::chart {

using kelvo_base::Json;

inline constexpr std::size_t MAX_ROWS = 128;
inline constexpr std::size_t MAX_SERIES = 15;
inline constexpr std::size_t MAX_BARS = 48;

struct Series {
  std::string key;
  std::string label;
  friend bool operator==(const Series&, const Series&) = default;
};

struct Bar {
  std::size_t id = 0;  // 16 x row + series
  std::string label;   // the row label
  std::string accessible_name;
  std::string value_text;
  double left = 0;   // fraction of the track
  double width = 0;  // fraction of the track
  float opacity = 1;
};

enum class Form { NoData, Table, Bars };

struct Model {
  std::optional<std::string> title;
  Form form = Form::NoData;
  std::optional<std::string> note;  // "Showing 128 of 200 points"
  std::string category_key;
  std::vector<Series> series;
  double baseline = 0;  // fraction of the track
  float radius = 3;     // corner radius of tracks and bars
  std::vector<Bar> bars;
  Json table;  // {"columns": [...], "rows": [[...], ...]} for the table form
};

Model build(const Json& props);
// The display text of one value under the chart's "format" and "currency".
std::string measure(const Json& props, const Json& value);
// "barRadius": a number, or a text with "px" suffixes; 3 when unusable;
// clamped to 0..1200.
float bar_radius(const Json& props);

}  // namespace kelvo_a2ui::data::chart
