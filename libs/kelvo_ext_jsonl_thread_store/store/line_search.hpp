// A search for a short needle in a log line. Most of a long event log is
// passed over unparsed after such a look, so it is a pass over nearly all
// of the log's bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo_ext_jsonl_thread_store::store {

// Where `needle` first stands in `text` from `from` on, or npos: what
// text.find(needle, from) gives. Many places are looked at at once for two
// of the needle's bytes (at `first` and `second`, both within the needle: a
// pair the text seldom holds), where the processor and the text's length
// allow.
std::size_t find_in_line(std::string_view text, std::string_view needle, std::size_t from, std::size_t first,
                         std::size_t second) noexcept;

}  // namespace kelvo_ext_jsonl_thread_store::store
