// How much of one file the file tools load into memory. A workspace may hold
// a file of gigabytes (a disk image, a sparse file, a log): read whole it
// would take the machine down, so past this bound a tool answers with an
// error that tells the model how to read a part instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_edit_core {

inline constexpr std::uint64_t kMaxToolFileBytes = std::uint64_t{64} << 20;

// A file past the bound; a type of its own so that callers that add their
// context to read errors can let its message (the size, the ways to read a
// range) through as it is.
class FileTooLarge : public kelvo_base::Error {
 public:
  using kelvo_base::Error::Error;
};

// "<display> is N bytes, more than ..." with the ways to read a range:
// read_file's own paging only where it reads a page without the whole file
// (`paged_read_file`), and commands that print a part.
FileTooLarge file_too_large(std::string_view display, std::uint64_t size, bool paged_read_file = true);

// Throws kelvo_base::Error "<display>: stream did not contain valid UTF-8"
// unless `bytes` are UTF-8: the tools that need a file's text refuse it by
// name, since a model reading several files cannot tell which one it was.
void require_utf8_text(std::string_view bytes, std::string_view display);

// The bytes of the file at `path` when it holds at most kMaxToolFileBytes
// (a larger regular file throws file_too_large); otherwise as
// kelvo_base::read_file, its errors included, except that a file that is not
// a regular file once open throws "failed to read "<path>": not a regular
// file" instead of blocking or reading forever.
std::string read_tool_file(const std::filesystem::path& path, std::string_view display);

// The rest of the regular file open as `fd` (`size` bytes when it was
// opened, at most kMaxToolFileBytes, or file_too_large); one that grew past
// the bound since throws so too. Read errors name `path`.
std::string read_open_tool_file(int fd, std::uint64_t size, const std::filesystem::path& path,
                                std::string_view display);

}  // namespace kelvo_edit_core
