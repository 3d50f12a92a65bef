// A thread's title from a user's message: the one rule the store, the
// terminal UI and every other reader of a first prompt use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo_api {

// The text with its white space collapsed to single spaces and trimmed;
// past 72 characters, its first 69 and "..." (72 in all). Nothing for
// blank text.
std::optional<std::string> title_from_user_text(std::string_view text);

}  // namespace kelvo_api
