// Reading a transcript back, in file order: whole, or one record at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api_transcript/format.hpp"

namespace kelvo_api_transcript {

// Every record, or the first error: "read transcript line N" (not UTF-8),
// "parse transcript line N" (with the JSON reader's message), "validate
// transcript line N" (a header of another schema version) or "transcript line
// N has non-monotonic seq S; previous seq was P". Blank lines are skipped but
// counted; headers take no part in the seq order.
std::vector<ApiTranscriptRecord> read_jsonl_records(std::string_view text);
std::vector<ApiTranscriptRecord> read_jsonl_records(std::istream& in);

// The longest line a transcript reader takes: one recorded answer (bounded
// well below this) fits, a file of one endless line does not.
inline constexpr std::size_t kMaxTranscriptLineBytes = std::size_t{256} << 20;

// Reads a transcript one record at a time, so that a long one is never held
// whole: the checks and errors of read_jsonl_records, and "transcript line N
// is longer than M bytes" once a line outgrows `max_line_bytes`.
//
//   JsonlRecordReader reader([&](char* into, std::size_t room) { return read_some(fd, into, room); });
//   while (std::optional<ApiTranscriptRecord> record = reader.next()) use(*record);
class JsonlRecordReader {
 public:
  // Fills up to `room` bytes at `into` and says how many; 0 at the end.
  using Source = std::function<std::size_t(char* into, std::size_t room)>;

  explicit JsonlRecordReader(Source source, std::size_t max_line_bytes = kMaxTranscriptLineBytes);

  // The next record, or nothing at the end of the input.
  std::optional<ApiTranscriptRecord> next();

  // The bytes taken from the source so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  // The next line without its line feed, or nothing at the end.
  std::optional<std::string_view> next_line();

  Source source_;
  std::size_t max_line_bytes_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;  // where the unread part of buffer_ begins
  bool at_end_ = false;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t line_number_ = 0;
  std::optional<std::uint64_t> previous_seq_;
};

}  // namespace kelvo_api_transcript
