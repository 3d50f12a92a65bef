// The resume picker: a small searchable list of saved threads drawn in place
// below the cursor (no alternate screen) before the terminal UI starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_protocol/thread.hpp"

namespace kelvo::resume_picker {

// Columns and rows; none when the terminal's size cannot be read.
using TerminalSize = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

// Clears screen row `row` (from 0) and draws `text` cut to `width`
// characters on it, the selected row highlighted.
void render_line(std::string& out, std::uint16_t row, std::string_view text, std::size_t width, bool selected);

// The whole picker from `top_row` down: search line, key hints, the shown
// matches around the selected one and how many more there are.
void render(std::string& out, std::uint16_t top_row, std::string_view query,
            const std::vector<kelvo_protocol::Thread>& threads, const std::vector<std::size_t>& filtered,
            std::size_t selected, bool folder_scope, TerminalSize size);

// Lets the user pick one of `threads` on the terminal (standard input and
// output): the picked thread's id, none when cancelled or there are no
// threads. Throws kelvo_base::Error on a terminal failure, after putting
// the terminal back.
std::optional<std::string> pick_thread(const std::vector<kelvo_protocol::Thread>& threads);

}  // namespace kelvo::resume_picker
