// A file read whole as UTF-8 text.
//
//   std::string text = kelvo_base::read_utf8_file(path, "read command " + path.string());
#pragma once

#include <filesystem>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_base {

namespace detail {
inline std::string checked_utf8(std::string text) {
  if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}
}  // namespace detail

// read_file's errors, or Error "stream did not contain valid UTF-8".
inline std::string read_utf8_file(const std::filesystem::path& path) { return detail::checked_utf8(read_file(path)); }

// The same with `context` as the outermost message of either error.
inline std::string read_utf8_file(const std::filesystem::path& path, std::string context) {
  return with_context(std::move(context), [&] { return read_utf8_file(path); });
}

// The same for a file people write by hand, which a FIFO, a device or a
// file past `max_bytes` may stand in for: read_required_regular_file's errors
// for those.
inline std::string read_utf8_file(const std::filesystem::path& path, std::string context, std::size_t max_bytes) {
  return with_context(std::move(context),
                      [&] { return detail::checked_utf8(read_required_regular_file(path, max_bytes)); });
}

}  // namespace kelvo_base
