// Descriptors closed on a thread of their own. A replaced file's blocks are
// freed at its last close, which on a file system that discards freed blocks
// at once (ext4 mounted with `discard`) waits for the device: writers that
// replace a file hand the descriptor of the old one here instead of making
// their caller wait.
#pragma once

namespace kelvo_base {

// Closes `fd` later (at once when no thread can be had, or when many wait);
// a negative `fd` is ignored.
void close_later(int fd) noexcept;
// Returns once every descriptor handed to close_later so far is closed.
void wait_for_later_closes() noexcept;

}  // namespace kelvo_base
