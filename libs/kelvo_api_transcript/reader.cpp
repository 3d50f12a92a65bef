#include "kelvo_api_transcript/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kelvo_base/text.hpp"

namespace kelvo_api_transcript {

namespace {

bool is_blank(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// One line (without its line feed) checked and parsed: nothing for a blank
// line. `previous` is the seq of the last record that is not a header.
std::optional<ApiTranscriptRecord> take_line(std::string_view line, std::uint64_t line_number,
                                             std::optional<std::uint64_t>& previous) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string number = std::to_string(line_number);
  if (!kelvo_base::is_valid_utf8(line)) {
    throw std::move(kelvo_base::Error("stream did not contain valid UTF-8").context("read transcript line " + number));
  }
  if (is_blank(line)) return std::nullopt;
  ApiTranscriptRecord record;
  try {
    record = kelvo_base::from_json_text<ApiTranscriptRecord>(line);
  } catch (...) {
    kelvo_base::rethrow_with_context("parse transcript line " + number);
  }
  if (const auto* header = std::get_if<ApiTranscriptHeader>(&record)) {
    if (header->schema_version != kSchemaVersion) {
      TranscriptFormatError error(header->schema_version, kSchemaVersion);
      error.context("validate transcript line " + number);
      throw error;
    }
  } else {
    const std::uint64_t seq = *record_seq(record);
    if (previous && seq <= *previous) {
      throw kelvo_base::Error("transcript line " + number + " has non-monotonic seq " + std::to_string(seq) +
                              "; previous seq was " + std::to_string(*previous));
    }
    previous = seq;
  }
  return record;
}

constexpr std::size_t kReadPiece = std::size_t{1} << 20;

}  // namespace

std::vector<ApiTranscriptRecord> read_jsonl_records(std::string_view text) {
  std::vector<ApiTranscriptRecord> records;
  std::optional<std::uint64_t> previous;
  std::uint64_t line_number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (auto record = take_line(line, ++line_number, previous)) records.push_back(std::move(*record));
  }
  return records;
}

std::vector<ApiTranscriptRecord> read_jsonl_records(std::istream& in) {
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_jsonl_records(text);
}

JsonlRecordReader::JsonlRecordReader(Source source, std::size_t max_line_bytes)
    : source_(std::move(source)), max_line_bytes_(max_line_bytes) {}

std::optional<std::string_view> JsonlRecordReader::next_line() {
  std::size_t scanned = start_;
  for (;;) {
    const char* data = buffer_.data();
    const void* newline = scanned < buffer_.size() ? std::memchr(data + scanned, '\n', buffer_.size() - scanned) : nullptr;
    if (newline != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(newline) - data);
      const std::string_view line(data + start_, end - start_);
      start_ = end + 1;
      if (line.size() > max_line_bytes_) break;
      return line;
    }
    if (buffer_.size() - start_ > max_line_bytes_) break;
    if (at_end_) {
      if (start_ == buffer_.size()) return std::nullopt;
      const std::string_view line(data + start_, buffer_.size() - start_);
      start_ = buffer_.size();
      return line;
    }
    // Drop the lines already taken before reading on, so that the buffer
    // holds at most one line and one piece.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    scanned = buffer_.size();
    // One byte past the bound is enough to tell a line too long.
    const std::size_t room = max_line_bytes_ - buffer_.size();
    const std::size_t piece = room >= kReadPiece ? kReadPiece : room + 1;
    if (scanned + piece > buffer_.capacity()) {
      // Grow by doubling, but never past the longest line and one piece
      // (a vector's reserve takes exactly what it is asked): a line at the
      // bound must not leave twice the bound reserved.
      const std::size_t most = max_line_bytes_ > SIZE_MAX - kReadPiece ? SIZE_MAX : max_line_bytes_ + kReadPiece;
      buffer_.reserve(std::min(most, std::max(buffer_.capacity() * 2, scanned + piece)));
    }
    buffer_.resize(scanned + piece);
    const std::size_t got = source_(buffer_.data() + scanned, piece);
    buffer_.resize(scanned + got);
    bytes_read_ += got;
    if (got == 0) at_end_ = true;
  }
  throw kelvo_base::Error("transcript line " + std::to_string(line_number_ + 1) + " is longer than " +
                          std::to_string(max_line_bytes_) + " bytes");
}

std::optional<ApiTranscriptRecord> JsonlRecordReader::next() {
  while (std::optional<std::string_view> line = next_line()) {
    if (auto record = take_line(*line, ++line_number_, previous_seq_)) return record;
  }
  return std::nullopt;
}

}  // namespace kelvo_api_transcript
