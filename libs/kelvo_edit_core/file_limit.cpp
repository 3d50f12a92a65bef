#include "kelvo_edit_core/file_limit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_edit_core {

FileTooLarge file_too_large(std::string_view display, std::uint64_t size, bool paged_read_file) {
  const std::string name(display);
  return FileTooLarge(name + " is " + std::to_string(size) + " bytes, more than the " +
                      std::to_string(kMaxToolFileBytes) + " bytes a file tool loads at once; read a range instead: " +
                      (paged_read_file ? "read_file with start_line and limit, or " : "") +
                      "a command such as `head -c 65536 " + name + "` or `sed -n '1,200p' " + name + "`");
}

void require_utf8_text(std::string_view bytes, std::string_view display) {
  if (!kelvo_base::is_valid_utf8(bytes)) {
    throw kelvo_base::Error(std::string(display) + ": stream did not contain valid UTF-8");
  }
}

std::string read_tool_file(const std::filesystem::path& path, std::string_view display) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > kMaxToolFileBytes) {
    throw file_too_large(display, static_cast<std::uint64_t>(st.st_size));
  }
  // Opened without waiting and refused once open unless regular: the
  // callers' own type check is by path, and a FIFO put in the file's place
  // after it would block the open.
  return kelvo_base::read_required_regular_file(path);
}

std::string read_open_tool_file(int fd, std::uint64_t size, const std::filesystem::path& path,
                                std::string_view display) {
  if (size > kMaxToolFileBytes) throw file_too_large(display, size);
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw kelvo_base::Error("failed to read " + kelvo_base::debug_quote(path.native()) + ": " +
                              kelvo_base::os_error_message(errno));
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    // Grown since it was opened: no more than the bound is held.
    if (bytes.size() > kMaxToolFileBytes) throw file_too_large(display, bytes.size());
  }
  return bytes;
}

}  // namespace kelvo_edit_core
