/*
 * Reads one byte window of a workspace file and decodes it for display. read_file_preview resolves
 * the path inside the root, settles known binary extensions and offsets at or past the end without
 * opening the file, then reads with pread and passes the bytes to decode_text_window. When the
 * decoder keeps no text because the window stops inside a character, the missing bytes are read
 * and the longer window is decoded again. The returned offset is that of the first byte of text,
 * so offset plus text length is where the next window starts.
 */
#include "kelvo_app_server/workspace_files/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kelvo_app_server/workspace_files/path_utils.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server::workspace_files {
namespace {

using Encoding = kelvo_protocol::WorkspaceFilesReadEncoding;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// 0 marks a byte that cannot start a character: a continuation byte, 0xC0 or 0xC1 (overlong
// forms), or anything above 0xF4 (past U+10FFFF).
std::size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether `tail` can begin a well-formed character (empty: trivially).
bool valid_prefix(std::string_view tail) {
  if (tail.empty()) return true;
  auto lead = static_cast<unsigned char>(tail[0]);
  if (sequence_length(lead) < 2) return false;
  if (tail.size() >= 2) {
    auto c = static_cast<unsigned char>(tail[1]);
    // The second byte has a narrower range after some leads: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values past U+10FFFF. So a tail ED A0 is refused
    // although A0 is a continuation byte.
    unsigned char lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (c < lo || c > hi) return false;
  }
  return tail.size() < 3 || is_continuation(static_cast<unsigned char>(tail[2]));
}

JsonRpcError os_error(int error) { return internal_error(std::generic_category().message(error)); }

// Owns the descriptor and closes it once, hence no copies. A negative value is held but not
// closed, so the result of open can be wrapped before it is checked.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One pread, retried on EINTR; -1 with errno on failure.
ssize_t read_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

DecodedWindow decode_text_window(std::string_view bytes) {
  DecodedWindow out;
  if (bytes.find('\0') != std::string_view::npos) {
    out.encoding = Encoding::Binary;
    return out;
  }
  std::size_t s = 0;
  while (s < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[s]))) ++s;
  std::string_view rest = bytes.substr(s);
  // A character cut at the end: a valid lead byte whose continuation bytes
  // run to the end of the window without completing it.
  std::size_t tail = 0;
  // For a window ending in E2 82, back = 2 finds the lead E2, which needs 3 bytes, so tail is 2.
  // With E2 82 AC the need equals back and tail stays 0.
  for (std::size_t back = 1; back <= 3 && back <= rest.size(); ++back) {
    auto c = static_cast<unsigned char>(rest[rest.size() - back]);
    if (is_continuation(c)) continue;
    std::size_t need = sequence_length(c);
    if (need > back) tail = back;
    break;
  }
  std::string_view text = rest.substr(0, rest.size() - tail);
  if (!kelvo_base::is_valid_utf8(text) || !valid_prefix(rest.substr(rest.size() - tail))) {
    out.encoding = Encoding::Unsupported;
    return out;
  }
  out.text = std::string(text);
  out.skipped = s;
  out.cut = tail;
  return out;
}

std::variant<kelvo_protocol::WorkspaceFilesReadResult, JsonRpcError> read_file_preview(
    const kelvo_protocol::WorkspaceRoot& root, std::string_view path, const kelvo_protocol::WorkspaceFileEntry& entry,
    std::uint64_t start, std::uint64_t size) {
  auto resolved = scoped_existing_file(root, path);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) return std::move(*error);
  const auto& file = std::get<std::filesystem::path>(resolved);

  kelvo_protocol::WorkspaceFilesReadResult result;
  result.entry = entry;
  result.limit = size;
  result.offset = start;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return os_error(errno);
  result.total_bytes = static_cast<std::uint64_t>(st.st_size);
  if (obvious_binary(file)) {
    result.encoding = Encoding::Binary;
    return result;
  }
  // An offset at or past the end, which includes any offset in an empty file, is a success with
  // empty text.
  if (start >= result.total_bytes) {
    result.text = std::string();
    return result;
  }
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::string window(static_cast<std::size_t>(size), '\0');
  ssize_t got = read_at(fd.get(), window.data(), window.size(), start);
  if (got < 0) return os_error(errno);
  window.resize(static_cast<std::size_t>(got));
  DecodedWindow decoded = decode_text_window(window);
  // With size 1 on E2 82 AC, cut is 1 and 2 more bytes are read at start + 1. The text is then 3
  // bytes, longer than the size asked for.
  if (decoded.encoding == Encoding::Utf8 && decoded.text.empty() && decoded.cut > 0) {
    // The window ends inside its only character: read that character whole.
    auto lead = static_cast<unsigned char>(window[window.size() - decoded.cut]);
    std::size_t missing = sequence_length(lead) - decoded.cut;
    std::string more(missing, '\0');
    ssize_t extra = read_at(fd.get(), more.data(), more.size(), start + window.size());
    if (extra < 0) return os_error(errno);
    more.resize(static_cast<std::size_t>(extra));
    decoded = decode_text_window(window + more);
  }
  result.encoding = decoded.encoding;
  if (decoded.encoding == Encoding::Utf8) {
    // With start 10, 2 bytes skipped and 50 bytes of text, offset is 12 and the next window starts
    // at 62. Bytes cut at the end lie beyond that point, so they count towards has_more.
    result.offset = start + decoded.skipped;
    result.has_more = result.offset + decoded.text.size() < result.total_bytes;
    result.text = std::move(decoded.text);
  }
  return result;
}

}  // namespace kelvo_app_server::workspace_files
