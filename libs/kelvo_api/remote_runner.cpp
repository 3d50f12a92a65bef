#include "kelvo_api/remote_runner.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_api::remote_runner::detail {

kelvo_base::Json write_path_text(const std::string& path) {
  if (!kelvo_base::is_valid_utf8(path)) {
    throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  }
  return kelvo_base::Json(path);
}

std::string read_path_text(const kelvo_base::Json& json) { return kelvo_base::from_json<std::string>(json); }

kelvo_base::Json write_path_list(const std::vector<std::string>& paths) {
  kelvo_base::JsonArray out;
  out.reserve(paths.size());
  for (const std::string& path : paths) out.push_back(write_path_text(path));
  return kelvo_base::Json(std::move(out));
}

std::vector<std::string> read_path_list(const kelvo_base::Json& json) {
  return kelvo_base::from_json<std::vector<std::string>>(json);
}

}  // namespace kelvo_api::remote_runner::detail
