// An item event line read for its mark alone (thread_item_log.hpp): the
// envelope's scalars and the tags and ids of its event, without building
// the item, its texts or a JSON tree. A line in the writer's form is read
// field by field and the rest of it only checked (plain_json.hpp); any
// other line is taken off the parser's events. A long thread's item log is
// mostly those texts.
#pragma once

#include <optional>
#include <string_view>

#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_notes.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

// Writes into `into` the mark of the one item event `text` holds, when
// every field the event's record reads around its item and delta bodies is
// there, once, of its type (a parse of the whole record would then yield
// the same mark). False, and `into` as it was, for any other text (bad
// JSON, a fraction anywhere, an unknown or repeated field, a bad time
// stamp, an unknown tag): the caller reads it in full and gets the full
// reader's answer or error.
bool read_item_mark(std::string_view text, kelvo_api::thread::ItemEventMark& into);

// An item event line's look ahead of its parse (line_notes.hpp): the scan
// of a line in the writer's form, which read_item_mark then need not make.
void look_at_item_event_line(std::string_view line, LineNote& note);

}  // namespace kelvo_ext_jsonl_thread_store::store
