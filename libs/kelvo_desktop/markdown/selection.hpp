// The transcript's text selection: two points (message, segment, byte
// offset), the highlight it lays over a segment's style runs, and the plain
// text it copies, rebuilt from the messages.
//
// Segments are numbered per message in drawing order: for each markdown
// block its marker (when it has one) then its text, a table's cells row by
// row (short rows padded with empty cells); a plain message is segment 0.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/conversation/message.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"

namespace kelvo_desktop::markdown::selection {

struct Point {
  std::size_t message = 0;
  std::size_t segment = 0;
  std::size_t offset = 0;
  friend auto operator<=>(const Point&, const Point&) = default;
};

struct Selection {
  std::optional<Point> anchor;
  std::optional<Point> head;

  bool empty() const { return !anchor || !head || *anchor == *head; }
  void clear() {
    anchor.reset();
    head.reset();
  }
  // A press: a new anchor unless `extend` keeps the one there is.
  void press(Point at, bool extend);
  // A drag to `at`; whether the head moved.
  bool drag(Point at);
};

// The selected byte range of one segment, when the selection reaches it and
// both ends fall on character boundaries.
std::optional<std::pair<std::size_t, std::size_t>> selected_range(const Selection& selection, std::size_t message,
                                                                  std::size_t segment, std::string_view text);

// The number of columns a table's rows are padded to.
std::size_t table_columns(const kind::Table& table);

// How many segments a block takes: its marker and its text, a table's
// padded cells, none for a rule.
std::size_t segments(const Block& block);

// The selected text, or none. `shown(i)` says whether message i is drawn as
// a message row (a folded turn hides its progress); tool rows copy nothing.
std::optional<std::string> copy(const Selection& selection, const std::vector<conversation::SharedMessage>& messages,
                                const std::function<bool(std::size_t)>& shown, model::Rgba accent);

// Whether a message's body is markdown (assistant replies and plans).
bool markdown_body(const conversation::Message& message);

}  // namespace kelvo_desktop::markdown::selection
