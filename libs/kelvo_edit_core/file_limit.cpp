#include "kelvo_edit_core/file_limit.hpp"

#include <sys/stat.h>

#include "kelvo_base/regular_file.hpp"

namespace kelvo_edit_core {

FileTooLarge file_too_large(std::string_view display, std::uint64_t size, bool paged_read_file) {
  const std::string name(display);
  return FileTooLarge(name + " is " + std::to_string(size) + " bytes, more than the " +
                      std::to_string(kMaxToolFileBytes) + " bytes a file tool loads at once; read a range instead: " +
                      (paged_read_file ? "read_file with start_line and limit, or " : "") +
                      "a command such as `head -c 65536 " + name + "` or `sed -n '1,200p' " + name + "`");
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

}  // namespace kelvo_edit_core
