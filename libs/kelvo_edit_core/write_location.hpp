// Where a write to a path really lands, for the scope checks of the writing
// tools.
#pragma once

#include <filesystem>

namespace kelvo_edit_core {

// The path that writing `path` creates or replaces: every symbolic link on
// the way is followed, a chain of them too and one whose target does not
// exist, as far as the disk has entries; the components after the first
// missing one are taken as written ("." dropped, ".." taking one name away).
// A relative path is taken from the current folder. Throws kelvo_base::Error
// with the OS message when an entry cannot be examined or a link read, and
// for more than 40 links on the way (the kernel's own limit).
std::filesystem::path write_location(const std::filesystem::path& path);

}  // namespace kelvo_edit_core
