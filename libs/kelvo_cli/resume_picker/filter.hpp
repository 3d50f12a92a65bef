// The resume picker's text: which saved threads match the search, and how
// each is written as one row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_protocol/thread.hpp"

namespace kelvo::resume_picker::filter {

// The name when it is not blank, else the preview when that is not blank,
// else "Thread " and the short id.
std::string thread_title(const kelvo_protocol::Thread& thread);

// At most `maximum` characters; a longer text ends in "..." when there is
// room for more than the dots.
std::string truncate(std::string_view text, std::size_t maximum);

// Positions into `threads` of those that match, newest first (ties keep
// their order). With the folder scope only threads started in or below the
// current folder match, and none when it is unknown. A thread whose count of
// messages is known to be 0 never matches.
std::vector<std::size_t> filtered_threads(const std::vector<kelvo_protocol::Thread>& threads, std::string_view query,
                                          bool folder_scope, const std::optional<std::string>& current_folder);

// "time  title  |  folder  |  model  |  count", cut to `width` characters.
std::string thread_line(const kelvo_protocol::Thread& thread, std::size_t width);

}  // namespace kelvo::resume_picker::filter
