// One-line rendering of a tool call's arguments for the timeline. The
// arguments are the JSON text the model wrote, and while a call streams in
// that text is usually an unfinished object, so everything here accepts any
// text and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_tui::app::tool_timeline {

// The display text of one argument value: a string without its quotes, any
// other value in compact JSON, with white space collapsed to single spaces.
// None for null and for a value whose text is empty.
std::optional<std::string> value_text(const kelvo_base::Json& value);

// The detail beside a tool's title: the primary arguments first (the first
// one bare, later ones as key=value), then the other members in name order,
// joined by two spaces; an apply-patch text becomes the list of files it
// touches. Text that is no JSON object is shown collapsed; unusable input
// gives the empty text. The result is always one line.
std::string format_tool_arguments(std::string_view arguments);

// Repairs a JSON object text that was cut off (typically mid-stream) by
// closing the open string and brackets, or by dropping everything from the
// last top-level comma on. None when neither gives an object.
std::optional<kelvo_base::Json> parse_object_lenient(std::string_view text);

}  // namespace kelvo_tui::app::tool_timeline
