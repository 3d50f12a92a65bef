// A search for a short needle by two of its bytes at once: for passes over
// nearly every byte of large texts (a long event log looked over unparsed,
// a grep over a tree's files).
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo_base {

// Where `needle` first stands in `text` from `from` on, or npos: what
// text.find(needle, from) gives. Many places are looked at at once for two
// of the needle's bytes (at `first` and `second`, both within the needle: a
// pair the text seldom holds), where the processor and the text's length
// allow.
std::size_t find_by_byte_pair(std::string_view text, std::string_view needle, std::size_t from, std::size_t first,
                              std::size_t second) noexcept;

}  // namespace kelvo_base
