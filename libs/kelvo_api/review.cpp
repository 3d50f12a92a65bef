/*
 * Turns review records into text and back: JSON values for paths and scores, and the names of
 * priorities. A path that JSON cannot carry raises an error and such a score becomes null, while
 * unrecognised priority text gives no result and an unrecognised title tag stays in the title.
 */
#include "kelvo_api/review.hpp"

#include <cmath>
#include <ostream>

#include "kelvo_base/text.hpp"

namespace kelvo_api::review {

namespace detail {

kelvo_base::Json write_path_text(const std::string& path) {
  if (!kelvo_base::is_valid_utf8(path)) throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  return kelvo_base::Json(path);
}

kelvo_base::Json write_score(const std::optional<float>& score) {
  if (!score || !std::isfinite(*score)) return kelvo_base::Json();
  return kelvo_base::Json(*score);
}

}  // namespace detail

std::string_view display_text(ReviewPriority priority) noexcept {
  switch (priority) {
    case ReviewPriority::P0: return "p0";
    case ReviewPriority::P1: return "p1";
    case ReviewPriority::P2: return "p2";
    case ReviewPriority::P3: return "p3";
  }
  // Reached only for a value outside the four enumerators; it gives the same priority that a new
  // ReviewFinding starts with.
  return "p2";
}

std::ostream& operator<<(std::ostream& out, ReviewPriority priority) { return out << display_text(priority); }

std::optional<ReviewPriority> parse_review_priority(std::string_view text) {
  const std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.size() != 2) return std::nullopt;
  if (kelvo_base::ascii_lower(trimmed[0]) != 'p') return std::nullopt;
  switch (trimmed[1]) {
    case '0': return ReviewPriority::P0;
    case '1': return ReviewPriority::P1;
    case '2': return ReviewPriority::P2;
    case '3': return ReviewPriority::P3;
    default: return std::nullopt;
  }
}

// Both trims only narrow the view, so the result lives no longer than `title`. "[ p1 ] Fix" gives
// "Fix", "[P4] Fix" stays whole, and a title of just "[P1]" gives an empty view.
std::string_view ReviewFinding::display_title() const noexcept {
  const std::string_view t = kelvo_base::trim(title);
  if (t.empty() || t.front() != '[') return t;
  const std::size_t close = t.find(']', 1);
  if (close == std::string_view::npos) return t;
  const std::string_view tag = kelvo_base::trim(t.substr(1, close - 1));
  if (tag.size() != 2) return t;
  if ((tag[0] != 'P' && tag[0] != 'p') || tag[1] < '0' || tag[1] > '3') return t;
  return kelvo_base::trim_start(t.substr(close + 1));
}

}  // namespace kelvo_api::review
