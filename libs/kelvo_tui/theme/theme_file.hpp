// Reading the small files of the theme machinery (theme stylesheets,
// state.toml, config.toml) without ever hanging on them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo_tui::theme {

struct SmallFile {
  enum class Status {
    Ok,
    Missing,     // no such file (or a folder on the way is missing)
    NotText,     // read, but not valid UTF-8
    Unreadable,  // cannot be opened or read, not a regular file, or over the limit
  };
  Status status = Status::Missing;
  std::string text;  // when Ok
};

// The whole text of a regular file of at most `limit` bytes that is valid
// UTF-8. A FIFO or device is opened without blocking and never read; the
// size is checked before reading, and a file that grows past the limit
// while it is read is refused too.
SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit);

// The text when the status is Ok, else nothing.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace kelvo_tui::theme
