// How a path is named in messages and stored records: its bytes as UTF-8,
// any invalid sequence replaced.
#pragma once

#include <filesystem>
#include <string>

#include "kelvo_base/text.hpp"

namespace kelvo_config::detail {

inline std::string path_text(const std::filesystem::path& path) { return kelvo_base::from_utf8_lossy(path.native()); }

}  // namespace kelvo_config::detail
