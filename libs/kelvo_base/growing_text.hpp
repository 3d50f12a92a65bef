// Growing a huge text without holding it twice. std::string doubles its room
// by copying into a new buffer and only then freeing the old one, so for a
// moment a text of N bytes is resident twice: a 70 MB answer costs 140 MB at
// its last step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo_base {

// Appends `more` to `text`, growing the room as std::string does (at least
// doubled). Past a megabyte, the old buffer's pages are handed back to the
// system as their bytes are copied into the new one, so that the move needs
// a piece more memory instead of the whole text again.
void append_growing(std::string& text, std::string_view more);

// `text`'s bytes in a string of their size, `text` left empty. Past a
// megabyte with room to spare, text's pages are handed back as they are
// copied, so that the copy never holds the text twice.
std::string take_at_size(std::string& text);

// Hands the whole pages inside a buffer that is freed next, and whose bytes
// nothing reads again, back to the system. A buffer freed below later blocks
// stays resident however little of it is used again: a list grown step by
// step would keep every old buffer's pages. The allocator's own words
// around the buffer share its first and last pages, which stay.
void release_pages(void* data, std::size_t bytes) noexcept;

}  // namespace kelvo_base
