// Writing one transcript record as one line.
#pragma once

#include <ostream>
#include <string>

#include "kelvo_api_transcript/format.hpp"

namespace kelvo_api_transcript {

// Appends the record's compact JSON and a line feed. A header of another
// schema version is refused (TranscriptFormatError) before anything is
// written. Pasted input passes the secret-like text redactor on its way out.
// No flush: the recorder owns the sink.
void write_jsonl_record(std::string& out, const ApiTranscriptRecord& record);
void write_jsonl_record(std::ostream& out, const ApiTranscriptRecord& record);

}  // namespace kelvo_api_transcript
