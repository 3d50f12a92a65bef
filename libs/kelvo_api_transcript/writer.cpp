/*
 * Turns a transcript record into JSON text ending in a line feed. Both overloads go through
 * serialize, which checks a header's version and picks out pasted input for redaction; they differ
 * only in how the bytes leave. The JSON is complete before output starts, so a failed
 * serialization adds nothing to the target.
 */
#include "kelvo_api_transcript/writer.hpp"

#include "kelvo_api_transcript/redaction.hpp"

namespace kelvo_api_transcript {

namespace {

std::string serialize(const ApiTranscriptRecord& record) {
  if (const auto* header = std::get_if<ApiTranscriptHeader>(&record); header && header->schema_version != kSchemaVersion) {
    throw TranscriptFormatError(header->schema_version, kSchemaVersion);
  }
  try {
    if (const auto* input = std::get_if<UiInput>(&record)) {
      if (const auto* paste = std::get_if<input::Paste>(&input->event)) {
        // Redaction works on a copy: the caller's record is const and keeps the text as pasted.
        UiInput redacted = *input;
        redacted.event = input::Paste{TranscriptRedactor::redact_text(paste->text)};
        return kelvo_base::to_json_string(ApiTranscriptRecord(std::move(redacted)));
      }
    }
    return kelvo_base::to_json_string(record);
  } catch (...) {
    kelvo_base::rethrow_with_context("serialize api transcript record");
  }
}

}  // namespace

void write_jsonl_record(std::string& out, const ApiTranscriptRecord& record) {
  out += serialize(record);
  out.push_back('\n');
}

void write_jsonl_record(std::ostream& out, const ApiTranscriptRecord& record) {
  const std::string line = serialize(record);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (!out) throw std::move(kelvo_base::Error("write failed").context("serialize api transcript record"));
  out.put('\n');
  if (!out) throw std::move(kelvo_base::Error("write failed").context("write api transcript newline"));
}

}  // namespace kelvo_api_transcript
