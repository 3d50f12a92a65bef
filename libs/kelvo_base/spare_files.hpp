// Unnamed files made ahead, one for each folder that asks, on a thread of
// their own. Making a file can be slow where a writer waits for it: ext4
// without a journal skips every inode freed in the last minutes when it
// picks one, which costs hundreds of microseconds in a folder whose files
// are replaced every turn. A writer that takes a file made ahead fills it
// and then names it (a hard link), and the next one is made off its path.
//
// A folder sees nothing of a spare until it is named: an unnamed file
// vanishes with its last descriptor, also when the process is killed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace kelvo_base {

// At most this many folders have a spare at a time (each an open descriptor).
inline constexpr std::size_t kSpareFolders = 8;

// An unnamed regular file made in `folder` (mode 0600 less the umask, open
// for reading and writing, close-on-exec), or -1 when none is ready: the
// first call for a folder, a folder replaced since (another folder at the
// path), a file system without unnamed files, a forked child. Either way
// the next one for `folder` is made ahead. The caller owns the descriptor.
int take_spare_file(const std::filesystem::path& folder) noexcept;

// Gives a file from take_spare_file the name `path`, in the folder it was
// made in: 0, or the error. Like an exclusive create, it fails with EEXIST
// when the name is taken. After any other failure the folder is given no
// more spares (no /proc to link through, a folder that took no links).
int name_spare_file(int fd, const std::filesystem::path& path) noexcept;

// Makes the file `path` from a spare of its folder, empty, with `mode`
// (the spare's own, 0600 less the umask, when none): true once it stands
// there; false when there was no spare or the name was taken, and the
// caller makes the file as it would have.
bool make_file_from_spare(const std::filesystem::path& path, std::optional<mode_t> mode = std::nullopt) noexcept;

// Frees the spare kept for `folder` (one deleted or moved away), or every
// spare, and waits for one being made there: none stays open after.
void forget_spare_files(const std::filesystem::path& folder) noexcept;
void forget_spare_files() noexcept;

// Returns once every spare asked for so far is made or given up (tests).
void wait_for_spare_files() noexcept;

}  // namespace kelvo_base
