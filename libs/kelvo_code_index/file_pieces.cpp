/*
 * Reads a file through one 64 KiB stack buffer and hands each filled part to a callback, so memory
 * use does not grow with the file. The overload taking a prefix text only builds the error and
 * leaves the reading to the other.
 */
#include "kelvo_code_index/file_pieces.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_code_index {

void read_file_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take,
                      const std::function<kelvo_base::Error(int)>& fail) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw fail(error);
    }
    // An empty file ends here without a call to take.
    if (got == 0 || !take(std::string_view(buffer, static_cast<std::size_t>(got)))) break;
  }
  ::close(fd);
}

void read_file_pieces(const std::filesystem::path& path, std::string_view doing,
                      const std::function<bool(std::string_view)>& take) {
  read_file_pieces(path, take, [&](int error) {
    kelvo_base::Error failure(kelvo_base::os_error_message(error));
    failure.context(std::string(doing) + kelvo_base::from_utf8_lossy(path.native()));
    return failure;
  });
}

}  // namespace kelvo_code_index
