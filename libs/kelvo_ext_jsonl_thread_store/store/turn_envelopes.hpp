// An event log line read straight into the envelope of a turn event (the
// ones a turn fold takes: a turn's start and end, its transcript items)
// without building a JSON tree first: on a long thread those lines are most
// of what a resume parses.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/turn_projection.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_notes.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

// The envelope `text` holds when it is one turn event in the form the
// writer gives (known keys only, each once, of its type; no fractions but
// in the item and the token usage, which are read by their own readers from
// the tree the full reader would build for them); it is then what
// read_event_envelope gives for it. Nothing for any other text: the caller
// reads it in full and gets the full reader's answer or error.
std::optional<kelvo_api::events::EventEnvelope> read_turn_envelope(std::string_view text);

// What a turn fold reads of read_turn_envelope's answer (for the same
// lines: turn_step of it), without building the envelope: the rest of the
// line is checked but not copied out of it. Its turn id is a view of
// `text` where it is written there as it reads.
std::optional<kelvo_api::thread::projection::TurnStep> read_turn_step(std::string_view text);
// As read_turn_step, into `step` (a new one), without moving it out of an
// answer: false where that gives nothing, and `step` may then be part filled.
bool read_turn_step(std::string_view text, kelvo_api::thread::projection::TurnStep& step);

// A turn line's look ahead of its parse (line_notes.hpp): its first
// provider metadata value checked as the scan and the parse would check it.
void look_at_turn_line(std::string_view line, LineNote& note);

// parse_rfc3339(text), its answer or its error: a stamp whose date and time
// to the second are those of the last one this thread read, in UTC with a
// fraction, has only its fraction read (a thread's stamps mostly share them).
kelvo_base::DateTime read_stamp(std::string_view text);

// Where the comma before the envelope's "event" key stands in `text`, when
// `text` (these very bytes, where they lie) is the last line this thread's
// reads scanned in the writer's form (see scan_turn_envelope); npos for any
// other. Where it answers, it is where text.find(",\"event\":") stands:
// the scan read every byte before it as the envelope's own scalar fields.
std::size_t scanned_event_key(std::string_view text) noexcept;

// read_turn_envelope's first look alone, which reads a line in the compact
// writer's own form by hand (see WriterForm); nothing where it leaves the
// line to the parse. For tests: where it answers, the answer must be the
// full reader's.
std::optional<kelvo_api::events::EventEnvelope> scan_turn_envelope(std::string_view text);

}  // namespace kelvo_ext_jsonl_thread_store::store
