/*
 * Reads a whole file into memory under a byte limit and reports the outcome as a status. The type
 * check, the size check and the reads all use one descriptor, so they concern the same file even
 * if the path is replaced meanwhile. The reader that returns an optional folds each status but Ok
 * into nothing.
 */
#include "kelvo_tui/theme/theme_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::theme {

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit) {
  using Status = SmallFile::Status;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {errno == ENOENT || errno == ENOTDIR ? Status::Missing : Status::Unreadable, {}};
  // Closes the descriptor on each return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) {
    return {Status::Unreadable, {}};
  }
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  // Reading one byte past the size tells a file that grew since the fstat.
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Status::Unreadable, {}};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return {Status::Unreadable, {}};
    // With limit 10 and a 4-byte file the buffer starts at 5 bytes; if all 5 fill, it grows to
    // min(11, 10) = 10. The cap of limit + 1 leaves room to notice one byte too many.
    if (used == text.size()) text.resize(std::min(limit + 1, text.size() * 2));
  }
  text.resize(used);
  if (!kelvo_base::is_valid_utf8(text)) return {Status::NotText, {}};
  return {Status::Ok, std::move(text)};
}

std::optional<std::string> read_small_text_file(const std::filesystem::path& path, std::size_t limit) {
  SmallFile file = read_small_file(path, limit);
  if (file.status != SmallFile::Status::Ok) return std::nullopt;
  return std::move(file.text);
}

}  // namespace kelvo_tui::theme
