/*
 * Appends through a retried write loop, with the size read before the first byte kept as the point
 * to cut back to.
 */
#include "kelvo_base/append_whole.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo_base {

int append_whole(int fd, std::string_view data, AppendLead lead) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  bool end_line = false;
  if (lead == AppendLead::EndTornLine && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') end_line = true;
  }
  // A missing line feed goes out first as a piece of its own, then `data` becomes the rest.
  std::string_view rest = end_line ? std::string_view("\n") : data;
  bool lead_pending = end_line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before ftruncate can change errno; a write of 0 bytes sets none, so it ends as EIO.
      const int error = n < 0 ? errno : EIO;
      while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
      }
      return error;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    if (rest.empty() && lead_pending) {
      lead_pending = false;
      rest = data;
    }
  }
  return 0;
}

}  // namespace kelvo_base
