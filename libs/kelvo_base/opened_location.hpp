// Where an open file or folder really is: for the checks that a path opened
// after its scope check did not follow a link swapped in meanwhile.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvo_base {

// Where the file or folder open as `fd` (in the calling thread's descriptor
// table) is now, as the kernel names it with every link resolved, whatever
// the path it was opened by names since; nothing when that cannot be told.
std::optional<std::filesystem::path> opened_location(int fd);

// Whether `path` is `folder` or lies below it, name by name (both absolute
// and free of links, "." and "..").
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kelvo_base
