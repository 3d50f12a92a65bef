#include "kelvo_api/code_index.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_api::code_index {

namespace detail {

kelvo_base::Json write_path(const std::string& path) {
  if (!kelvo_base::is_valid_utf8(path)) throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  return kelvo_base::Json(path);
}

std::string read_path(const kelvo_base::Json& json) { return kelvo_base::from_json<std::string>(json); }

}  // namespace detail

std::string generation_id(std::string_view root_hash) {
  std::string id = "gen-";
  id.append(kelvo_base::truncate_chars(root_hash, 16));
  return id;
}

}  // namespace kelvo_api::code_index
