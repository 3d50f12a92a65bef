// Files that hold credentials: the folder is made 0700 and every file is
// 0600 from its first byte (created exclusively under a random temporary
// name, never through a link, then renamed over the target), so a token is
// never readable by another user, not even for a moment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_codex_auth::private_files {

// Creates the folder and every missing parent with mode 0700.
void create_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `data`: a 0600 temporary file beside it (O_EXCL,
// O_NOFOLLOW, random name), synced, renamed over the target (a link in its
// place is replaced, never followed). Throws kelvo_base::Error with the
// operating system's message; the target is unchanged then.
void write_private_file(const std::filesystem::path& path, std::string_view data);

// Appends one line (a line feed is added) whole or not at all: a failed
// write leaves the file as it was, and a last line left unended by a crash
// is ended first. The file is created 0600 when missing and never opened
// through a link.
void append_private_line(const std::filesystem::path& path, std::string_view line);

// The file's text, or none when it does not exist. Other failures throw.
std::optional<std::string> read_if_exists(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file, held until destroyed:
// serialises token refreshes across processes.
class FileLock {
 public:
  // Blocks until the lock is taken; creates the lock file 0600.
  explicit FileLock(const std::filesystem::path& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

}  // namespace kelvo_codex_auth::private_files
