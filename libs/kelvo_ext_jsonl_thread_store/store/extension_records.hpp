// An extension state log line read straight into its record, with a JSON
// tree built for the record's value only: a long thread's log is a pair of
// lifecycle records per turn, all of it read at a resume's start and again
// before its turn.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kelvo_api/extension_state.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

// Appends the record `text` holds to `into` when it is one in the form the
// writer gives (its five fields once each, of their types, the scope's
// fields likewise, a value that is an object or array holding no key
// twice); it is then what the record reader gives for the line. False, and
// `into` as it was, for any other text: the caller reads it in full and
// gets the full reader's answer or error.
bool read_extension_record(std::string_view text, std::vector<kelvo_api::extension_state::ExtensionStateRecord>& into);

}  // namespace kelvo_ext_jsonl_thread_store::store
