// Where a write to a path really lands, for the scope checks of the writing
// tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/files.hpp"

namespace kelvo_edit_core {

// The path that writing `path` creates or replaces: every symbolic link on
// the way is followed, a chain of them too and one whose target does not
// exist, as far as the disk has entries; the components after the first
// missing one are taken as written ("." dropped, ".." taking one name away).
// A relative path is taken from the current folder. Throws kelvo_base::Error
// with the OS message when an entry cannot be examined or a link read, and
// for more than 40 links on the way (the kernel's own limit).
std::filesystem::path write_location(const std::filesystem::path& path);

// The write_location of `path` when it lies inside `root` (a canonical
// path), for every tool that writes under the workspace scope: a link whose
// target stays in the workspace is written through, one that leads out of it
// (a dangling one too) is refused. Throws kelvo_base::Error "path P is
// outside workspace R" (P where the write would land), or write_location's.
std::filesystem::path write_location_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// Writes `real` (a write_location answer that lies inside `root`) as
// kelvo_base::write_file_atomic_pieces does, making its missing folders,
// but through its folder opened once and checked to lie inside `root` (a
// canonical path) after the open: a folder on the way swapped for a link
// out of the root after the scope check can no longer carry the file out.
// Throws kelvo_base::Error "path P is outside workspace R" for such a swap.
// `before_replace` as kelvo_base::write_file_atomic_pieces calls it.
void write_file_beneath(const std::filesystem::path& root, const std::filesystem::path& real,
                        const kelvo_base::FilePieces& write, std::optional<std::uint32_t> mode,
                        const kelvo_base::BeforeReplace& before_replace = {});

// Removes the file `path` (a write_location answer that lies inside `root`)
// through its folder opened once and checked to lie inside `root`, as
// write_file_beneath writes. Throws kelvo_base::Error with the OS message, or
// "path P is outside workspace R" for a folder swapped for a link out.
void remove_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// As read_tool_file, but checked after the open that the file really lies
// inside `root` (a canonical path), so that a folder on the way swapped for
// a link out of the root after the scope check cannot carry the read out.
// Throws kelvo_base::Error "path P is outside workspace R" for such a swap.
std::string read_tool_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                   std::string_view display);

}  // namespace kelvo_edit_core
