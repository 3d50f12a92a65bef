#include "kelvo_api_transcript/reader.hpp"

#include <iterator>

#include "kelvo_base/text.hpp"

namespace kelvo_api_transcript {

namespace {

bool is_blank(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

std::vector<ApiTranscriptRecord> read_jsonl_records(std::string_view text) {
  std::vector<ApiTranscriptRecord> records;
  std::optional<std::uint64_t> previous;
  std::uint64_t line_number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;
    const std::string number = std::to_string(line_number);
    if (!kelvo_base::is_valid_utf8(line)) {
      throw std::move(kelvo_base::Error("stream did not contain valid UTF-8").context("read transcript line " + number));
    }
    if (is_blank(line)) continue;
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
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<ApiTranscriptRecord> read_jsonl_records(std::istream& in) {
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_jsonl_records(text);
}

}  // namespace kelvo_api_transcript
