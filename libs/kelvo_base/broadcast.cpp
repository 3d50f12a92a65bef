#include "kelvo_base/broadcast.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "kelvo_base/unlinked_file.hpp"

namespace kelvo_base {

std::string describe_recv_status(RecvStatus status, std::uint64_t missed) {
  switch (status) {
    case RecvStatus::Value:
      return "value";
    case RecvStatus::Empty:
      return "channel empty";
    case RecvStatus::Lagged:
      return "channel lagged by " + std::to_string(missed);
    case RecvStatus::Closed:
      return "channel closed";
  }
  return "channel closed";
}

namespace detail {

std::size_t broadcast_capacity(std::size_t requested) {
  constexpr std::size_t kLargest = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 2);
  if (requested == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  if (requested > kLargest) throw std::invalid_argument("broadcast capacity is too large");
  return std::bit_ceil(requested);
}

namespace {

// Lines go to the file a piece of this size at a time and come back so.
constexpr std::size_t kSpillPiece = 64 * 1024;

}  // namespace

SpillLines::~SpillLines() {
  if (fd_ >= 0) ::close(fd_);
}

void SpillLines::push(std::string_view line) {
  pending_.append(line);
  pending_.push_back('\n');
  ++count_;
  if (pending_.size() >= kSpillPiece && !refused_) write_pending();
}

void SpillLines::write_pending() {
  if (fd_ < 0) fd_ = open_unlinked_file(folder_, "kelvo-backlog");
  const std::uint64_t after = file_size_ + pending_.size();
  // A disk short of room keeps the rest in memory: the thread's own records
  // need that room more.
  if (fd_ < 0 || (after >= next_check_ && !disk_has_room(fd_, pending_.size()))) {
    refused_ = true;
    return;
  }
  if (after >= next_check_) next_check_ = after + kDiskRoomCheckEvery;
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t wrote =
        ::pwrite(fd_, pending_.data() + done, pending_.size() - done, static_cast<off_t>(file_size_ + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A full disk: the rest stays in memory after what the file took
      // (a line cut there goes on in the rest).
      refused_ = true;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  file_size_ += done;
  pending_.erase(0, done);
}

bool SpillLines::pop(std::string& line) {
  if (count_ == 0) return false;
  for (;;) {
    const std::size_t end = read_.find('\n', read_at_);
    if (end != std::string::npos) {
      line.assign(read_, read_at_, end - read_at_);
      read_at_ = end + 1;
      if (--count_ == 0) clear();
      return true;
    }
    read_.erase(0, read_at_);
    read_at_ = 0;
    if (file_read_ < file_size_) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSpillPiece, file_size_ - file_read_));
      const std::size_t had = read_.size();
      read_.resize(had + want);
      ssize_t got = -1;
      do {
        got = ::pread(fd_, read_.data() + had, want, static_cast<off_t>(file_read_));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        clear();
        return false;
      }
      read_.resize(had + static_cast<std::size_t>(got));
      file_read_ += static_cast<std::uint64_t>(got);
    } else if (!pending_.empty()) {
      read_.append(pending_);
      pending_.clear();
    } else {
      // Lines counted but no text: a file that lied.
      clear();
      return false;
    }
  }
}

void SpillLines::clear() noexcept {
  count_ = 0;
  read_.clear();
  read_at_ = 0;
  pending_.clear();
  if (file_size_ > 0 && fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
    // A file that cannot shrink: the next lines go after what it holds.
    file_read_ = file_size_;
    return;
  }
  file_read_ = file_size_ = next_check_ = 0;
}

}  // namespace detail
}  // namespace kelvo_base
