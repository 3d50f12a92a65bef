#include "kelvo_core/threads/turn_claims.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kelvo_base/later_close.hpp"
#include "kelvo_base/spare_files.hpp"

namespace kelvo_core::threads {

namespace {

bool names_a_file(std::string_view id) noexcept {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace

TurnClaim::~TurnClaim() {
  // Unlinked before the lock goes, so that no file outlives the turn; a
  // process that opened it just before still sees the lock released. The
  // descriptor is closed off this thread: freeing the unlinked file's inode
  // may wait for the disk.
  ::unlink(path_.c_str());
  ::flock(fd_, LOCK_UN);
  kelvo_base::close_later(fd_);
}

std::filesystem::path turn_claim_path(const std::filesystem::path& thread_root, std::string_view thread_id,
                                      std::string_view turn_id) {
  return thread_root / std::string(thread_id) / (".turn-" + std::string(turn_id) + ".lock");
}

std::shared_ptr<TurnClaim> claim_turn(const std::filesystem::path& thread_root, std::string_view thread_id,
                                      std::string_view turn_id) noexcept {
  if (thread_root.empty() || !names_a_file(thread_id) || !names_a_file(turn_id)) return nullptr;
  try {
    std::filesystem::path path = turn_claim_path(thread_root, thread_id, turn_id);
    // Made ahead for the thread's folder when there is one, then opened and
    // locked by its name as one made here is (a descriptor of the unnamed
    // file would show as a deleted one while the turn runs).
    (void)kelvo_base::make_file_from_spare(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    int locked = -1;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_shared<TurnClaim>(fd, std::move(path));
  } catch (...) {
    // no claim: the turn runs unclaimed, as the header says
    return nullptr;
  }
}

void remove_stale_turn_claim(const std::filesystem::path& thread_root, std::string_view thread_id,
                             std::string_view turn_id) noexcept {
  if (thread_root.empty() || !names_a_file(thread_id) || !names_a_file(turn_id)) return;
  try {
    ::unlink(turn_claim_path(thread_root, thread_id, turn_id).c_str());
  } catch (...) {
    // a file left behind holds no lock, so it claims nothing
  }
}

bool turn_claimed(const std::filesystem::path& thread_root, std::string_view thread_id,
                  std::string_view turn_id) noexcept {
  if (thread_root.empty() || !names_a_file(thread_id) || !names_a_file(turn_id)) return false;
  try {
    const std::filesystem::path path = turn_claim_path(thread_root, thread_id, turn_id);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int locked = -1;
    do {
      locked = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    const bool held = locked != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  } catch (...) {
    // a claim that cannot be probed counts as not held
    return false;
  }
}

}  // namespace kelvo_core::threads
