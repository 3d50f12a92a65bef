#include "kelvo_api/sse.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::sse {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kCompactAfter = 4096;

// The length of the frame boundary starting at `j`, or 0. The caller
// guarantees j + 1 < buffer.size().
std::size_t boundary_at(std::string_view buffer, std::size_t j) {
  const std::size_t size = buffer.size();
  if (buffer[j] == '\n') {
    if (buffer[j + 1] == '\n') return 2;
    if (j + 2 < size && buffer[j + 1] == '\r' && buffer[j + 2] == '\n') return 3;
    return 0;
  }
  if (buffer[j] == '\r' && buffer[j + 1] == '\n') {
    if (j + 3 < size) {
      if (buffer[j + 2] == '\r' && buffer[j + 3] == '\n') return 4;
      if (buffer[j + 2] == '\n') return 3;
    } else if (j + 2 < size && buffer[j + 2] == '\n') {
      return 3;
    }
  }
  return 0;
}

std::optional<std::uint64_t> parse_retry(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Space, tab, line feed, form feed, carriage return; not vertical tab.
bool is_frame_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<SseFrame> parse_frame(std::string_view bytes) {
  // Almost every frame is valid UTF-8: read it in place, repair only the rest.
  std::string repaired;
  std::string_view text = bytes;
  if (!kelvo_base::is_valid_utf8(bytes)) {
    repaired = kelvo_base::from_utf8_lossy(bytes);
    text = repaired;
  }
  SseFrame frame;
  bool counts = false;
  bool has_data = false;
  for (std::size_t pos = 0;;) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != ':') {
      std::string_view name = line;
      std::string_view value;
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        name = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      }
      if (name == "data") {
        if (has_data) frame.data += '\n';
        frame.data.append(value);
        has_data = true;
        counts = true;
      } else if (name == "event") {
        frame.event = value.empty() ? std::nullopt : std::optional<std::string>(value);
        counts = true;
      } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos) frame.id = std::string(value);
        counts = true;
      } else if (name == "retry") {
        if (auto retry = parse_retry(value)) {
          frame.retry = retry;
          counts = true;
        }
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (!counts) return std::nullopt;
  return frame;
}

void SseDecoder::check_bom() {
  if (bom_checked_ || buffer_.size() - start_ < kBom.size()) return;
  bom_checked_ = true;
  if (std::string_view(buffer_).substr(start_, kBom.size()) == kBom) {
    start_ += kBom.size();
    scanned_ = std::max(scanned_, start_);
  }
}

void SseDecoder::compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
  } else if (start_ >= kCompactAfter && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
    scanned_ = buffer_.size();
  }
}

std::vector<SseFrame> SseDecoder::push(std::string_view chunk) {
  std::vector<SseFrame> frames;
  if (chunk.empty()) return frames;
  buffer_.append(chunk);
  check_bom();

  const std::string_view buffer(buffer_);
  // Three bytes back, so that a boundary split across chunks is found.
  std::size_t j = std::max(start_, scanned_ >= 3 ? scanned_ - 3 : 0);
  while (j + 1 < buffer.size()) {
    // Every boundary holds a line feed in its first or second byte, so only
    // the byte before each line feed and the line feed itself can start one:
    // memchr skips the rest of the line.
    const void* hit = std::memchr(buffer.data() + j, '\n', buffer.size() - j);
    if (hit == nullptr) break;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data());
    std::size_t length = 0;
    if (lf > j && buffer[lf - 1] == '\r') {
      j = lf - 1;
      length = boundary_at(buffer, j);
    }
    if (length == 0) {
      j = lf;
      if (j + 1 >= buffer.size()) break;
      length = boundary_at(buffer, j);
    }
    if (length == 0) {
      j = lf + 1;
      continue;
    }
    if (auto frame = parse_frame(buffer.substr(start_, j - start_))) frames.push_back(std::move(*frame));
    // Only "\n\n" can end a frame before three bytes arrived, and then the
    // body did not begin with a byte-order mark: one arriving later is part
    // of a frame, however the body was cut into chunks.
    bom_checked_ = true;
    start_ = j + length;
    j = start_;
  }
  scanned_ = buffer.size();
  compact();
  return frames;
}

std::optional<SseFrame> SseDecoder::finish() {
  check_bom();
  std::optional<SseFrame> frame;
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return !is_frame_white_space(c); })) {
    frame = parse_frame(rest);
  }
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
  return frame;
}

SseFrameStream::SseFrameStream(std::unique_ptr<ByteChunkStream> body) : body_(std::move(body)) {
  if (!body_) done_ = true;
}

kelvo_base::Task<std::optional<SseFrame>> SseFrameStream::next() {
  for (;;) {
    if (!queue_.empty()) {
      SseFrame frame = std::move(queue_.front());
      queue_.pop_front();
      co_return frame;
    }
    if (done_) co_return std::nullopt;

    std::optional<std::string> chunk;
    std::exception_ptr failure;
    try {
      chunk = co_await body_->next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      done_ = true;
      body_.reset();
      try {
        std::rethrow_exception(failure);
      } catch (const kelvo_base::Error&) {
        throw;
      } catch (const std::exception& e) {
        throw kelvo_base::Error(e.what());
      }
    }
    if (!chunk) {
      done_ = true;
      body_.reset();
      co_return decoder_.finish();
    }
    for (SseFrame& frame : decoder_.push(*chunk)) queue_.push_back(std::move(frame));
  }
}

SseFrameStream decode_sse_stream(std::unique_ptr<ByteChunkStream> body) { return SseFrameStream(std::move(body)); }

}  // namespace kelvo_api::sse
