#include "kelvo_api/forks.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_api::forks::detail {

kelvo_base::Json write_path_text(const std::string& path) {
  if (!kelvo_base::is_valid_utf8(path)) {
    throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  }
  return kelvo_base::Json(path);
}

std::string read_path_text(const kelvo_base::Json& json) { return kelvo_base::from_json<std::string>(json); }

}  // namespace kelvo_api::forks::detail
