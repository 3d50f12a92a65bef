/*
 * Splits a pipe's bytes into lines through one buffer. fill() appends chunks until a line feed or
 * the end of the stream is seen, and take() then cuts one line off the front; next_line() does
 * both.
 */
#include "kelvo_ext_pi_backend/line_reader.hpp"

#include <span>
#include <utility>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_pi_backend {

LineReader::LineReader(kelvo_base::PipeReader pipe, std::size_t chunk, std::size_t max_line)
    : pipe_(std::move(pipe)), chunk_(chunk), max_line_(max_line) {}

bool LineReader::line_ready() {
  // The search resumes where the last one stopped, so a long line arriving in many chunks is not
  // rescanned from its start.
  if (buffer_.find('\n', scanned_) != std::string::npos) return true;
  scanned_ = buffer_.size();
  return eof_;
}

std::optional<std::string> LineReader::take() {
  std::size_t end = buffer_.find('\n');
  std::string line;
  if (end == std::string::npos) {
    // Before the end of the stream, none means that no whole line is buffered yet, hence the need
    // for fill() first.
    if (!eof_ || buffer_.empty()) return std::nullopt;
    line = std::exchange(buffer_, std::string());
  } else {
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
  }
  // The remaining bytes moved to the front and may already hold a line feed, as "cd\n" does after
  // "ab\n" is cut from "ab\ncd\n".
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!kelvo_base::is_valid_utf8(line)) throw kelvo_base::Error("stream did not contain valid UTF-8");
  return line;
}

kelvo_base::Task<void> LineReader::fill() {
  while (!line_ready()) {
    if (buffer_.size() > max_line_) {
      throw kelvo_base::Error("line longer than " + std::to_string(max_line_) + " bytes");
    }
    // Read into scratch space and append only once the read is complete, so
    // an abandoned read leaves buffer_ as it was.
    std::vector<char> scratch(chunk_);
    auto reading = pipe_.read_some(std::span<char>(scratch));
    std::size_t n = co_await std::move(reading);
    if (n == 0) {
      eof_ = true;
    } else {
      buffer_.append(scratch.data(), n);
    }
  }
}

kelvo_base::Task<std::optional<std::string>> LineReader::next_line() {
  auto filling = fill();
  co_await std::move(filling);
  co_return take();
}

}  // namespace kelvo_ext_pi_backend
