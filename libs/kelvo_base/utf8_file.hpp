// A file read whole as UTF-8 text.
//
//   std::string text = kelvo_base::read_utf8_file(path, "read command " + path.string());
#pragma once

#include <filesystem>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_base {

// read_file's errors, or Error "stream did not contain valid UTF-8".
inline std::string read_utf8_file(const std::filesystem::path& path) {
  std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

// The same with `context` as the outermost message of either error.
inline std::string read_utf8_file(const std::filesystem::path& path, std::string context) {
  return with_context(std::move(context), [&] { return read_utf8_file(path); });
}

}  // namespace kelvo_base
