// A file's bytes a piece at a time, for the index's readers that must never
// hold a file whole (a workspace may hold files larger than memory).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_code_index {

// Gives `take` the bytes of the file at `path` a piece at a time, until its
// end or until `take` answers false, so that no file is held whole. A
// failure throws kelvo_base::Error: the operating system's error, with the
// context `doing` followed by the path.
void read_file_pieces(const std::filesystem::path& path, std::string_view doing,
                      const std::function<bool(std::string_view)>& take);
// The same, with a caller's own wording of a failure (`fail` gets errno).
void read_file_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take,
                      const std::function<kelvo_base::Error(int)>& fail);

}  // namespace kelvo_code_index
