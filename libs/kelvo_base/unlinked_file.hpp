// Unlinked temporary files for text that would otherwise be held in memory
// (a long answer's written frames, a lagging receiver's backlog).
#pragma once

#include <cstdint>
#include <string>

namespace kelvo_base {

// An unlinked file open for reading and writing in `folder` (TMPDIR, else
// /var/tmp, when empty), named after `prefix` where a name is needed; -1
// when none can be made, or when the folder is on a memory-backed file
// system (a file there would be memory all the same).
int open_unlinked_file(const std::string& folder, const char* prefix);

// Whether the disk that holds `fd` has `bytes` free beside the room it
// keeps free for everything else (the thread's own records among them).
bool disk_has_room(int fd, std::uint64_t bytes);

// How often, as such a file grows, its disk is asked for room.
inline constexpr std::uint64_t kDiskRoomCheckEvery = std::uint64_t{1} << 20;

}  // namespace kelvo_base
